#pragma once
// The system's print spooler, one raw document at a time. PrintRaw drives these steps in
// order and runs the clean-up; an implementation only talks to its platform. Each failing
// step returns the platform's own error text, to which PrintRaw adds the step's name.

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

// PrintRaw against any spooler, its failures naming the steps by `names`; PrintRaw itself
// uses the system's spooler and names.
Status PrintRawWith(SpoolerJob& spooler, const StepNames& names, const std::string& printerName,
                    std::span<const std::uint8_t> data);

}  // namespace qvx::printout::detail
