// The installed printers on POSIX systems: the queues of the CUPS server, with the make and
// model as the driver and the device URI as the port.

#include <cups/cups.h>
#include <fmt/format.h>

#include <memory>

#include "printout/cups_posix.h"
#include "printout/printout.h"

namespace qvx::printout {
namespace {

struct IppDeleter {
    void operator()(ipp_t* p) const { ippDelete(p); }
};

Error listError(const Error& cause) { return Error::Wrap("cannot query printers from cups", cause); }

std::string textOf(ipp_attribute_t* attr) {
    const char* s = ippGetString(attr, 0, nullptr);
    return s ? s : "";
}

}  // namespace

Result<std::vector<Printer>> ListInstalled() {
    auto conn = detail::ConnectPrintService();
    if (!conn) return Fail(listError(conn.error()));

    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    static const char* const kAttributes[] = {"printer-name", "printer-make-and-model", "device-uri"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kAttributes);
    std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(conn->get(), request, "/"));
    ipp_status_t status = cupsLastError();

    std::vector<Printer> printers;
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return printers;  // no queues at all
    if (!response || status > IPP_STATUS_OK_EVENTS_COMPLETE)
        return Fail(listError(Error(detail::LastCupsError("no answer from the print service"))));

    // Each printer is one group of attributes; groups are separated by a nameless one.
    ipp_attribute_t* attr = ippFirstAttribute(response.get());
    while (attr != nullptr) {
        while (attr != nullptr && ippGetGroupTag(attr) != IPP_TAG_PRINTER) attr = ippNextAttribute(response.get());
        if (attr == nullptr) break;
        Printer p;
        bool named = false;
        for (; attr != nullptr && ippGetGroupTag(attr) == IPP_TAG_PRINTER; attr = ippNextAttribute(response.get())) {
            const char* name = ippGetName(attr);
            if (name == nullptr) break;
            std::string_view key(name);
            if (key == "printer-name") {
                p.Name = textOf(attr);
                named = true;
            } else if (key == "printer-make-and-model") {
                p.DriverName = textOf(attr);
            } else if (key == "device-uri") {
                p.PortName = textOf(attr);
            }
        }
        if (named) printers.push_back(std::move(p));
    }
    return printers;
}

}  // namespace qvx::printout
