#pragma once
// Where a job prints, as the print request names it and the job keeps it: an installed
// printer by name, a network printer by address, or both (the address then wins). The
// printer outputs choose among themselves by it; the worker serialises prints by it.

#include <string>

namespace qvx {

struct Destination {
    // An installed printer, or in stub mode the name the files carry. As received.
    std::string PrinterName;
    // A network printer's IP address, trimmed; empty when the job goes by printer name.
    std::string TargetHost;
    // The installed printer a named printer profile stands for; empty otherwise, and then
    // PrinterName is the installed printer's own name. Its initialiser lets {name, host} stay a
    // complete initialisation.
    std::string SystemPrinter = {};

    // The installed printer the spooler prints to.
    const std::string& SpoolerName() const { return SystemPrinter.empty() ? PrinterName : SystemPrinter; }

    // Prints that share this key never overlap. Addresses and names have keys of their own
    // ("tcp:" before an address), so a printer named like an address is not held up by it; a
    // profile's installed printer shares its key with requests that name that printer itself.
    std::string LockKey() const { return TargetHost.empty() ? SpoolerName() : "tcp:" + TargetHost; }

    friend bool operator==(const Destination&, const Destination&) = default;
};

}  // namespace qvx
