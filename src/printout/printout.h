#pragma once
// Printer outputs: where a job's bytes leave the system. The router hands each job to the
// first of its outputs that takes the job's destination: a network printer, stub files or
// the system's spooler. Also the listing of installed printers.
//
// The module's public header, with the address parsing of ipnet.h that it includes; the rest
// of printout/ (detail/) is its inside.
//
// A new kind of output is a class implementing Output (see detail/outputs.h for the three
// there are) and one line in Router::NewRouter that places it among the others.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/destination.h"
#include "common/duration.h"
#include "common/error.h"
#include "printout/ipnet.h"
#include "printout/status.h"

namespace qvx::printout {

// The settings the outputs read, taken from the configuration by the caller.
struct Options {
    // The networks that network printers may be in, in the order they are tested.
    std::vector<IPNetwork> Whitelist;
    // Stub mode when not empty: jobs without a target host go to files in this directory.
    std::string StubDir;
    // Time limit of a network print (8 seconds when not positive); the spooler's bound
    // follows from it (SpoolerBound).
    Duration PrintTimeout{};
    // Ask a network printer's status on the print connection before every ticket
    // (QVX_CHECK_PRINTER_STATUS); a refusal fails the attempt without sending the ticket.
    bool CheckStatus = false;
    // The named network printers: those with `check` are asked whatever CheckStatus says,
    // each with its drawer's "open" level.
    std::vector<NamedStatus> NamedChecks;
    // Told of each network print while it lasts and of each status the check learns; may be
    // null.
    std::shared_ptr<StatusBoard> Board;
};

// One way out for a job's bytes. Immutable once built, so that several tasks may print
// through it at once.
class Output {
public:
    virtual ~Output() = default;
    // Whether this output prints jobs for `dest`.
    virtual bool Takes(const Destination& dest) const = 0;
    // The output's own error, unchanged; it never retries by itself.
    virtual Status Print(const Destination& dest, std::span<const std::uint8_t> data) const = 0;
};

// Routes each job to the first output that takes its destination.
class Router {
public:
    // The outputs in the order they are asked: the network printer for a destination with a
    // target host (also in stub mode), then in stub mode the stub files, else the spooler.
    // Fails when the stub directory cannot be created ("cannot create stub dir %q: %w").
    static Result<std::shared_ptr<Router>> NewRouter(const Options& options);

    explicit Router(std::vector<std::unique_ptr<Output>> outputs) : outputs_(std::move(outputs)) {}

    Status Print(const Destination& dest, std::span<const std::uint8_t> data) const;

private:
    const std::vector<std::unique_ptr<Output>> outputs_;
};

// Sends raw bytes to host:port: at most `timeout` (8 seconds when not positive) to connect,
// then one deadline of the same length for the whole transfer, which ends when the printer's
// TCP stack has acknowledged every byte (see README, Network printers). Nothing is read back.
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
// name the step that failed: "OpenPrinterW failed: ..." on Windows, "open printer failed:
// ..." elsewhere. The whole print takes at most
// SpoolerBound(tcpTimeout); a step still waiting then fails with
// "<step> timed out after <bound>". Through CUPS the job is then followed until its data has
// all been sent to the printer, for at most twice the time-out plus the margin more; a job that
// does not get there fails ("end document failed: printer <name>: <reasons>: <message>") and
// is canceled.
Status PrintRaw(const std::string& printerName, std::span<const std::uint8_t> data,
                Duration tcpTimeout = Duration::zero());

// In the chain of a spooler print's failure when the printer had not answered an earlier
// print's call yet and the print gave up waiting for it: the printer was busy, nothing of
// this print reached it. Compare with Error::Is.
const Error& PrinterBusy();

struct Printer {
    std::string Name;
    std::string DriverName;
    std::string PortName;
    // Why raw tickets cannot print through this printer's driver (one that renders documents
    // itself and drops raw data), as a print to it would fail; empty for every other printer,
    // and then not written.
    std::string DriverProblem = {};

    friend bool operator==(const Printer&, const Printer&) = default;
};

// How long listing the installed printers may take: long enough for a spooler that asks slow
// print servers for their connections, short enough for an HTTP client that waits for the
// answer.
inline constexpr Duration kListingLimit = std::chrono::seconds(20);

// The installed printers; an empty list when there are none. On Windows the spooler's local
// printers and connections, by name without regard to case ("cannot query printers from the
// spooler: %w" on failure); elsewhere the queues of the CUPS server, in its order (make and
// model as the driver, device URI as the port). Takes at most kListingLimit: a listing still
// running then fails, saying it timed out.
Result<std::vector<Printer>> ListInstalled();

// Appends a printer's compact JSON object, as the printer listing endpoint embeds it.
void AppendPrinterJSON(std::string& out, const Printer& p);

}  // namespace qvx::printout
