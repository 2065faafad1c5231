// The installed printers on POSIX systems: the queues of the CUPS server, with the make and
// model as the driver and the device URI as the port.

#include <cups/cups.h>
#include <fmt/format.h>

#include <memory>
#include <system_error>

#include "printout/detail/cups_posix.h"
#include "printout/printout.h"

namespace qvx::printout {
namespace {

struct IppDeleter {
    const detail::CupsApi* cups;
    void operator()(ipp_t* p) const { cups->ippDelete(p); }
};

Error listError(const Error& cause) { return Error::Wrap("cannot query printers from cups", cause); }

std::string textOf(const detail::CupsApi& cups, ipp_attribute_t* attr) {
    const char* s = cups.ippGetString(attr, 0, nullptr);
    return s ? s : "";
}

}  // namespace

std::vector<Printer> detail::PrintersFromReply(const CupsApi& cups, ipp_t* reply) {
    std::vector<Printer> printers;
    // Each printer is one group of attributes; groups are separated by a nameless one.
    ipp_attribute_t* attr = cups.ippFirstAttribute(reply);
    while (attr != nullptr) {
        while (attr != nullptr && cups.ippGetGroupTag(attr) != IPP_TAG_PRINTER)
            attr = cups.ippNextAttribute(reply);
        if (attr == nullptr) break;
        Printer p;
        bool named = false;
        for (; attr != nullptr && cups.ippGetGroupTag(attr) == IPP_TAG_PRINTER;
             attr = cups.ippNextAttribute(reply)) {
            const char* name = cups.ippGetName(attr);
            if (name == nullptr) {
                // A separator ends this printer. Step past it: stopping on it would find it
                // again, in the same group, on the next turn of the outer loop, for ever.
                attr = cups.ippNextAttribute(reply);
                break;
            }
            std::string_view key(name);
            if (key == "printer-name") {
                p.Name = textOf(cups, attr);
                named = true;
            } else if (key == "printer-make-and-model") {
                p.DriverName = textOf(cups, attr);
            } else if (key == "device-uri") {
                p.PortName = textOf(cups, attr);
            }
        }
        if (named) printers.push_back(std::move(p));
    }
    return printers;
}

Result<std::vector<Printer>> ListInstalled() {
    auto api = detail::LoadCups();
    if (!api) return Fail(listError(api.error()));
    const detail::CupsApi& cups = **api;
    detail::Deadline deadline(detail::Deadline::Clock::now() +
                              std::chrono::duration_cast<detail::Deadline::Clock::duration>(kListingLimit));
    const auto timedOut = [] {
        return Fail(listError(Error(fmt::format("listing timed out after {}", FormatDuration(kListingLimit)),
                                    std::make_error_code(std::errc::timed_out))));
    };
    auto conn = detail::ConnectPrintService(cups, deadline);
    if (!conn) return deadline.Passed() ? timedOut() : Fail(listError(conn.error()));

    ipp_t* request = cups.ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    static const char* const kAttributes[] = {"printer-name", "printer-make-and-model", "device-uri"};
    cups.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kAttributes);
    std::unique_ptr<ipp_t, IppDeleter> response(cups.cupsDoRequest(conn->get(), request, "/"), IppDeleter{&cups});
    ipp_status_t status = cups.cupsLastError();

    if (status == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<Printer>{};  // no queues at all
    if (!response && (deadline.Expired() || deadline.Passed())) return timedOut();
    if (!response || status > IPP_STATUS_OK_EVENTS_COMPLETE)
        return Fail(listError(Error(detail::LastCupsError(cups, "no answer from the print service"))));

    return detail::PrintersFromReply(cups, response.get());
}

}  // namespace qvx::printout
