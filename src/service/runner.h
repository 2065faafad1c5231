#pragma once
// The runner: starts the job pipeline, serves the HTTP API until the run context is
// cancelled or listening fails, then stops both in order.

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"

namespace qvx::service {

class Runner {
public:
    explicit Runner(config::Config cfg) : cfg_(std::move(cfg)) {}
    // Success after an orderly stop; "dispatcher: ...", "load queue: ..." or the listener's error.
    Status Run(RunContext& ctx);

private:
    config::Config cfg_;
};

inline Runner NewRunner(config::Config cfg) { return Runner(std::move(cfg)); }

}  // namespace qvx::service
