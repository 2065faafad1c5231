/*
 * Saves one print job as three files sharing a base name: the raw bytes, a readable dump and a
 * rendered picture. WriteStub builds that name from the local time and the cleaned printer name,
 * then writes the files in that order and stops at the first failure. The other functions only
 * build strings.
 */
#include "printout/stub.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

#include "common/text.h"
#include "preview/preview.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace qvx::printout::detail {
namespace {

constexpr unsigned kStubFileMode = 0644;

bool keptInName(char32_t r) {
    return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
}

}  // namespace

// Rounding down with floor keeps the milliseconds within 0 to 999 even for times before 1970. A
// tm_year of 124 and a tm_mon of 2 give "202403".
std::string StubStamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = floor<seconds>(t);
    auto millis = duration_cast<milliseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    const std::tm tm = platform::LocalTime(tt);
    return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Each decoded character outside the kept set becomes one underscore, so separators and dots never
// reach the file name: "Bar 1/2" gives "Bar_1_2".
std::string CleanPrinterName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    while (!name.empty()) {
        auto [r, size] = text::DecodeRune(name);
        out.push_back(keptInName(r) ? static_cast<char>(r) : '_');
        name.remove_prefix(static_cast<std::size_t>(size));
    }
    if (out.empty()) out = "printer";
    return out;
}

// Line feeds stay as they are, so the dump keeps its line breaks; bytes 1B 40 0A give "<1B>@" and
// a new line.
std::string DumpText(std::span<const std::uint8_t> data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        if ((b >= 0x20 && b <= 0x7E) || b == 0x0A) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back('<');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
            out.push_back('>');
        }
    }
    return out;
}

Status WriteStub(const std::string& dir, std::string_view printerName, std::span<const std::uint8_t> data,
                 std::chrono::system_clock::time_point now) {
    std::string base = StubStamp(now) + "_" + CleanPrinterName(printerName);
    auto joined = (std::filesystem::path(std::u8string(dir.begin(), dir.end())) / base).lexically_normal().u8string();
    std::string path(joined.begin(), joined.end());
    // The extension is appended as text because the stamp already holds a dot, which replacing an
    // extension would cut at.
    if (auto st = platform::WriteWholeFile(path + ".bin", data, kStubFileMode); !st) return FailWrap("cannot write stub bin", st.error());
    std::string dump = DumpText(data);
    auto dumpBytes = std::span(reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size());
    if (auto st = platform::WriteWholeFile(path + ".txt", dumpBytes, kStubFileMode); !st) return FailWrap("cannot write stub txt", st.error());
    // The picture of the ticket, as an 80 mm printer would print it.
    auto png = preview::RenderPNG(data);
    // A failure from here on leaves the .bin and .txt files in place.
    if (!png) return FailWrap("cannot write stub png", png.error());
    if (auto st = platform::WriteWholeFile(path + ".png", *png, kStubFileMode); !st) return FailWrap("cannot write stub png", st.error());
    return {};
}

}  // namespace qvx::printout::detail
