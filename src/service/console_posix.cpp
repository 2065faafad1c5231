#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/system.h"
#include "service/service.h"

namespace qvx::service {
namespace {

std::atomic<bool> g_subscribed{false};

sigset_t consoleSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

// The signals are taken by the subscription's own thread alone: the subscribing thread blocks
// them, and so do the threads it starts afterwards (the runner's), which inherit its mask. A
// handler that ran on any thread would break the blocking calls there with EINTR, and the
// set's handler is installed without SA_RESTART.
struct ConsoleInterrupts::Impl {
    std::stop_source stop;
    boost::asio::io_context io;
    boost::asio::signal_set signals{io};
    std::thread watcher;
    sigset_t savedMask{};
    bool fired = false;  // only touched on the watcher

    // Every signal is awaited again after it arrives, so later ones are absorbed instead of
    // taking the default action.
    void arm() {
        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;  // cancelled by the release
            if (!fired) {
                fired = true;
                stop.request_stop();
            }
            arm();
        });
    }
};

ConsoleInterrupts::ConsoleInterrupts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ConsoleInterrupts>> ConsoleInterrupts::Subscribe(std::stop_source stop) {
    if (g_subscribed.exchange(true)) return Fail("console interrupts: already subscribed");

    auto impl = std::make_unique<Impl>();
    impl->stop = std::move(stop);
    boost::system::error_code ec;
    impl->signals.add(SIGINT, ec);
    if (!ec) impl->signals.add(SIGTERM, ec);
    if (ec) {
        boost::system::error_code ignored;
        impl->signals.clear(ignored);
        g_subscribed.store(false);
        return Fail(Error::FromCode("console interrupts", std::error_code(ec)));
    }
    impl->arm();
    // Started before the mask below, so this thread alone keeps the signals unblocked.
    impl->watcher = std::thread([p = impl.get()] {
        platform::NameThread("qvx-signals");
        p->io.run();
    });
    const sigset_t set = consoleSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &impl->savedMask);
    return std::unique_ptr<ConsoleInterrupts>(new ConsoleInterrupts(std::move(impl)));
}

ConsoleInterrupts::~ConsoleInterrupts() {
    impl_->io.stop();
    if (impl_->watcher.joinable()) impl_->watcher.join();
    // Removing the last registration puts the default action back; a signal still pending
    // on the blocked mask then takes it once the mask is restored.
    boost::system::error_code ignored;
    impl_->signals.clear(ignored);
    ::pthread_sigmask(SIG_SETMASK, &impl_->savedMask, nullptr);
    g_subscribed.store(false);
}

}  // namespace qvx::service
