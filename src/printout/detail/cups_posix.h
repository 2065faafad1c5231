#pragma once
// The CUPS client library and a connection to the server that the process environment names
// (CUPS_SERVER, client.conf, else the local default).
//
// The library is loaded on first use, not linked: it brings some thirty shared libraries
// (TLS, Kerberos, service discovery) whose loading would slow every start and stay resident
// for users who only print to network printers or files. The headers still give the types
// and the prototypes.

#include <cups/cups.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "printout/printout.h"

namespace qvx::printout::detail {

// Every library function the printout code calls.
#define QVX_CUPS_FUNCTIONS(X) \
    X(cupsSetServer)          \
    X(cupsServer)             \
    X(cupsEncryption)         \
    X(ippPort)                \
    X(httpConnect2)           \
    X(httpClose)              \
    X(httpError)              \
    X(httpSetTimeout)         \
    X(cupsLastError)          \
    X(cupsLastErrorString)    \
    X(cupsCreateJob)          \
    X(cupsStartDocument)      \
    X(cupsWriteRequestData)   \
    X(cupsFinishDocument)     \
    X(cupsCancelJob2)         \
    X(cupsDoRequest)          \
    X(ippNewRequest)          \
    X(ippAddString)           \
    X(ippAddStrings)          \
    X(ippFindAttribute)       \
    X(httpAssembleURIf)       \
    X(ippDelete)              \
    X(ippFirstAttribute)      \
    X(ippNextAttribute)       \
    X(ippGetGroupTag)         \
    X(ippGetName)             \
    X(ippGetString)           \
    X(ippGetInteger)          \
    X(ippGetCount)

struct CupsApi {
#define QVX_CUPS_MEMBER(name) decltype(&::name) name = nullptr;
    QVX_CUPS_FUNCTIONS(QVX_CUPS_MEMBER)
#undef QVX_CUPS_MEMBER
};

// The library's functions. The first call loads the library, once for the whole process and
// safely from any thread; when the library or one of its functions is missing, every call
// fails with the same text, which says so.
Result<const CupsApi*> LoadCups();

struct HttpCloser {
    const CupsApi* cups = nullptr;
    void operator()(http_t* h) const { cups->httpClose(h); }
};
using HttpConnection = std::unique_ptr<http_t, HttpCloser>;

// The end of a CUPS call's every wait. Installed on a connection, it cuts short any read or
// write still waiting when it passes, and remembers that it did.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    explicit Deadline(Clock::time_point at) : at_(at) {}

    Clock::time_point at() const { return at_; }
    bool Passed() const { return Clock::now() >= at_; }
    // True once a wait was cut short by the deadline.
    bool Expired() const { return expired_; }
    // Milliseconds left, at least 1 and at most `cap`.
    int RemainingMillis(int cap) const;
    // Makes every wait on the connection end by the deadline.
    void Install(const CupsApi& cups, http_t* http);

private:
    static int keepWaiting(http_t*, void* self);

    Clock::time_point at_;
    bool expired_ = false;
};

// Fails when the server does not answer, with a text that says so and names the server; a
// connection made under a deadline waits no longer than it, and every later wait on it too.
Result<HttpConnection> ConnectPrintService(const CupsApi& cups);
Result<HttpConnection> ConnectPrintService(const CupsApi& cups, Deadline& deadline);

// The printers of a CUPS-Get-Printers reply, each from its group of printer attributes:
// "printer-name", "printer-make-and-model" as the driver, "device-uri" as the port. Groups
// without a name are left out.
std::vector<Printer> PrintersFromReply(const CupsApi& cups, ipp_t* reply);

// How long a print may follow its job, once the server has it, until the job's data has all
// reached the printer; `bound` is the spooler bound of the submission (SpoolerBound).
Duration CupsFollowBound(Duration bound);

// The text of the calling thread's last CUPS error, or `fallback` when there is none.
std::string LastCupsError(const CupsApi& cups, const char* fallback);

}  // namespace qvx::printout::detail
