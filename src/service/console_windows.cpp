#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "service/console.h"

namespace qvx::service {
namespace {

// How long closing the window, logging off or shutting down waits for the orderly stop. The
// system ends the process about five seconds after such an event whatever the handler does.
constexpr auto kEndingWait = std::chrono::seconds(5);

// The console calls the handler on a thread of its own for each event.
std::mutex g_mu;
std::condition_variable g_cv;
RunContext* g_ctx = nullptr;  // guarded by g_mu
bool g_fired = false;         // guarded by g_mu
bool g_released = true;       // guarded by g_mu; the run is over once the subscription goes

BOOL WINAPI onConsoleEvent(DWORD type) {
    const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
    const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (!interrupt && !ending) return FALSE;
    std::unique_lock lock(g_mu);
    if (g_ctx != nullptr && !g_fired) {
        g_fired = true;
        g_ctx->Cancel();
    }
    // The process ends as soon as the handler returns from one of these: hold it until the
    // stop has finished the print in progress, or the system's allowance is spent.
    if (ending) g_cv.wait_for(lock, kEndingWait, [] { return g_released; });
    return TRUE;  // handled: later interrupts are absorbed
}

// With QuickEdit on (the default), one click in the window starts a selection and every write
// to the console blocks until it ends, the log's and so the worker's with it. Only this
// process's own console input is touched, and only when it is a console.
struct QuickEdit {
    HANDLE input = nullptr;
    DWORD saved = 0;

    void turnOff() {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
        if (SetConsoleMode(in, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE})) {
            input = in;
            saved = mode;
        }
    }

    // The console may be shared with the shell that started the agent: leave it as found.
    void restore() {
        if (input != nullptr) SetConsoleMode(input, saved | ENABLE_EXTENDED_FLAGS);
        input = nullptr;
    }
};

}  // namespace

struct ConsoleInterrupts::Impl {
    QuickEdit quickEdit;
};

ConsoleInterrupts::ConsoleInterrupts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ConsoleInterrupts>> ConsoleInterrupts::Subscribe(RunContext& ctx) {
    {
        std::lock_guard lock(g_mu);
        if (g_ctx != nullptr) return Fail("console interrupts: already subscribed");
        g_ctx = &ctx;
        g_fired = false;
        g_released = false;
    }
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
        std::lock_guard lock(g_mu);
        g_ctx = nullptr;
        g_released = true;
        return Fail(Error::FromCode("console interrupts", ec));
    }
    auto impl = std::make_unique<Impl>();
    impl->quickEdit.turnOff();
    return std::unique_ptr<ConsoleInterrupts>(new ConsoleInterrupts(std::move(impl)));
}

ConsoleInterrupts::~ConsoleInterrupts() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    // A handler call already under way finishes before the context pointer goes; one waiting
    // for the stop to end is let go.
    {
        std::lock_guard lock(g_mu);
        g_ctx = nullptr;
        g_released = true;
    }
    g_cv.notify_all();
    impl_->quickEdit.restore();
}

}  // namespace qvx::service
