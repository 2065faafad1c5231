#pragma once
// Inside the listener: what the accept loop, the connections and the work pool share, and
// the connection (Session) that serves one client's requests in turn.

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "httpapi/httpapi.h"
#include "httpapi/detail/server.h"
#include "httpapi/detail/work_pool.h"

namespace qvx::httpapi::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class Session;

// Bytes of request bodies held in memory at once, across all connections. A connection that
// would go past it stops reading and waits its turn; it fails nothing.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t total) : free_(total) {}
    // Takes `n` bytes now, or queues `s` to be given them later (Session::budgetGranted).
    bool TakeOrQueue(const std::shared_ptr<Session>& s, std::size_t n);
    void Give(std::size_t n);
    // Drops every queued session (at teardown, where none will be served).
    void Clear();

private:
    std::mutex mu_;
    std::size_t free_;                                                  // guarded by mu_
    std::deque<std::pair<std::shared_ptr<Session>, std::size_t>> queue_;  // guarded by mu_
};

// Everything the I/O threads, the sessions and the pool share. Sessions hold it, so it
// outlives the Listener while a handler still runs.
struct Shared {
    explicit Shared(std::size_t poolThreads) : pool(poolThreads) {}

    Listener::Options opts;
    std::shared_ptr<Server> server;
    HandlerFunc handler;

    std::vector<std::unique_ptr<asio::io_context>> iocs;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::optional<tcp::acceptor> acceptor;  // after iocs: closed before them
    std::size_t nextIoc = 0;                // accept handler only
    WorkPool pool;
    BodyBudget budget{256u << 20};

    std::atomic<bool> shutdownFlag{false};  // read on I/O threads without the lock
    std::atomic<std::size_t> active{0};     // sessions with a request (or a first one) in progress
    std::atomic<std::size_t> open{0};       // sessions alive, each holding one descriptor
    std::size_t maxOpen = 0;                // 0: no cap; set before the first accept
    bool loopbackListener = false;          // set before the first accept

    std::mutex mu;
    std::condition_variable cv;
    bool shuttingDown = false;  // guarded by mu
    bool ioAlive = true;        // guarded by mu: posts after the I/O threads stopped are dropped
    bool listening = false;     // guarded by mu
    bool acceptorOpen = false;  // guarded by mu
    bool acceptEnded = false;   // guarded by mu
    std::optional<Error> acceptError;
    std::uint64_t nextConnID = 0;
    std::map<std::uint64_t, std::weak_ptr<Session>> conns;  // guarded by mu; oldest first

    // Posts to an I/O thread unless they are gone; false when dropped.
    template <class F>
    bool Post(asio::io_context& ioc, F&& f) {
        std::unique_lock lock(mu);
        if (!ioAlive) return false;
        asio::post(ioc, std::forward<F>(f));
        return true;
    }

    void activeDone() {
        if (active.fetch_sub(1) == 1 && shutdownFlag.load()) {
            std::lock_guard lock(mu);
            cv.notify_all();
        }
    }
};

// One client connection: reads requests one after another, runs the handler chain, and
// writes the answers, on its I/O thread. A handler that answers later (Exchange) leaves the
// session holding its socket and a timer, and no thread.
class Session final : public Exchange, public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Shared> sh, asio::io_context& ioc, tcp::socket sock, std::uint64_t id);
    ~Session() override;

    asio::io_context& ioc() { return ioc_; }
    bool idle() const { return idle_.load(std::memory_order_relaxed); }

    void Start();
    void CloseIfIdle();
    void ForceClose() { closeNow(); }
    void budgetGranted(std::size_t n);

    // Exchange
    void ReadBody(std::size_t limit, std::function<void()> next) override;
    void Blocking(std::function<void()> f) override;
    void At(std::chrono::steady_clock::time_point when, std::function<void()> f) override;
    void Finish() override;
    std::shared_ptr<StreamSink> OpenStream(std::function<void()> ended) override;

private:
    struct Stream;
    void streamWrite();
    void streamRead();
    void endStream(Stream& st);
    enum class Phase { waiting, reading, handling, writing, closing };
    struct Current;
    struct CappedBody;

    void beginActive();
    void endActive();
    void armHeaderTimer();
    void cancelTimer();
    void waitReadable();
    void readHeader();
    void parseHeader();
    int framingFault();
    void dispatch();
    void runHandler();
    void startBody();
    void continueBody();
    void bodyDone(Result<std::string> r);
    bool bodyConsumed();
    void respond();
    void write(std::string_view body, bool close);
    void failRequest(int status);
    void afterWrite(error_code ec, bool close);
    void linger();
    void discard();
    void closeNow();
    void releaseBudget();
    void fireAt();

    std::shared_ptr<Shared> sh_;  // first member: the I/O objects below go before it
    asio::io_context& ioc_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    boost::beast::flat_buffer buf_;
    std::unique_ptr<Current> cur_;
    std::string out_;
    std::uint64_t id_;
    std::shared_ptr<Stream> stream_;  // I/O thread: set once the answer became a stream
    std::uint64_t timerGen_ = 0;
    std::atomic<std::uint64_t> exchangeGen_{0};  // read by At on the pool
    std::function<void()> atFn_;      // I/O thread: Exchange::At's task while its timer runs
    std::function<void()> bodyNext_;  // I/O thread: Exchange::ReadBody's continuation
    std::size_t budgetHeld_ = 0;      // I/O thread
    std::atomic<bool> finished_{false};
    std::atomic<bool> idle_{false};
    Phase phase_ = Phase::waiting;
    bool counted_ = false;
    bool timerArmed_ = false;
    bool closed_ = false;
    bool keepAlive_ = false;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool closeAfter_ = false;
    bool isHead_ = false;
    bool http10_ = false;
};

}  // namespace qvx::httpapi::detail
