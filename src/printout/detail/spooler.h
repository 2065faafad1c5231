#pragma once
// The system's print spooler, one raw document at a time. PrintRaw drives these steps in
// order and runs the clean-up; an implementation only talks to its platform. Each failing
// step returns the platform's own error text, to which PrintRaw adds the step's name.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace qvx::printout::detail {

inline constexpr char kDocumentName[] = "Quorvex Raw Ticket";

class SpoolerJob {
public:
    virtual ~SpoolerJob() = default;
    // Finds the installed printer of exactly that name (the name has no NUL).
    virtual Status Open(const std::string& printerName) = 0;
    // Creates the job named kDocumentName.
    virtual Status StartDoc() = 0;
    // Starts the job's one document, taken by the printer as raw bytes.
    virtual Status StartPage() = 0;
    // One write; the count the spooler took, which may be less than offered.
    virtual Result<std::uint32_t> Write(std::span<const std::uint8_t> data) = 0;
    // Clean-up, each called only when its opening step succeeded. `completed` tells whether
    // the payload was written in full; EndPage's result is not examined.
    virtual void EndPage(bool completed) = 0;
    // Commits the document once every byte is written; a failure means it was never spooled.
    virtual Status EndDoc() = 0;
    // Drops the document after any failure once it was started, so that no part of it
    // prints and the retry prints the whole ticket once.
    virtual void Abort() = 0;
    virtual void Close() = 0;
};

// What failures call the steps ("<name> failed: <cause>").
struct StepNames {
    std::string_view open, startDoc, startPage, write, endDoc;
};
// The Windows spooler's own functions, as that platform's messages name them.
inline constexpr StepNames kWindowsStepNames{"OpenPrinterW", "StartDocPrinterW", "StartPagePrinter", "WritePrinter",
                                             "EndDocPrinter"};
// The steps by what they do, for spoolers that have no such functions.
inline constexpr StepNames kNeutralStepNames{"open printer", "start document", "start page", "write",
                                             "end document"};
// The names of the platform's spooler.
const StepNames& SystemStepNames();

// The platform's spooler, for one print whose steps together take at most `bound`; a step
// still waiting then fails with "<step> timed out after <bound>".
std::unique_ptr<SpoolerJob> NewSystemSpoolerJob(Duration bound);

// Runs `inner`'s steps one after another on a thread of its own, each waited for until the
// print's deadline (`bound` from now): the system spoolers' functions have no time-out. A
// step the print gave up on keeps the thread, which runs the clean-up queued behind it and
// ends by itself; until then the printer it was for counts as busy, and a print to it waits
// for it, up to its own deadline, then fails with PrinterBusy() in its chain. Prints to other
// printers go on meanwhile.
std::unique_ptr<SpoolerJob> NewTimedSpoolerJob(std::unique_ptr<SpoolerJob> inner, Duration bound);

// What the spooler shows of a document after it was committed, the Windows spooler's bits.
struct SpoolState {
    bool gone = false;                // left the queue: the port monitor wrote it out
    std::uint32_t job = 0;            // JOB_STATUS_*
    std::uint32_t printer = 0;        // PRINTER_STATUS_*
    std::uint32_t printerAttributes = 0;  // PRINTER_ATTRIBUTE_*
};

// One committed document, looked at until it is printed.
class SpoolProbe {
public:
    virtual ~SpoolProbe() = default;
    virtual Result<SpoolState> Look() = 0;
    // Removes the document, so that a retry cannot print it twice.
    virtual void Delete() = 0;
    // Waits before the next look.
    virtual void Pause(Duration d) = 0;
};

// Looks at a committed document every `every` until it is printed or has left the queue
// (success), or the job or its printer shows a status that needs someone (error, offline,
// paper out, user intervention, blocked, paused, deleted), or `deadline` passes with the
// document still queued: these fail, naming the printer and the status ("printer Caja:
// paper out"; "printer Caja: job still queued (printing)"), and delete the document.
Status FollowSpoolJob(SpoolProbe& probe, const std::string& printerName,
                      std::chrono::steady_clock::time_point deadline, Duration every);

// What is known of a printer's driver before printing to it.
struct DriverFacts {
    std::string name;
    std::uint32_t version = 3;  // 4 for a v4 driver
    bool xps = false;           // PRINTER_DRIVER_XPS: an XPSDrv or v4 driver
};

// The data type a raw ticket is sent with to a printer with this driver: "RAW", or
// "XPS_PASS" for an XPS driver, which would otherwise put raw data through its filters and
// print nothing. Fails for drivers known to drop even that, naming the driver and what to
// install instead.
Result<std::wstring_view> RawDataType(const std::string& printerName, const DriverFacts& driver);

// PrintRaw against any spooler, its failures naming the steps by `names`; PrintRaw itself
// uses the system's spooler and names.
Status PrintRawWith(SpoolerJob& spooler, const StepNames& names, const std::string& printerName,
                    std::span<const std::uint8_t> data);

}  // namespace qvx::printout::detail
