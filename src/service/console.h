#pragma once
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

#include <memory>
#include <stop_token>

#include "common/error.h"

namespace qvx::service {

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
