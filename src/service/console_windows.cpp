#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/system.h"
#include "service/service.h"

namespace qvx::service {
namespace {

// How long closing the window, logging off or shutting down waits for the orderly stop. The
// system ends the process about five seconds after such an event whatever the handler does.
constexpr auto kEndingWait = std::chrono::seconds(5);

// The console calls the handler on a thread of its own for each event.
std::mutex g_mu;
std::condition_variable g_cv;
std::stop_source g_stop{std::nostopstate};  // guarded by g_mu
bool g_fired = false;         // guarded by g_mu
bool g_released = true;       // guarded by g_mu; the run is over once the subscription goes

// Starts the orderly stop once; with `hold`, keeps the calling thread until the stop has
// finished the print in progress or the system's allowance is spent, since the process ends
// as soon as the caller returns.
void startStop(bool hold) {
    std::unique_lock lock(g_mu);
    if (g_stop.stop_possible() && !g_fired) {
        g_fired = true;
        g_stop.request_stop();
    }
    if (hold) g_cv.wait_for(lock, kEndingWait, [] { return g_released; });
}

BOOL WINAPI onConsoleEvent(DWORD type) {
    const bool interrupt = type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
    const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (!interrupt && !ending) return FALSE;
    startStop(ending);
    return TRUE;  // handled: later interrupts are absorbed
}

LRESULT CALLBACK sessionWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (wp) startStop(true);
        return 0;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// A process that has user32 loaded (the image decoders' COM brings it) no longer gets the
// logoff and shutdown console events; the session's end reaches it only as a message to a
// top-level window. This hidden one is there for that alone. Without it (no window station)
// the console events are all there is.
struct SessionWindow {
    HWND hwnd = nullptr;
    std::thread loop;

    void open() {
        std::promise<HWND> created;
        auto ready = created.get_future();
        loop = std::thread([created = std::move(created)]() mutable {
            platform::NameThread("qvx-session");
            HINSTANCE self = GetModuleHandleW(nullptr);
            WNDCLASSW wc{};
            wc.lpfnWndProc = sessionWindowProc;
            wc.hInstance = self;
            wc.lpszClassName = L"QuorvexPrintingServiceSession";
            RegisterClassW(&wc);  // already registered by an earlier subscription: fine
            HWND h = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, self,
                                     nullptr);
            created.set_value(h);
            if (h == nullptr) return;
            MSG m;
            while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
        });
        hwnd = ready.get();
        if (hwnd == nullptr) loop.join();
    }

    void close() {
        if (hwnd != nullptr) PostMessageW(hwnd, WM_CLOSE, 0, 0);
        if (loop.joinable()) loop.join();
        hwnd = nullptr;
    }
};

// With QuickEdit on (the default), one click in the window starts a selection and every write
// to the console blocks until it ends, the log's and so the worker's with it. The console's
// own input is opened by name, so that this works also when standard input is redirected;
// only a process with a console has one.
struct QuickEdit {
    HANDLE input = nullptr;
    DWORD saved = 0;

    void turnOff() {
        HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        if (in == INVALID_HANDLE_VALUE) return;
        DWORD mode = 0;
        if (GetConsoleMode(in, &mode) &&
            SetConsoleMode(in, (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE})) {
            input = in;
            saved = mode;
            return;
        }
        CloseHandle(in);
    }

    // The console may be shared with the shell that started the agent: leave it as found.
    void restore() {
        if (input == nullptr) return;
        SetConsoleMode(input, saved | ENABLE_EXTENDED_FLAGS);
        CloseHandle(input);
        input = nullptr;
    }
};

}  // namespace

struct ConsoleInterrupts::Impl {
    QuickEdit quickEdit;
    SessionWindow session;
};

ConsoleInterrupts::ConsoleInterrupts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ConsoleInterrupts>> ConsoleInterrupts::Subscribe(std::stop_source stop) {
    {
        std::lock_guard lock(g_mu);
        if (g_stop.stop_possible()) return Fail("console interrupts: already subscribed");
        g_stop = std::move(stop);
        g_fired = false;
        g_released = false;
    }
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
        std::error_code ec(static_cast<int>(GetLastError()), std::system_category());
        std::lock_guard lock(g_mu);
        g_stop = std::stop_source(std::nostopstate);
        g_released = true;
        return Fail(Error::FromCode("console interrupts", ec));
    }
    auto impl = std::make_unique<Impl>();
    impl->quickEdit.turnOff();
    impl->session.open();
    return std::unique_ptr<ConsoleInterrupts>(new ConsoleInterrupts(std::move(impl)));
}

ConsoleInterrupts::~ConsoleInterrupts() {
    // The run is over: a handler call waiting for it (the window being closed) is let go
    // first, so that it does not hold the system's allowance while the handler is removed.
    // One that starts meanwhile finds no stop source and returns at once.
    {
        std::lock_guard lock(g_mu);
        g_stop = std::stop_source(std::nostopstate);
        g_released = true;
    }
    g_cv.notify_all();
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    impl_->session.close();
    impl_->quickEdit.restore();
}

}  // namespace qvx::service
