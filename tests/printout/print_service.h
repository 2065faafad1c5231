#pragma once
// A private CUPS server for tests: its own configuration, spool, cache, logs and local socket
// under a temporary directory, reached through CUPS_SERVER, which this object sets for the
// process. The system's own print service is never touched. Stopped when the object goes.

#include <sys/types.h>

#include <string>

#include "support/test_support.h"

namespace qvx::testing {

class PrivatePrintService {
public:
    PrivatePrintService();
    ~PrivatePrintService();
    PrivatePrintService(const PrivatePrintService&) = delete;
    PrivatePrintService& operator=(const PrivatePrintService&) = delete;

    // Empty when the server is up; else why it is not.
    const std::string& startError() const { return startError_; }
    const std::string& socketPath() const { return socket_; }

    // A raw queue (no model, no filters) printing to `deviceURI`; empty on success, else the
    // tool's output.
    std::string AddRawQueue(const std::string& name, const std::string& deviceURI);

    // Stops the server (for tests of a print service that has gone away).
    void Stop();

    // The server's error log, for failure messages.
    std::string ErrorLog() const;

private:
    TempDir dir_;
    std::string socket_;
    std::string startError_;
    pid_t pid_ = -1;
};

// Runs a program with arguments and the current environment, waiting at most `limitSeconds`;
// its exit status (or -1) and combined output.
struct ProgramResult {
    int status = -1;
    std::string output;
};
ProgramResult RunProgram(const std::vector<std::string>& argv, int limitSeconds = 30);

}  // namespace qvx::testing
