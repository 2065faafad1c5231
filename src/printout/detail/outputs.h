#pragma once
// The outputs the router is built from, each in the file of its kind (tcp.cpp, stub.cpp,
// spooler.cpp).

#include <memory>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "printout/printout.h"

namespace qvx::printout::detail {

inline constexpr int kPrinterPort = 9100;

// Takes every destination with a target host. The host, trimmed, must be an IP address in
// one of `whitelist`'s networks ("targetHost %q is not a valid IP", "targetHost %s is not
// allowed by QVX_TCP_WHITELIST"); a rejected host is never dialled. Then PrintRawTCP to
// port 9100 within `timeout`.
// With `checks`, the status check before each ticket (detail/tcp.h) and the status board's
// guard around each print.
struct StatusChecks {
    bool always = false;
    std::vector<NamedStatus> named;
    std::shared_ptr<StatusBoard> board;
};
std::unique_ptr<Output> NewNetworkOutput(std::vector<IPNetwork> whitelist, Duration timeout,
                                         StatusChecks checks = {});

// Takes every destination: the job's bytes, their dump and their picture as files in `dir`,
// named by the time and the printer name. Creates `dir` (0755) with its missing parents, or
// fails with "cannot create stub dir %q: %w".
Result<std::unique_ptr<Output>> NewStubOutput(const std::string& dir);

// Takes every destination: PrintRaw to the printer name, bounded by SpoolerBound(timeout).
std::unique_ptr<Output> NewSpoolerOutput(Duration timeout);

}  // namespace qvx::printout::detail
