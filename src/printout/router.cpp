/*
 * Builds an ordered list of outputs once, then hands each payload to the first one that takes its
 * destination; a failure there goes back to the caller and no later output is tried.
 */
#include <vector>

#include "printout/detail/outputs.h"
#include "printout/printout.h"

namespace qvx::printout {

Result<std::shared_ptr<Router>> Router::NewRouter(const Options& options) {
    std::vector<std::unique_ptr<Output>> outputs;
    outputs.push_back(detail::NewNetworkOutput(
        options.Whitelist, options.PrintTimeout,
        {.always = options.CheckStatus, .named = options.NamedChecks, .board = options.Board}));
    if (!options.StubDir.empty()) {
        auto stub = detail::NewStubOutput(options.StubDir);
        if (!stub) return std::unexpected(stub.error());
        outputs.push_back(std::move(*stub));
    }
    // Must stay last: it takes every destination, so an output added after it would never be
    // reached.
    outputs.push_back(detail::NewSpoolerOutput(options.PrintTimeout));
    return std::make_shared<Router>(std::move(outputs));
}

Status Router::Print(const Destination& dest, std::span<const std::uint8_t> data) const {
    for (const auto& output : outputs_) {
        if (output->Takes(dest)) return output->Print(dest, data);
    }
    return Fail("no output takes this destination");
}

}  // namespace qvx::printout
