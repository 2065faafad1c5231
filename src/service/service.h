#pragma once
// The agent's top: the runner, which starts the job pipeline, serves the HTTP API until a
// stop is requested or listening fails, then stops both in order; and the console's
// interrupts, which request that stop in console mode.

#include <memory>
#include <stop_token>

#include "common/error.h"
#include "config/config.h"
#include "httpapi/httpapi.h"
#include "printout/printout.h"

namespace qvx::service {

// The runner. Built from the whole configuration: it hands each part the settings it uses.
class Runner {
public:
    explicit Runner(config::Config cfg) : cfg_(std::move(cfg)) {}
    // Success after an orderly stop; "printers file: ...", "dispatcher: ...", "load queue: ..."
    // or the listener's error.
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

// The printer outputs' settings. Fails on a whitelist entry that is not a network in CIDR
// notation: "invalid QVX_TCP_WHITELIST entry %q: %w".
Result<printout::Options> OutputOptions(const config::Config& cfg);

// The HTTP API's settings out of the agent's configuration and the named printers.
httpapi::ServerOptions ServerOptionsFor(const config::Config& cfg, std::vector<config::PrinterProfile> printers = {});

// The named printers of QVX_PRINTERS_FILE (none when it is not set), checked: a file that is
// missing or does not read, or a profile whose address or code page is unusable, is an error.
Result<std::vector<config::PrinterProfile>> LoadPrinters(const config::Config& cfg);

// Console interrupts in console mode: Ctrl+C and Ctrl+Break on Windows, SIGINT and SIGTERM
// on POSIX systems (SIGTERM is how a service manager asks a process to stop). The first
// interrupt requests the stop; later ones are absorbed so they cannot cut the orderly
// stop short. Before subscribing, and after release, the platform's default applies. On POSIX
// systems the subscribing thread, and the threads it starts while subscribed, block the two
// signals: the subscription's own thread takes them.
//
// On Windows, closing the console window, logging off and shutting down start the same stop,
// and the process is held for up to the few seconds the system allows until the subscription
// is released, which the caller does once the run has ended. The subscription also turns
// QuickEdit off in the process's own console while it lasts.
class ConsoleInterrupts {
public:
    // One subscription at a time per process; the first interrupt requests a stop on `stop`.
    static Result<std::unique_ptr<ConsoleInterrupts>> Subscribe(std::stop_source stop);

    // Releases the subscription.
    ~ConsoleInterrupts();
    ConsoleInterrupts(const ConsoleInterrupts&) = delete;
    ConsoleInterrupts& operator=(const ConsoleInterrupts&) = delete;

    struct Impl;

private:
    explicit ConsoleInterrupts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvx::service
