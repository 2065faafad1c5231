#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "printout/printout.h"
#include "printout/detail/stub.h"
#include "support/test_support.h"

namespace qvx::printout {
namespace {

namespace fs = std::filesystem;
using qvx::testing::ReadFile;
using qvx::testing::TempDir;

// A view, not a copy: the characters must outlive the span. The length comes from the string_view,
// so zero bytes inside a sized view are kept.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds the instant from local calendar fields, so the expected digits hold in whatever time zone
// the tests run. tm counts years from 1900 and months from 0: 2024 and 3 become 124 and 2. A
// tm_isdst of -1 leaves it to mktime to work out daylight saving.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // 07777 drops the file type bits, so the result compares directly with a mode such as 0644.
    return st.st_mode & 07777;
}

unsigned expectedMode(unsigned mode) {
    // umask can only be read by setting it, hence the swap to 0 and back; in between, the whole
    // process runs without a mask. With a mask of 027, 0755 becomes 0750.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    // Directory order is unspecified. Sorting puts the .bin, .png and .txt of one stem in that
    // order, which the callers compare and index by.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StubStamp, LocalTimeWithTruncatedMilliseconds) {
    // 789,999 microseconds tell truncation from rounding, which would give .790.
    auto t = localTime(2024, 3, 5, 7, 8, 9) + std::chrono::microseconds(789'999);
    EXPECT_EQ(detail::StubStamp(t), "20240305-070809.789");
    EXPECT_EQ(detail::StubStamp(localTime(1999, 12, 31, 23, 59, 59)), "19991231-235959.000");
}

TEST(CleanPrinterName, ByCodePoint) {
    struct Case {
        std::string_view in, out;
    };
    // In "Caja 1/ñ" the space, the slash and the two-byte ñ each become one underscore. The
    // literal "a\xff" "b" is split because b is a hex digit and would otherwise join the escape.
    const Case cases[] = {
        {"EPSON_TM-T20", "EPSON_TM-T20"},
        {"Caja 1/ñ", "Caja_1__"},
        {"", "printer"},
        {"a.b\\c:d", "a_b_c_d"},
        {"€", "_"},               // three bytes, one code point
        {"😀x", "_x"},             // four bytes
        {"a\xff" "b", "a_b"},      // a stray byte
        {"\xe2\x82", "__"},        // a truncated sequence: each byte on its own
        {"\xc0\xaf", "__"},        // an overlong form
        {std::string_view("a\0b", 3), "a_b"},
        {"../../etc", "______etc"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::CleanPrinterName(c.in), c.out) << c.in;
}

TEST(DumpText, Rules) {
    struct Case {
        std::string_view in, out;
    };
    // Line feed passes through as a real line break while carriage return and tab are spelled out
    // in hex. The row with a zero byte gives its length, since a plain literal would end there.
    const Case cases[] = {
        {"\x1b\x40Hi\r\n", "<1B>@Hi<0D>\n"},
        {"\x7f\x80\xff", "<7F><80><FF>"},
        {"a b\t~", "a b<09>~"},
        {std::string_view("\0\x1f ", 3), "<00><1F> "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::DumpText(bytes(c.in)), c.out);
}

TEST(WriteStub, WritesBinDumpAndPictureWithPermissions) {
    TempDir dir;
    auto now = localTime(2025, 1, 2, 3, 4, 5) + std::chrono::milliseconds(6);
    // The explicit length of 8 keeps the zero byte and the 0xff after it.
    std::string payload("\x1b\x40Hi\r\n\x00\xff", 8);
    ASSERT_TRUE(detail::WriteStub(dir.str(), "Caja 1/ñ", bytes(payload), now));

    fs::path base = dir.path() / "20250102-030405.006_Caja_1__";
    // Comparing the whole listing also shows that no other file is left in the directory.
    EXPECT_EQ(filesIn(dir.path()),
              (std::vector<fs::path>{base.string() + ".bin", base.string() + ".png", base.string() + ".txt"}));
    EXPECT_EQ(ReadFile(base.string() + ".bin"), payload);
    EXPECT_EQ(ReadFile(base.string() + ".txt"), "<1B>@Hi<0D>\n<00><FF>");
    EXPECT_EQ(ReadFile(base.string() + ".png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(modeOf(base.string() + ".bin"), expectedMode(0644));
    EXPECT_EQ(modeOf(base.string() + ".txt"), expectedMode(0644));
    EXPECT_EQ(modeOf(base.string() + ".png"), expectedMode(0644));

    // The same instant again overwrites rather than appending.
    ASSERT_TRUE(detail::WriteStub(dir.str(), "Caja 1/ñ", bytes("x"), now));
    EXPECT_EQ(ReadFile(base.string() + ".bin"), "x");
}

TEST(WriteStub, PrintsAtOnceToNamesThatCleanAlikeKeepTheirOwnFiles) {
    TempDir dir;
    auto now = localTime(2025, 1, 2, 3, 4, 5);
    constexpr int kPrints = 8;
    std::vector<std::thread> threads;
    std::string big(200000, 'x');  // long enough for the writes to overlap
    for (int i = 0; i < kPrints; ++i) {
        threads.emplace_back([&, i] {
            std::string payload = big + std::to_string(i);
            EXPECT_TRUE(detail::WriteStub(dir.str(), i % 2 ? "Caja 1" : "Caja_1", bytes(payload), now));
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> payloads;
    for (const auto& p : filesIn(dir.path())) {
        if (p.extension() == ".bin") payloads.insert(ReadFile(p));
    }
    // Each print has its files unless two ran one after the other, which take the same name.
    EXPECT_GE(payloads.size(), 2u);
    for (const auto& p : payloads) EXPECT_TRUE(p.starts_with(big));
}

TEST(WriteStub, TxtFailureKeepsBin) {
    TempDir dir;
    auto now = localTime(2025, 1, 2, 3, 4, 5);
    // A directory already holding the .txt name makes opening that file for writing fail.
    fs::create_directory(dir.path() / "20250102-030405.000_p.txt");
    auto st = detail::WriteStub(dir.str(), "p", bytes("abc"), now);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("cannot write stub txt: open ")) << st.error().message();
    EXPECT_EQ(ReadFile(dir.path() / "20250102-030405.000_p.bin"), "abc");
}

TEST(WriteStub, PngFailureKeepsBinAndTxt) {
    TempDir dir;
    auto now = localTime(2025, 1, 2, 3, 4, 5);
    fs::create_directory(dir.path() / "20250102-030405.000_p.png");
    auto st = detail::WriteStub(dir.str(), "p", bytes("abc"), now);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("cannot write stub png: open ")) << st.error().message();
    EXPECT_EQ(ReadFile(dir.path() / "20250102-030405.000_p.bin"), "abc");
    // The .png comes last, so both other files are complete by then. "abc" is all printable, so
    // its dump equals the payload.
    EXPECT_EQ(ReadFile(dir.path() / "20250102-030405.000_p.txt"), "abc");
}

Options stubOptions(const std::string& dir) {
    Options o;
    o.Whitelist = {ParseCIDR("127.0.0.1/32").value()};
    o.StubDir = dir;
    return o;
}

TEST(RouterStub, CreatesDirectoryAndRoutesByPrinterName) {
    TempDir tmp;
    fs::path dir = tmp.path() / "a" / "b";
    auto d = Router::NewRouter(stubOptions(dir.string()));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(modeOf(tmp.path() / "a"), expectedMode(0755));
    EXPECT_EQ(modeOf(dir), expectedMode(0755));

    // No printer name and no target: the job goes to the stub directory, and the name falls back
    // to "printer".
    ASSERT_TRUE((*d)->Print({}, bytes("\x1b@")));
    auto files = filesIn(dir);
    ASSERT_EQ(files.size(), 3u);
    std::string name = files[0].filename().string();
    // YYYYMMDD-hhmmss.mmm_printer.bin
    ASSERT_EQ(name.size(), 31u) << name;
    // Only fixed positions can be compared: 8 date digits, a dash, 6 time digits, a dot and 3 more
    // make 19 characters, and "_printer.bin" adds 12 to reach 31.
    EXPECT_EQ(name.substr(8, 1), "-");
    EXPECT_EQ(name.substr(15, 1), ".");
    EXPECT_EQ(name.substr(19), "_printer.bin");
    // The first 27 characters are the stamp and "_printer", so all three files must share one
    // stamp.
    EXPECT_EQ(files[1].filename().string(), name.substr(0, 27) + ".png");
    EXPECT_EQ(files[2].filename().string(), name.substr(0, 27) + ".txt");

    // An existing directory is fine.
    EXPECT_TRUE(Router::NewRouter(stubOptions(dir.string())));
}

TEST(RouterStub, DirectoryFaults) {
    TempDir tmp;
    qvx::testing::WriteFile(tmp.path() / "file", "x");
    std::string under = (tmp.path() / "file" / "stub").string();
    auto d = Router::NewRouter(stubOptions(under));
    ASSERT_FALSE(d);
    std::string file = (tmp.path() / "file").string();
    // The mkdir part names the regular file that blocks the path, not the full directory asked
    // for.
    EXPECT_EQ(d.error().message(), "cannot create stub dir \"" + under + "\": mkdir " + file + ": Not a directory");

    // The directory disappears after start-up: every print fails and nothing is left behind.
    std::string dir = (tmp.path() / "stub").string();
    auto ok = Router::NewRouter(stubOptions(dir));
    ASSERT_TRUE(ok);
    fs::remove(dir);
    qvx::testing::WriteFile(dir, "");
    auto st = (*ok)->Print({"p", ""}, bytes("abc"));
    ASSERT_FALSE(st);
    // The file name in the middle holds a stamp the test can't foresee, so only the two ends of
    // the message are checked.
    EXPECT_TRUE(st.error().message().starts_with("cannot write stub bin: open " + dir + "/")) << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with(".bin: Not a directory")) << st.error().message();
}

}  // namespace
}  // namespace qvx::printout
