#include "printout/spooler.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "printout/printout.h"

namespace qvx::printout {
namespace detail {

Status PrintRawWith(SpoolerJob& spooler, const std::string& printerName, std::span<const std::uint8_t> data) {
    if (printerName.empty()) return Fail("printerName is required");
    if (data.empty()) return Fail("payload is empty");
    // The spooler takes the name as a NUL-terminated text; an embedded NUL would silently
    // address another printer.
    if (printerName.find('\0') != std::string::npos) {
        return FailWrap("invalid printerName", Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
    }

    if (auto st = spooler.Open(printerName); !st) return FailWrap("OpenPrinterW failed", st.error());
    bool docStarted = false;
    bool pageStarted = false;
    bool completed = false;
    // Reverse order of the successful openings, on every path from here.
    struct Cleanup {
        SpoolerJob& s;
        bool& doc;
        bool& page;
        bool& done;
        ~Cleanup() {
            if (page) s.EndPage(done);
            if (doc) s.EndDoc(done);
            s.Close();
        }
    } cleanup{spooler, docStarted, pageStarted, completed};

    if (auto st = spooler.StartDoc(); !st) return FailWrap("StartDocPrinterW failed", st.error());
    docStarted = true;
    if (auto st = spooler.StartPage(); !st) return FailWrap("StartPagePrinter failed", st.error());
    pageStarted = true;

    // The count is 32 bits wide; a longer payload is reported as an incomplete write.
    auto chunk = data.first(std::min<std::size_t>(data.size(), std::numeric_limits<std::uint32_t>::max()));
    auto written = spooler.Write(chunk);
    if (!written) return FailWrap("WritePrinter failed", written.error());
    if (*written != data.size()) return Fail(fmt::format("incomplete write: sent={} written={}", data.size(), *written));
    completed = true;
    return {};
}

}  // namespace detail

Duration SpoolerBound(Duration tcpTimeout) {
    if (tcpTimeout <= Duration::zero()) tcpTimeout = std::chrono::seconds(8);
    return tcpTimeout + kSpoolerMargin;
}

Status PrintRaw(const std::string& printerName, std::span<const std::uint8_t> data, Duration tcpTimeout) {
    if (printerName.empty()) return Fail("printerName is required");
    if (data.empty()) return Fail("payload is empty");
    auto spooler = detail::NewSystemSpoolerJob(SpoolerBound(tcpTimeout));
    return detail::PrintRawWith(*spooler, printerName, data);
}

}  // namespace qvx::printout
