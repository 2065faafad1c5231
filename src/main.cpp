// The agent's entry point: load the configuration, pick service or console mode, run until
// told to stop. Exit status 0 after an orderly stop, 1 after a fatal error.

#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <utility>

#include "common/log.h"
#include "config/config.h"
#include "httpapi/httpapi.h"
#include "service/service.h"
#include "winsvc/winsvc.h"

namespace {

constexpr const char* kServiceName = "QuorvexPrintingService";

// Ends the process at once, without running static destructors under tasks that may still
// use shared state.
[[noreturn]] void endAtOnce(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

int runConsole(qvx::service::Runner& runner) {
    std::stop_source stop;
    auto interrupts = qvx::service::ConsoleInterrupts::Subscribe(stop);
    if (!interrupts) {
        qvx::Logf("service stopped with error: {}", interrupts.error().message());
        return EXIT_FAILURE;
    }
    if (auto st = runner.Run(stop.get_token()); !st) {
        qvx::Logf("service stopped with error: {}", st.error().message());
        return EXIT_FAILURE;
    }
    interrupts->reset();
    return EXIT_SUCCESS;
}

}  // namespace

int main() {
    qvx::httpapi::RaiseOpenFileLimit();
    auto cfg = qvx::config::Load();

    auto isService = qvx::winsvc::IsWindowsService();
    if (!isService) {
        qvx::Logf("cannot detect windows service mode: {}", isService.error().message());
        return EXIT_FAILURE;
    }
    // A service has no standard error: without a file its log lines would be lost.
    if (*isService && cfg.LogFile.empty()) cfg.LogFile = qvx::config::DefaultServiceLogFile();
    if (!cfg.LogFile.empty()) qvx::OpenLogFile(cfg.LogFile);
    auto runner = qvx::service::NewRunner(std::move(cfg));

    if (*isService) {
        // The service handler logs why a run ended by itself; the log file keeps that line.
        // A restart (after a settings change, or the installer's) may find the port still held
        // by connections of the previous run; the service keeps starting until it is free.
        auto st = qvx::winsvc::RunService(kServiceName, [&runner](std::stop_token stop, qvx::winsvc::StartedFunc started) {
            return runner.Run(std::move(stop), {.listening = std::move(started), .bindRetry = std::chrono::minutes(4)});
        });
        // The service handler stops waiting for Run after its own limit, so Run may still be
        // stopping on its task.
        if (!st) {
            qvx::Logf("service stopped with error: {}", st.error().message());
            endAtOnce(EXIT_FAILURE);
        }
        endAtOnce(EXIT_SUCCESS);
    }
    int status = runConsole(runner);
    // Requests that the stop left running past the drain limit still use shared state.
    if (runner.LeftRequestsRunning()) endAtOnce(status);
    return status;
}
