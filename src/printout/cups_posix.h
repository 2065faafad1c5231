#pragma once
// The CUPS client library and a connection to the server that the process environment names
// (CUPS_SERVER, client.conf, else the local default).
//
// The library is loaded on first use, not linked: it brings some thirty shared libraries
// (TLS, Kerberos, service discovery) whose loading would slow every start and stay resident
// for users who only print to network printers or files. The headers still give the types
// and the prototypes.

#include <cups/cups.h>

#include <memory>
#include <string>

#include "common/error.h"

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
    X(cupsLastError)          \
    X(cupsLastErrorString)    \
    X(cupsGetNamedDest)       \
    X(cupsFreeDests)          \
    X(cupsCreateJob)          \
    X(cupsStartDocument)      \
    X(cupsWriteRequestData)   \
    X(cupsFinishDocument)     \
    X(cupsCancelJob2)         \
    X(cupsDoRequest)          \
    X(ippNewRequest)          \
    X(ippAddStrings)          \
    X(ippDelete)              \
    X(ippFirstAttribute)      \
    X(ippNextAttribute)       \
    X(ippGetGroupTag)         \
    X(ippGetName)             \
    X(ippGetString)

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

// Fails when the server does not answer, with a text that says so and names the server.
Result<HttpConnection> ConnectPrintService(const CupsApi& cups);

// The text of the calling thread's last CUPS error, or `fallback` when there is none.
std::string LastCupsError(const CupsApi& cups, const char* fallback);

}  // namespace qvx::printout::detail
