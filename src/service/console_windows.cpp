#include <windows.h>

#include <mutex>

#include "service/console.h"

namespace qvx::service {
namespace {

// The console calls the handler on a thread of its own for each event.
std::mutex g_mu;
RunContext* g_ctx = nullptr;  // guarded by g_mu
bool g_fired = false;         // guarded by g_mu

BOOL WINAPI onConsoleEvent(DWORD type) {
    // Closing the window, logging off and shutting down keep the system's default.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    std::lock_guard lock(g_mu);
    if (g_ctx != nullptr && !g_fired) {
        g_fired = true;
        g_ctx->Cancel();
    }
    return TRUE;  // handled: later interrupts are absorbed
}

}  // namespace

struct ConsoleInterrupts::Impl {};

ConsoleInterrupts::ConsoleInterrupts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ConsoleInterrupts>> ConsoleInterrupts::Subscribe(RunContext& ctx) {
    {
        std::lock_guard lock(g_mu);
        if (g_ctx != nullptr) return Fail("console interrupts: already subscribed");
        g_ctx = &ctx;
        g_fired = false;
    }
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
        std::lock_guard lock(g_mu);
        g_ctx = nullptr;
        return Fail(Error::FromCode("console interrupts", ec));
    }
    return std::unique_ptr<ConsoleInterrupts>(new ConsoleInterrupts(std::make_unique<Impl>()));
}

ConsoleInterrupts::~ConsoleInterrupts() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    // A handler call already under way finishes before the context pointer goes.
    std::lock_guard lock(g_mu);
    g_ctx = nullptr;
}

}  // namespace qvx::service
