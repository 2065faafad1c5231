#include "printout/detail/spooler.h"
#include "printout/detail/outputs.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "printout/printout.h"

namespace qvx::printout {
namespace detail {
namespace {

std::string failed(std::string_view step) { return fmt::format("{} failed", step); }

// The spooler may take fewer bytes than offered; the rest follows until all are written. A
// write that takes nothing would loop for ever, so it ends the attempt.
Status writeAll(SpoolerJob& spooler, std::string_view step, std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
        // The count is 32 bits wide: a longer payload goes in several writes.
        auto rest = data.subspan(written);
        auto chunk = rest.first(std::min<std::size_t>(rest.size(), std::numeric_limits<std::uint32_t>::max()));
        auto n = spooler.Write(chunk);
        if (!n) return FailWrap(failed(step), n.error());
        if (*n == 0 || *n > chunk.size())
            return Fail(fmt::format("incomplete write: sent={} written={}", data.size(), written + *n));
        written += *n;
    }
    return {};
}

}  // namespace

Status PrintRawWith(SpoolerJob& spooler, const StepNames& names, const std::string& printerName,
                    std::span<const std::uint8_t> data) {
    if (printerName.empty()) return Fail("printerName is required");
    if (data.empty()) return Fail("payload is empty");
    // The spooler takes the name as a NUL-terminated text; an embedded NUL would silently
    // address another printer.
    if (printerName.find('\0') != std::string::npos) {
        return FailWrap("invalid printerName", Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
    }

    if (auto st = spooler.Open(printerName); !st) return FailWrap(failed(names.open), st.error());
    bool docStarted = false;
    bool pageStarted = false;
    bool completed = false;
    // Reverse order of the successful openings, on every path from here. A document that
    // was not committed is aborted, never ended: ending it would print what it holds.
    struct Cleanup {
        SpoolerJob& s;
        bool& doc;
        bool& page;
        bool& done;
        ~Cleanup() {
            if (page) s.EndPage(done);
            if (doc) s.Abort();
            s.Close();
        }
    } cleanup{spooler, docStarted, pageStarted, completed};

    if (auto st = spooler.StartDoc(); !st) return FailWrap(failed(names.startDoc), st.error());
    docStarted = true;
    if (auto st = spooler.StartPage(); !st) return FailWrap(failed(names.startPage), st.error());
    pageStarted = true;

    if (auto st = writeAll(spooler, names.write, data); !st) return st;
    completed = true;
    spooler.EndPage(true);
    pageStarted = false;
    auto ended = spooler.EndDoc();
    if (!ended) return FailWrap(failed(names.endDoc), ended.error());
    docStarted = false;
    return {};
}

namespace {

class SpoolerOutput final : public Output {
public:
    explicit SpoolerOutput(Duration timeout) : timeout_(timeout) {}

    bool Takes(const Destination&) const override { return true; }

    Status Print(const Destination& dest, std::span<const std::uint8_t> data) const override {
        return PrintRaw(dest.SpoolerName(), data, timeout_);
    }

private:
    const Duration timeout_;
};

}  // namespace

std::unique_ptr<Output> NewSpoolerOutput(Duration timeout) { return std::make_unique<SpoolerOutput>(timeout); }

}  // namespace detail

Duration SpoolerBound(Duration tcpTimeout) {
    if (tcpTimeout <= Duration::zero()) tcpTimeout = std::chrono::seconds(8);
    return tcpTimeout + kSpoolerMargin;
}

Status PrintRaw(const std::string& printerName, std::span<const std::uint8_t> data, Duration tcpTimeout) {
    if (printerName.empty()) return Fail("printerName is required");
    if (data.empty()) return Fail("payload is empty");
    auto spooler = detail::NewSystemSpoolerJob(SpoolerBound(tcpTimeout));
    return detail::PrintRawWith(*spooler, detail::SystemStepNames(), printerName, data);
}

}  // namespace qvx::printout
