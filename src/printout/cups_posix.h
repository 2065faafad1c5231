#pragma once
// A connection to the CUPS server that the process environment names (CUPS_SERVER,
// client.conf, else the local default).

#include <cups/cups.h>

#include <memory>

#include "common/error.h"

namespace qvx::printout::detail {

struct HttpCloser {
    void operator()(http_t* h) const { httpClose(h); }
};
using HttpConnection = std::unique_ptr<http_t, HttpCloser>;

// Fails when the server does not answer, with a text that says so and names the server.
Result<HttpConnection> ConnectPrintService();

// The text of the calling thread's last CUPS error, or `fallback` when there is none.
std::string LastCupsError(const char* fallback);

}  // namespace qvx::printout::detail
