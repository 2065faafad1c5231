// The agent's entry point: load the configuration, pick service or console mode, run until
// told to stop. Exit status 0 after an orderly stop, 1 after a fatal error.

#include <cstdlib>

#include "common/context.h"
#include "common/log.h"
#include "config/config.h"
#include "service/console.h"
#include "service/runner.h"
#include "winsvc/winsvc.h"

namespace {

constexpr const char* kServiceName = "QuorvexPrintingService";

int runConsole(qvx::service::Runner& runner) {
    qvx::RunContext ctx;
    auto interrupts = qvx::service::ConsoleInterrupts::Subscribe(ctx);
    if (!interrupts) {
        qvx::Logf("service stopped with error: {}", interrupts.error().message());
        return EXIT_FAILURE;
    }
    if (auto st = runner.Run(ctx); !st) {
        qvx::Logf("service stopped with error: {}", st.error().message());
        return EXIT_FAILURE;
    }
    interrupts->reset();
    return EXIT_SUCCESS;
}

}  // namespace

int main() {
    auto runner = qvx::service::NewRunner(qvx::config::Load());

    auto isService = qvx::winsvc::IsWindowsService();
    if (!isService) {
        qvx::Logf("cannot detect windows service mode: {}", isService.error().message());
        return EXIT_FAILURE;
    }
    if (*isService) {
        auto st = qvx::winsvc::RunService(kServiceName, [&runner](qvx::RunContext& ctx) { return runner.Run(ctx); });
        if (!st) {
            qvx::Logf("service stopped with error: {}", st.error().message());
            return EXIT_FAILURE;
        }
        return EXIT_SUCCESS;
    }
    return runConsole(runner);
}
