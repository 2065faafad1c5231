#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "service/console.h"

namespace qvx::service {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr char kInterrupt = 'i';
constexpr char kQuit = 'q';

// The self-pipe lives as long as the process: a handler already running on another thread may
// still write to it after a subscription has been released.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_writeFd{-1};
std::atomic<bool> g_subscribed{false};

extern "C" void onSignal(int) {
    int saved = errno;
    char c = kInterrupt;
    // A full pipe just drops the byte: one pending interrupt is as good as many.
    [[maybe_unused]] auto n = ::write(g_writeFd.load(std::memory_order_relaxed), &c, 1);
    errno = saved;
}

std::error_code lastError() { return {errno, std::generic_category()}; }

Status openPipeOnce() {
    static std::once_flag once;
    static std::error_code failure;
    std::call_once(once, [] {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            failure = lastError();
            return;
        }
        g_writeFd.store(g_pipe[1]);
    });
    if (failure) return Fail(Error::FromCode("console interrupts", failure));
    return {};
}

}  // namespace

struct ConsoleInterrupts::Impl {
    std::stop_source stop;
    struct sigaction previous[std::size(kSignals)] = {};
    std::thread watcher;

    void watch() {
        bool fired = false;
        for (;;) {
            pollfd pfd{g_pipe[0], POLLIN, 0};
            if (::poll(&pfd, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            char c = 0;
            while (::read(g_pipe[0], &c, 1) == 1) {
                if (c == kQuit) return;
                if (!fired) {
                    fired = true;
                    stop.request_stop();
                }
            }
        }
    }
};

ConsoleInterrupts::ConsoleInterrupts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ConsoleInterrupts>> ConsoleInterrupts::Subscribe(std::stop_source stop) {
    if (auto st = openPipeOnce(); !st) return std::unexpected(st.error());
    if (g_subscribed.exchange(true)) return Fail("console interrupts: already subscribed");

    // Bytes left by a handler that raced an earlier release are not interrupts for this one.
    char c = 0;
    while (::read(g_pipe[0], &c, 1) == 1) {
    }

    auto impl = std::make_unique<Impl>();
    impl->stop = std::move(stop);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (::sigaction(kSignals[i], &sa, &impl->previous[i]) != 0) {
            auto ec = lastError();
            for (std::size_t k = 0; k < i; ++k) ::sigaction(kSignals[k], &impl->previous[k], nullptr);
            g_subscribed.store(false);
            return Fail(Error::FromCode("console interrupts", ec));
        }
    }
    impl->watcher = std::thread([p = impl.get()] { p->watch(); });
    return std::unique_ptr<ConsoleInterrupts>(new ConsoleInterrupts(std::move(impl)));
}

ConsoleInterrupts::~ConsoleInterrupts() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
    // The quit byte must get through even if interrupts filled the pipe.
    char c = kQuit;
    for (;;) {
        if (::write(g_pipe[1], &c, 1) == 1) break;
        if (errno != EAGAIN && errno != EINTR) break;
        pollfd pfd{g_pipe[1], POLLOUT, 0};
        ::poll(&pfd, 1, 100);
    }
    if (impl_->watcher.joinable()) impl_->watcher.join();
    g_subscribed.store(false);
}

}  // namespace qvx::service
