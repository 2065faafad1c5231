// An installed printer's state as the CUPS server keeps it, asked on a connection bounded by
// one deadline like every other call to the server.

#include <fmt/format.h>

#include <memory>

#include "printout/detail/cups_posix.h"
#include "printout/status.h"

namespace qvx::printout {

// Sends one Get-Printer-Attributes request to the local server and hands the state, reasons and
// message it reads to FromSpoolerReasons. Those three have defaults when the answer lacks them;
// the name has none and must match.
Result<PrinterStatus> SpoolerStatus(const std::string& printerName) {
    using namespace detail;
    auto api = LoadCups();
    if (!api) return Fail(api.error());
    const CupsApi& cups = **api;
    // The clock starts before connecting, so the connection and the request share one allowance.
    Deadline deadline(Deadline::Clock::now() +
                      std::chrono::duration_cast<Deadline::Clock::duration>(kSpoolerStatusLimit));
    auto conn = ConnectPrintService(cups, deadline);
    if (!conn) return Fail(conn.error());
    char uri[1024];
    // The coding flag percent-encodes the name, so "Caja 1" gives /printers/Caja%201. A URI that
    // cannot be built, for instance because it overflows the buffer, counts as an unknown printer.
    if (cups.httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups.ippPort(),
                              "/printers/%s", printerName.c_str()) != HTTP_URI_STATUS_OK)
        return Fail(ErrNoSuchPrinter());
    static const char* const kWanted[] = {"printer-name", "printer-state", "printer-state-reasons",
                                          "printer-state-message"};
    ipp_t* request = cups.ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    cups.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                       static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    auto del = [&cups](ipp_t* p) { cups.ippDelete(p); };
    // cupsDoRequest frees the request itself, so just the response needs an owner.
    std::unique_ptr<ipp_t, decltype(del)> response(cups.cupsDoRequest(conn->get(), request, "/"), del);
    // IPP numbers its success codes lowest, so a success with remarks, such as ignored attributes,
    // still passes.
    if (!response || cups.cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        // Checked before the error code, because running out of time would otherwise be reported
        // as some CUPS error.
        if (deadline.Expired()) return Fail("printer state: timed out");
        if (cups.cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return Fail(ErrNoSuchPrinter());
        return Fail(LastCupsError(cups, "the printer state was not given"));
    }
    // The server matches names without regard to case; only the very name counts.
    ipp_attribute_t* name = cups.ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME);
    const char* got = name ? cups.ippGetString(name, 0, nullptr) : nullptr;
    if (got == nullptr || printerName != got) return Fail(ErrNoSuchPrinter());
    // 3 is IPP's idle state, kept when the answer has no printer-state.
    int state = 3;
    if (ipp_attribute_t* a = cups.ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM))
        state = cups.ippGetInteger(a, 0);
    std::vector<std::string> reasons;
    if (ipp_attribute_t* a = cups.ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_KEYWORD)) {
        // The attribute can carry several keywords; they are passed on in the server's order.
        for (int i = 0; i < cups.ippGetCount(a); ++i) {
            if (const char* r = cups.ippGetString(a, i, nullptr)) reasons.emplace_back(r);
        }
    }
    std::string message;
    if (ipp_attribute_t* a = cups.ippFindAttribute(response.get(), "printer-state-message", IPP_TAG_TEXT)) {
        if (const char* m = cups.ippGetString(a, 0, nullptr)) message = m;
    }
    return FromSpoolerReasons(state, reasons, message);
}

}  // namespace qvx::printout
