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

    // Prints that share this key never overlap. Addresses and names have keys of their own
    // ("tcp:" before an address), so a printer named like an address is not held up by it.
    std::string LockKey() const { return TargetHost.empty() ? PrinterName : "tcp:" + TargetHost; }

    friend bool operator==(const Destination&, const Destination&) = default;
};

}  // namespace qvx
