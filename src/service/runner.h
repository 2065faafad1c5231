#pragma once
// The runner: starts the job pipeline, serves the HTTP API until a stop is
// requested or listening fails, then stops both in order.

#include <stop_token>

#include "common/error.h"
#include "config/config.h"

namespace qvx::service {

class Runner {
public:
    explicit Runner(config::Config cfg) : cfg_(std::move(cfg)) {}
    // Success after an orderly stop; "dispatcher: ...", "load queue: ..." or the listener's error.
    Status Run(std::stop_token stop);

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
