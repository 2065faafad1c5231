#pragma once
// Inside the listener: what the accept loop, the connections and the work pool share, and
// the connection (Session) that serves one client's requests in turn.

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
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

// Bytes held in memory at once across all connections, for request bodies or for answers
// not yet written. A connection that would go past it waits its turn (it fails nothing) and
// is resumed through Session::budgetGranted. A share is kept for small takers, so that a
// ticket is never held behind large uploads or answers.
class Budget {
public:
    enum class Kind { body, answer };
    Budget(Kind kind, std::size_t total, std::size_t smallReserve, std::size_t smallLimit)
        : kind_(kind), free_(total), reserve_(smallReserve), smallLimit_(smallLimit) {}
    // Takes `n` bytes now, or queues `s` to be given them later. `total` is what the taker
    // will hold in all, as far as it knows: one of at most `smallLimit` may use the reserve.
    bool TakeOrQueue(const std::shared_ptr<Session>& s, std::size_t n, std::size_t total);
    // Takes `n` bytes even past the total (an answer that cannot be built again).
    void Force(std::size_t n);
    void Give(std::size_t n);
    // Drops every queued session (at teardown, where none will be served).
    void Clear();

private:
    struct Waiter {
        std::shared_ptr<Session> session;
        std::size_t n;
    };
    bool fits(std::size_t n, bool small) const;  // mu_ held
    void grantLocked(std::deque<Waiter>& from, bool small, std::vector<Waiter>& out);

    const Kind kind_;
    std::mutex mu_;
    std::ptrdiff_t free_;             // guarded by mu_; below zero after Force
    const std::size_t reserve_;
    const std::size_t smallLimit_;
    std::deque<Waiter> small_;        // guarded by mu_
    std::deque<Waiter> large_;        // guarded by mu_
};

// Everything the I/O threads, the sessions and the pool share. Sessions hold it, so it
// outlives the Listener while a handler still runs.
struct Shared : std::enable_shared_from_this<Shared> {
    Shared(std::size_t poolThreads, std::size_t renderThreads) : pool(poolThreads, "qvx-pool"), render(renderThreads, "qvx-render", true) {}

    Listener::Options opts;
    std::shared_ptr<Server> server;
    HandlerFunc handler;

    std::vector<std::unique_ptr<asio::io_context>> iocs;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::optional<tcp::acceptor> acceptor;  // after iocs: closed before them
    std::size_t nextIoc = 0;                // accept handler only
    WorkPool pool;
    WorkPool render;  // previews: CPU-heavy, bounded queue
    // 256 MiB of bodies, 16 MiB of which only bodies up to 64 KiB may use.
    Budget budget{Budget::Kind::body, 256u << 20, 16u << 20, 64u << 10};
    // 256 MiB of answers not yet written; answers up to 64 KiB are not counted.
    Budget answers{Budget::Kind::answer, 256u << 20, 0, 0};

    std::atomic<bool> shutdownFlag{false};  // read on I/O threads without the lock
    std::atomic<std::size_t> active{0};     // sessions with a request (or a first one) in progress
    std::atomic<std::size_t> open{0};       // sessions alive, each holding one descriptor
    std::atomic<std::size_t> evicting{0};   // idle sessions told to close, not yet gone
    std::atomic<bool> acceptPaused{false};  // at the cap: the next close (or a timer) resumes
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

    // Accepting again after it paused at the connection cap (listener.cpp).
    void ResumeAccept();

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
    // The drain has ended: a wait still running ends now and is answered as it stands.
    void EndWait() { fireAt(); }
    void budgetGranted(Budget::Kind kind, std::size_t n);
    // Marks an idle session chosen to make room at the cap; false when already chosen.
    bool MarkEvicting() { return !evicting_.exchange(true); }

    // Exchange
    void ReadBody(std::size_t limit, std::function<void()> next) override;
    void ReadBodyForRender(std::size_t limit, std::function<void()> next) override;
    bool Render(std::function<void()> f) override;
    void OutsideDrain() override;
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
    struct BodyBlocks;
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
    // Runs a handler's work on a pool thread; a throw is answered 500.
    void runOffTheIoThread(const std::function<void()>& f);
    void startBody();
    void continueBody();
    void bodyDone(Result<BodyBlocks> r);
    void bodyTimedOut();
    void giveBack(std::shared_ptr<void> owned, std::size_t held);
    void armBodyTimer(std::chrono::steady_clock::duration after);
    bool bodyConsumed();
    void watchHangup();
    void respond();
    void rerun();
    void write(std::string_view body, bool close);
    void writeMore(bool close);
    void answerBusy();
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
    std::size_t answerHeld_ = 0;      // I/O thread: bytes of the answers budget
    std::array<asio::const_buffer, 2> pending_{};  // I/O thread: what is left to write
    bool watchLive_ = false;          // I/O thread: a hang-up watch is wanted
    std::atomic<bool> evicting_{false};
    std::chrono::steady_clock::time_point bodyProgress_;  // I/O thread: the body's last bytes
    bool bodyTimerArmed_ = false;
    bool bodyForRender_ = false;
    bool rendered_ = false;  // the request ran on the render pool
    bool waitingBudget_ = false;
    bool watching_ = false;
    bool outsideDrain_ = false;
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
