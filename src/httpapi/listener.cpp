// The HTTP/1.1 listener: the accept loop and the Listener's lifecycle. Each I/O thread runs
// its own io_context; sessions (session.cpp) serve the connections; the few handlers' steps
// that may block run on a small fixed work pool.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "httpapi/httpapi.h"
#include "httpapi/detail/server.h"
#include "httpapi/detail/session.h"
#include "platform/net.h"
#include "platform/system.h"

namespace qvx::httpapi {

namespace {

using namespace detail;

constexpr std::size_t kPoolThreads = 4;
// Previews draw on threads of their own, so that /print and /jobs never queue behind them.
constexpr std::size_t kRenderThreads = 2;
// Where the platform sets no descriptor limit (Windows), connections are capped all the same.
constexpr std::size_t kConnectionCapWithoutLimit = 16384;
// After the drain's limit, the callers still waiting are answered with their job as it
// stands; this long is given to writing those answers.
constexpr auto kLastAnswersLimit = std::chrono::seconds(1);
// Descriptors kept back from connections, so that snapshot writes, stub files, printer
// connections and the printer listing never fail for want of one.
constexpr std::size_t kReservedDescriptors = 64;
// How long accepting pauses when the process or the system is out of descriptors, or the
// connection cap is reached.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

bool temporaryAcceptError(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::interrupted;
}

void endAccept(const std::shared_ptr<Shared>& sh, std::optional<Error> err) {
    std::lock_guard lock(sh->mu);
    sh->acceptEnded = true;
    sh->acceptorOpen = false;
    if (!sh->shuttingDown) sh->acceptError = std::move(err);
    sh->cv.notify_all();
}

void doAccept(const std::shared_ptr<Shared>& sh);

void acceptLater(const std::shared_ptr<Shared>& sh) {
    auto timer = std::make_shared<asio::steady_timer>(*sh->iocs[0], kAcceptPause);
    timer->async_wait([sh, timer](error_code) {
        if (!sh->acceptor->is_open()) return endAccept(sh, std::nullopt);
        doAccept(sh);
    });
}

// At the connection cap the oldest idle keep-alive connections make room, as many as are
// over the cap and not already leaving: it costs their clients a reconnect, where refusing
// would cost a new client its request.
void evictIdle(const std::shared_ptr<Shared>& sh) {
    std::size_t open = sh->open.load(), leaving = sh->evicting.load();
    if (open + 1 <= sh->maxOpen + leaving) return;
    std::size_t want = open + 1 - sh->maxOpen - leaving;
    // Every reference taken is dropped after the lock: dropping the last one locks it.
    std::vector<std::shared_ptr<Session>> seen, victims;
    {
        std::lock_guard lock(sh->mu);
        for (auto& [id, weak] : sh->conns) {
            if (victims.size() >= want) break;
            auto s = weak.lock();
            if (!s) continue;
            if (s->idle() && s->MarkEvicting()) {
                sh->evicting.fetch_add(1);
                victims.push_back(std::move(s));
            } else {
                seen.push_back(std::move(s));
            }
        }
    }
    seen.clear();
    for (auto& victim : victims) {
        auto& ioc = victim->ioc();
        asio::post(ioc, [victim] { victim->CloseIfIdle(); });
    }
}

void doAccept(const std::shared_ptr<Shared>& sh) {
    if (sh->maxOpen != 0 && sh->open.load() >= sh->maxOpen) {
        // The next connection to close resumes accepting; the timer covers a cap reached with
        // no idle connection to evict.
        sh->acceptPaused.store(true);
        evictIdle(sh);
        if (sh->open.load() < sh->maxOpen) sh->ResumeAccept();  // one closed meanwhile
        auto timer = std::make_shared<asio::steady_timer>(*sh->iocs[0], kAcceptPause);
        timer->async_wait([sh, timer](error_code) { sh->ResumeAccept(); });
        return;
    }
    auto& ioc = *sh->iocs[sh->nextIoc++ % sh->iocs.size()];
    sh->acceptor->async_accept(ioc, [sh, &ioc](error_code ec, tcp::socket sock) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !sh->acceptor->is_open()) return endAccept(sh, std::nullopt);
            if (!temporaryAcceptError(ec)) return endAccept(sh, Error::FromCode("accept", ec));
            // Out of descriptors or a connection that died in the backlog: pause, rather than
            // spin on an accept that keeps failing.
            return acceptLater(sh);
        }
        std::shared_ptr<Session> conn;
        {
            std::lock_guard lock(sh->mu);
            if (!sh->shuttingDown) {
                std::uint64_t id = ++sh->nextConnID;
                conn = std::make_shared<Session>(sh, ioc, std::move(sock), id);
                sh->conns.emplace(id, conn);
            }
        }
        if (conn) asio::post(ioc, [conn] { conn->Start(); });
        doAccept(sh);
    });
}

}  // namespace

void Shared::ResumeAccept() {
    if (!acceptPaused.exchange(false)) return;
    auto self = shared_from_this();
    if (!Post(*iocs[0], [self] {
            if (!self->acceptor->is_open()) return endAccept(self, std::nullopt);
            doAccept(self);
        }))
        return;
}

namespace {

bool isLoopbackAddress(const asio::ip::address& a) {
    if (a.is_loopback()) return true;
    return a.is_v6() && a.to_v6().is_v4_mapped() && a.to_v6().to_bytes()[12] == 127;
}

// "host:port" with an IPv6 host in brackets; an empty host listens on every address.
Result<tcp::endpoint> resolve(const std::string& address, asio::io_context& ioc) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Fail(fmt::format("address {}: missing port in address", address));
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(port) > 65535)
        return Fail(fmt::format("address {}: invalid port", address));
    auto portNum = static_cast<unsigned short>(std::stoi(port));
    if (host.empty()) return tcp::endpoint(tcp::v4(), portNum);
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) return tcp::endpoint(ip, portNum);
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Fail(Error::FromCode(fmt::format("lookup {}", host), ec));
    // Prefer an IPv4 address, as a name like "localhost" usually means 127.0.0.1.
    for (const auto& entry : results)
        if (entry.endpoint().address().is_v4()) return entry.endpoint();
    return results.begin()->endpoint();
}

}  // namespace

void RaiseOpenFileLimit() { platform::RaiseOpenFileLimit(); }

const Error& ServerClosed() {
    static const Error closed("http: Server closed");
    return closed;
}

struct Listener::Impl {
    std::shared_ptr<Shared> sh;
};

Listener::Listener(std::shared_ptr<Server> server) : Listener(std::move(server), Options{}) {}

Listener::Listener(std::shared_ptr<Server> server, Options opts) : impl_(std::make_unique<Impl>()) {
    auto sh = std::make_shared<Shared>(kPoolThreads, kRenderThreads);
    sh->opts = std::move(opts);
    sh->handler = server->Handler();
    sh->server = std::move(server);
    std::size_t n = sh->opts.ioThreads;
    // Two are plenty for what runs on them (parsing, routing, writing), and each extra one that
    // is mostly asleep makes every request cost its client a cross-processor wake-up: with four,
    // a single busy client got 0.9x the rate it gets from two.
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 2);
    for (std::size_t i = 0; i < n; ++i) {
        sh->iocs.push_back(std::make_unique<asio::io_context>(1));
        sh->guards.push_back(asio::make_work_guard(*sh->iocs.back()));
    }
    impl_->sh = std::move(sh);
}

Listener::~Listener() {
    auto sh = impl_->sh;
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(sh->mu);
        sh->shuttingDown = true;
        sh->shutdownFlag = true;
        sh->ioAlive = false;
        for (auto& [id, weak] : sh->conns)
            if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    if (!sh->threads.empty()) {
        asio::post(*sh->iocs[0], [sh] {
            error_code ec;
            if (sh->acceptor) sh->acceptor->close(ec);
        });
        for (auto& c : live) asio::post(c->ioc(), [c] { c->ForceClose(); });
    }
    live.clear();
    sh->guards.clear();
    for (auto& t : sh->threads) t.join();
    sh->threads.clear();
    // What handlers still had queued runs to its end (each step is short); the store they
    // use outlives the listener.
    sh->pool.Stop();
    // Renders still queued are dropped: their connections are closed already.
    sh->render.Stop(true);
    sh->budget.Clear();
    sh->answers.Clear();
}

Status Listener::ListenAndServe(const std::string& address) {
    auto sh = impl_->sh;
    {
        std::lock_guard lock(sh->mu);
        if (sh->shuttingDown) return Fail(ServerClosed());
        if (sh->listening) return Fail("http: listener already serving");
        sh->listening = true;
    }
    auto listenError = [&](const char* op, const error_code& ec) {
        return Fail(Error::FromCode(fmt::format("listen tcp {}: {}", address, op), ec));
    };
    auto endpoint = resolve(address, *sh->iocs[0]);
    if (!endpoint) return Fail(Error::Wrap(fmt::format("listen tcp {}", address), endpoint.error()));

    tcp::acceptor acceptor(*sh->iocs[0]);
    error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (ec) return listenError("socket", ec);
    platform::SetListenOptions(acceptor, ec);
    acceptor.bind(*endpoint, ec);
    if (ec) return listenError("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError("listen", ec);
    std::uint16_t port = acceptor.local_endpoint(ec).port();
    sh->loopbackListener = isLoopbackAddress(endpoint->address());
    std::size_t limit = platform::OpenFileLimit();
    if (limit == 0) limit = kConnectionCapWithoutLimit + kReservedDescriptors;
    sh->maxOpen = limit > 2 * kReservedDescriptors ? limit - kReservedDescriptors : limit / 2;

    {
        std::lock_guard lock(sh->mu);
        if (sh->shuttingDown) return Fail(ServerClosed());  // closed before it served anything
        sh->acceptor.emplace(std::move(acceptor));
        sh->acceptorOpen = true;
        if (sh->threads.empty())
            for (auto& ioc : sh->iocs)
                sh->threads.emplace_back([io = ioc.get(), name = fmt::format("qvx-io-{}", sh->threads.size() + 1)] {
                    platform::NameThread(name);
                    io->run();
                });
        asio::post(*sh->iocs[0], [sh] { doAccept(sh); });
    }
    if (sh->opts.onListen) sh->opts.onListen(port);

    std::unique_lock lock(sh->mu);
    sh->cv.wait(lock, [&] { return sh->acceptEnded; });
    if (sh->acceptError) return Fail(*sh->acceptError);
    return Fail(ServerClosed());
}

void Listener::Shutdown(Duration limit) {
    auto sh = impl_->sh;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard lock(sh->mu);
        sh->shuttingDown = true;
        sh->shutdownFlag = true;
        if (sh->acceptorOpen)
            asio::post(*sh->iocs[0], [sh] {
                error_code ec;
                sh->acceptor->close(ec);
            });
        for (auto& [id, weak] : sh->conns)
            if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) asio::post(c->ioc(), [c] { c->CloseIfIdle(); });
    live.clear();  // outside the lock: dropping the last reference locks it
    std::unique_lock lock(sh->mu);
    if (sh->cv.wait_until(lock, deadline, [&] { return sh->active.load() == 0; })) return;
    // The drain is over: callers still waiting for their job are answered with it as it
    // stands, rather than cut off when the connections close.
    for (auto& [id, weak] : sh->conns)
        if (auto c = weak.lock()) live.push_back(std::move(c));
    lock.unlock();
    for (auto& c : live) asio::post(c->ioc(), [c] { c->EndWait(); });
    live.clear();
    lock.lock();
    sh->cv.wait_for(lock, kLastAnswersLimit, [&] { return sh->active.load() == 0; });
}

}  // namespace qvx::httpapi
