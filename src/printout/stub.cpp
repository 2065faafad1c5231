/*
 * Prints to files instead of a printer: a ticket becomes a .bin with the raw bytes, a .txt with a
 * readable dump and a .png with its picture. StubOutput passes the data and the current time to
 * WriteStub, which builds a base path from the time stamp and the cleaned printer name. That path
 * is reserved in a process-wide set, guarded by a mutex, until the call returns, so simultaneous
 * prints keep separate files.
 */
#include "printout/detail/stub.h"
#include "printout/detail/outputs.h"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/text.h"
#include "preview/preview.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace qvx::printout::detail {
namespace {

constexpr unsigned kStubDirMode = 0755;
constexpr unsigned kStubFileMode = 0644;

// Plain ASCII only, which is what lets CleanPrinterName narrow a kept rune to one char without
// loss.
bool keptInName(char32_t r) {
    return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
}

// The base names being written at this moment. Lanes print to several printers at once, and two
// printer names that clean to the same text ("Caja 1", "Caja_1") could otherwise write over each
// other's files within one millisecond; the later one then gets "-2" (and so on) after its name.
// A print that comes after another has finished still takes the same name, as it always has.
class BaseNames {
public:
    // A reservation that ends with its scope. It can be neither copied nor moved, so a name is
    // released exactly once; Take can still return it because the temporary is built directly in
    // the caller's variable.
    class Held {
    public:
        Held(BaseNames* names, std::string base) : names_(names), base_(std::move(base)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            std::lock_guard lock(names_->mu_);
            names_->inUse_.erase(base_);
        }
        const std::string& base() const { return base_; }

    private:
        BaseNames* names_;
        std::string base_;
    };

    // Search and insert happen under one lock, so two callers cannot settle on the same name. With
    // "x" and "x-2" held, a third request for "x" gets "x-3".
    Held Take(const std::string& base) {
        std::lock_guard lock(mu_);
        std::string name = base;
        for (int n = 2; inUse_.contains(name); ++n) name = fmt::format("{}-{}", base, n);
        inUse_.insert(name);
        return Held(this, name);
    }

private:
    std::mutex mu_;
    std::set<std::string> inUse_;  // guarded by mu_
};

BaseNames& baseNames() {
    static BaseNames names;
    return names;
}

}  // namespace

// Local time down to the millisecond, zero-padded so that 45 ms reads ".045" and names sort by
// time within a directory.
std::string StubStamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds down even before the epoch, which keeps the milliseconds in 0 to 999: -0.25 s
    // gives second -1 and 750 ms.
    auto secs = floor<seconds>(t);
    auto millis = duration_cast<milliseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    const std::tm tm = platform::LocalTime(tt);
    return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.{:03d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Works on decoded runes rather than bytes, so "Caña" becomes "Ca_a" with one underscore for the
// two-byte letter. An empty name becomes "printer".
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

// Printable ASCII and line feeds stay as they are; other bytes turn into hex in angle brackets, so
// 0x1B is written as <1B>.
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
    // Going through char8_t makes the path read dir as UTF-8 on every platform, not in the
    // system's narrow encoding.
    auto joined = (std::filesystem::path(std::u8string(dir.begin(), dir.end())) /
                   (StubStamp(now) + "_" + CleanPrinterName(printerName)))
                      .lexically_normal()
                      .u8string();
    // Must live until the function returns, since all three files are written under this
    // reservation.
    auto held = baseNames().Take(std::string(joined.begin(), joined.end()));
    const std::string& path = held.base();
    if (auto st = platform::WriteWholeFile(path + ".bin", data, kStubFileMode); !st) return FailWrap("cannot write stub bin", st.error());
    std::string dump = DumpText(data);
    auto dumpBytes = std::span(reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size());
    if (auto st = platform::WriteWholeFile(path + ".txt", dumpBytes, kStubFileMode); !st) return FailWrap("cannot write stub txt", st.error());
    // The picture of the ticket, as an 80 mm printer would print it.
    auto png = preview::RenderPNG(data);
    // A ticket that cannot be drawn fails the print, but its .bin and .txt are already written and
    // stay.
    if (!png) return FailWrap("cannot write stub png", png.error());
    if (auto st = platform::WriteWholeFile(path + ".png", *png, kStubFileMode); !st) return FailWrap("cannot write stub png", st.error());
    return {};
}

namespace {

class StubOutput final : public Output {
public:
    explicit StubOutput(std::string dir) : dir_(std::move(dir)) {}

    // Accepts any destination, including one with a network host.
    bool Takes(const Destination&) const override { return true; }

    Status Print(const Destination& dest, std::span<const std::uint8_t> data) const override {
        return WriteStub(dir_, dest.PrinterName, data, std::chrono::system_clock::now());
    }

private:
    const std::string dir_;
};

}  // namespace

// The directory is created here, so an unusable one is reported at construction and not at the
// first print.
Result<std::unique_ptr<Output>> NewStubOutput(const std::string& dir) {
    if (auto st = platform::CreateDirs(dir, kStubDirMode); !st)
        return FailWrap(fmt::format("cannot create stub dir {}", text::Quote(dir)), st.error());
    return std::make_unique<StubOutput>(dir);
}

}  // namespace qvx::printout::detail
