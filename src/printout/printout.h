#pragma once
// Printer outputs: the dispatcher that routes a job's bytes to a network printer, to stub
// files or to the system's spooler, and the listing of installed printers.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "config/config.h"

namespace qvx::printout {

class Dispatcher {
public:
    // Fails when a whitelist entry is not a network in CIDR notation or the stub directory
    // cannot be created.
    static Result<std::shared_ptr<Dispatcher>> NewDispatcher(const config::Config& cfg);
    virtual ~Dispatcher() = default;
    virtual Status Print(const std::string& printerName, const std::string& targetHost,
                         std::span<const std::uint8_t> data) = 0;
};

// Sends raw bytes to host:port: at most `timeout` (8 seconds when not positive) to connect,
// then one deadline of the same length for the whole transfer. Nothing is read back.
Status PrintRawTCP(const std::string& host, int port, std::span<const std::uint8_t> data, Duration timeout);

// What a spooler print may take on top of the network printers' time-out. The spooler gets
// the same bytes a network printer would, over a local connection; the margin covers the
// three short requests around the transfer (lookup, job creation, close), which a live print
// service answers in milliseconds, with room for a busy machine.
inline constexpr Duration kSpoolerMargin = std::chrono::seconds(2);

// The bound of one spooler print: the time-out (8 seconds when not positive) plus the margin.
Duration SpoolerBound(Duration tcpTimeout);

// Prints raw bytes through the system's spooler to the installed printer of that exact name,
// as one document of data type RAW: the Windows spooler, or CUPS on other systems. Failures
// name the step that failed ("OpenPrinterW failed: ..."). The whole print takes at most
// SpoolerBound(tcpTimeout); a step still waiting then fails with
// "<step> timed out after <bound>".
Status PrintRaw(const std::string& printerName, std::span<const std::uint8_t> data,
                Duration tcpTimeout = Duration::zero());

struct Printer {
    std::string Name;
    std::string DriverName;
    std::string PortName;

    friend bool operator==(const Printer&, const Printer&) = default;
};

// How long listing the installed printers may take: long enough for PowerShell's cold start
// and a Get-Printer that asks slow network printers, short enough for an HTTP client that
// waits for the answer.
inline constexpr Duration kListingLimit = std::chrono::seconds(20);

// The installed printers, in the system's order; an empty list when there are none. On Windows
// from PowerShell's Get-Printer, elsewhere the queues of the CUPS server (make and model as the
// driver, device URI as the port). Takes at most kListingLimit: a listing still running then
// is stopped and fails, saying it timed out.
Result<std::vector<Printer>> ListInstalled();

// Appends a printer's compact JSON object, as the printer listing endpoint embeds it.
void AppendPrinterJSON(std::string& out, const Printer& p);

}  // namespace qvx::printout
