/*
 * Checks the platform layer against the real file system, environment and thread names rather than
 * fakes. The tests that touch files each work in their own TempDir, so they need no order among
 * themselves. Failures are checked by their exact message, which must name the failing step and
 * path. The environment test changes process-wide state and unsets its variables at its end.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace qvx::platform {
namespace {

namespace fs = std::filesystem;

TEST(ParentDir, SplitsAtTheLastSlash) {
    struct Case {
        const char* path;
        const char* want;
    };
    // Without a slash there is no parent; the root keeps its slash, so "/queue.json" gives "/" and
    // not "".
    static constexpr Case kCases[] = {
        {"queue.json", ""},
        {"/queue.json", "/"},
        {"data/queue.json", "data"},
        {"/var/lib/q/j.json", "/var/lib/q"},
        {"dir/", "dir"},
        {"", ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(ParentDir(c.path), c.want) << c.path;
}

TEST(CreateDirs, NamesTheFirstPathThatIsNoDirectory) {
    testing::TempDir tmp;
    // A plain file stands where a directory is needed, so making file/a/b must fail at "file", and
    // the message must name that path and not the full one.
    testing::WriteFile(tmp.path() / "file", "x");
    auto st = CreateDirs((tmp.path() / "file" / "a" / "b").string(), 0755);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "mkdir " + (tmp.path() / "file").string() + ": Not a directory");
    EXPECT_EQ(st.error().FindCode(), std::errc::not_a_directory);

    // Trailing separators and an existing parent are fine; the default Env makes the same.
    EXPECT_TRUE(CreateDirs((tmp.path() / "x" / "y").string() + "//", 0755));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "x" / "y"));
    Env::Default()->MakeDirs((tmp.path() / "x" / "z").string());
    EXPECT_TRUE(fs::is_directory(tmp.path() / "x" / "z"));
}

TEST(WriteWholeFile, ReplacesTheContentsAndNamesTheFailingStep) {
    testing::TempDir tmp;
    const auto path = tmp.path() / "out.bin";
    // Longer than the four bytes written next, so a write that did not truncate would leave a
    // tail.
    testing::WriteFile(path, "a much longer earlier content");
    const std::uint8_t data[] = {0x1b, '@', 0x00, 0xff};
    ASSERT_TRUE(WriteWholeFile(path.string(), data, 0644));
    // The length is given because the data holds a NUL, at which a plain literal would end.
    EXPECT_EQ(testing::ReadFile(path), std::string("\x1b@\0\xff", 4));

    auto st = WriteWholeFile(tmp.str(), data, 0644);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + tmp.str() + ": Is a directory");
}

// The queue file may be truncated by another process while it loads: what was read must stay
// readable, never fault the process.
TEST(ReadWholeFile, BytesStayReadableWhenTheFileShrinksAfterTheRead) {
    testing::TempDir tmp;
    const auto path = tmp.path() / "queue.json";
    testing::WriteFile(path, std::string(1 << 20, 'q'));
    auto read = Env::Default()->ReadWholeFile(path.string());
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->has_value());
    // The cut comes before the first look at the view, so bytes still backed by the file could not
    // be read.
    fs::resize_file(path, 0);
    std::size_t qs = 0;
    for (char c : (*read)->view) qs += c == 'q';
    EXPECT_EQ(qs, std::size_t{1} << 20);

    // A missing file is a success without a value, not an error.
    auto missing = Env::Default()->ReadWholeFile((tmp.path() / "none").string());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST(Process, EnvironmentNamesAreCaseSensitive) {
    ::setenv("QVX_CFGTEST_NAME", "upper", 1);
    ::setenv("qvx_cfgtest_name", "lower", 1);
    ::setenv("QVX_CFGTEST_EMPTY", "", 1);
    EXPECT_EQ(LookupEnv("QVX_CFGTEST_NAME"), "upper");
    EXPECT_EQ(LookupEnv("qvx_cfgtest_name"), "lower");
    // Set but empty differs from unset, which gives nullopt.
    EXPECT_EQ(LookupEnv("QVX_CFGTEST_EMPTY"), "");
    EXPECT_EQ(LookupEnv("Qvx_CfgTest_Name"), std::nullopt);
    ::unsetenv("QVX_CFGTEST_NAME");
    ::unsetenv("qvx_cfgtest_name");
    ::unsetenv("QVX_CFGTEST_EMPTY");
}

TEST(Process, ExecutableDirIsTheRealDirectoryOfTheBinary) {
    auto want = std::filesystem::canonical("/proc/self/exe").parent_path();
    EXPECT_EQ(ExecutableDir(), want.string());
}

}  // namespace
}  // namespace qvx::platform

#ifndef _WIN32
TEST(NameThread, TheSystemShowsTheNameCutToFifteenBytes) {
    std::string shortName, longName;
    std::thread([&] {
        qvx::platform::NameThread("qvx-test");
        // Linux keeps sixteen bytes for a thread's name, the closing NUL included. The test names
        // a thread of its own, so the runner's keeps its name.
        char got[16] = {};
        pthread_getname_np(pthread_self(), got, sizeof got);
        shortName = got;
        qvx::platform::NameThread("qvx-a-name-longer-than-fifteen");
        pthread_getname_np(pthread_self(), got, sizeof got);
        longName = got;
    }).join();
    EXPECT_EQ(shortName, "qvx-test");
    EXPECT_EQ(longName, "qvx-a-name-long");
}
#endif
