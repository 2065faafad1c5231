#pragma once
// The runner: starts the job pipeline, serves the HTTP API until the run context is
// cancelled or listening fails, then stops both in order.

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "printout/printout.h"

namespace qvx::service {

// The printer outputs' settings. Fails on a whitelist entry that is not a network in CIDR
// notation: "invalid QVX_TCP_WHITELIST entry %q: %w".
Result<printout::Options> OutputOptions(const config::Config& cfg);

class Runner {
public:
    explicit Runner(config::Config cfg) : cfg_(std::move(cfg)) {}
    // Success after an orderly stop; "dispatcher: ...", "load queue: ..." or the listener's error.
    Status Run(RunContext& ctx);

    // True when Run's stop left requests running past the drain limit. They still use the
    // job store and the process's shared state, so the process should end at once rather
    // than tear that state down under them.
    bool LeftRequestsRunning() const { return leftRequestsRunning_; }

private:
    config::Config cfg_;
    bool leftRequestsRunning_ = false;
};

inline Runner NewRunner(config::Config cfg) { return Runner(std::move(cfg)); }

}  // namespace qvx::service
