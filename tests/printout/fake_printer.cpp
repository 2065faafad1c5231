/*
 * Runs a TCP listener on a thread of its own, so a test can send to it and then ask from the test
 * thread what arrived. The constructor opens the listener and starts that thread. There accept()
 * takes each connection, the mode decides whether read() follows it to its end, and the finished
 * bytes go into a queue that NextEnded() empties. Both threads share one State: its mutex guards
 * the counters and the queue, and its condition variable wakes the waiting test.
 */
#include "printout/fake_printer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qvx::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct FakePrinter::State {
    Mode mode;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Only handlers on the io thread touch this list. It is a std::list because pending reads keep
    // iterators into it, which must stay valid while other connections come and go.
    std::list<tcp::socket> held;
    std::thread thread;

    std::mutex mu;
    std::condition_variable cv;
    int accepted = 0;
    std::size_t bytesRead = 0;
    std::deque<Ended> received;

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket s) {
            if (ec) return;
            {
                std::lock_guard lock(mu);
                ++accepted;
            }
            // NeverRead and CloseAtOnce connections count here too, though they never put an entry
            // into received.
            cv.notify_all();
            switch (mode) {
                case Mode::ReadAll:
                case Mode::HoldOpen:
                case Mode::SlowRead: {
                    held.push_back(std::move(s));
                    auto buf = std::make_shared<std::string>();
                    read(std::prev(held.end()), buf);
                    break;
                }
                case Mode::PausedRead: {
                    held.push_back(std::move(s));
                    auto it = std::prev(held.end());
                    // The handler owns its timer. If the timer died at the end of this case, its
                    // wait would be cancelled and the reading would begin without the pause.
                    auto timer = std::make_shared<asio::steady_timer>(io, kPause);
                    timer->async_wait([this, it, timer](error_code) { read(it, std::make_shared<std::string>()); });
                    break;
                }
                case Mode::NeverRead:
                    held.push_back(std::move(s));
                    break;
                case Mode::CloseAtOnce:
                case Mode::Stalled:
                    break;  // the socket closes as it goes out of scope
            }
            // Waits for the next connection without waiting for this one to end, so several can be
            // open at once.
            accept();
        });
    }

    void read(std::list<tcp::socket>::iterator it, std::shared_ptr<std::string> buf) {
        auto chunk = std::make_shared<std::array<char, 65536>>();
        // SlowRead takes at most 512 bytes and then rests 20 ms, so about 25 kB a second. The
        // handler holds chunk because asio does not own the buffer it fills.
        std::size_t want = mode == Mode::SlowRead ? 512 : chunk->size();
        it->async_read_some(asio::buffer(chunk->data(), want), [this, it, buf, chunk](error_code ec, std::size_t n) {
            buf->append(chunk->data(), n);
            {
                std::lock_guard lock(mu);
                bytesRead += n;
            }
            if (ec) {
                // In HoldOpen the sender's end leaves the socket in the list, open until State
                // goes; a reset still drops it. Otherwise the socket is closed before the entry is
                // published.
                if (mode != Mode::HoldOpen || ec != asio::error::eof) held.erase(it);
                {
                    std::lock_guard lock(mu);
                    received.push_back({std::move(*buf), ec == asio::error::connection_reset});
                }
                cv.notify_all();
                return;
            }
            if (mode != Mode::SlowRead) return read(it, buf);
            auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(20));
            timer->async_wait([this, it, buf, timer](error_code) { read(it, buf); });
        });
    }
};

FakePrinter::FakePrinter(const std::string& ip, Mode mode, int port) : state_(std::make_shared<State>()) {
    state_->mode = mode;
    tcp::endpoint ep(asio::ip::make_address(ip), static_cast<unsigned short>(port));
    auto& a = state_->acceptor;
    a.open(ep.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    if (mode == Mode::SlowRead || mode == Mode::NeverRead || mode == Mode::PausedRead) {
        // Small buffers make a sender meet the reader's pace, or its absence, quickly.
        a.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    // Opening, binding and listening throw on failure. The thread starts last, so a constructor
    // that throws leaves none running.
    a.bind(ep);
    a.listen(mode == Mode::Stalled ? 0 : asio::socket_base::max_listen_connections);
    if (mode != Mode::Stalled) state_->accept();
    state_->thread = std::thread([s = state_] {
        // Keeps run() going when no operation is pending, as in Stalled mode, where accept() is
        // never called.
        auto guard = asio::make_work_guard(s->io);
        s->io.run();
    });
}

int FakePrinter::Port() const { return state_->acceptor.local_endpoint().port(); }

FakePrinter::~FakePrinter() {
    // Stop comes before join, since the work guard would otherwise keep the thread running
    // forever. Connections still open are dropped unreported.
    state_->io.stop();
    state_->thread.join();
}

std::optional<std::string> FakePrinter::NextReceived(std::chrono::milliseconds limit) {
    auto ended = NextEnded(limit);
    if (!ended) return std::nullopt;
    return std::move(ended->bytes);
}

// Hands out connections in the order they ended, not the order they were accepted. Each entry is
// given once, whether through here or NextReceived().
std::optional<FakePrinter::Ended> FakePrinter::NextEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return !state_->received.empty(); })) return std::nullopt;
    Ended out = std::move(state_->received.front());
    state_->received.pop_front();
    return out;
}

std::size_t FakePrinter::BytesRead() const {
    std::lock_guard lock(state_->mu);
    return state_->bytesRead;
}

bool FakePrinter::WaitAccepted(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    // The count never falls, so `n` is a total since construction: after waiting for 1, the next
    // connection needs 2.
    return state_->cv.wait_for(lock, limit, [&] { return state_->accepted >= n; });
}

int FakePrinter::Accepted() const {
    std::lock_guard lock(state_->mu);
    return state_->accepted;
}

bool HaveIPv6Loopback() {
    asio::io_context io;
    tcp::acceptor a(io);
    error_code ec;
    a.open(tcp::v6(), ec);
    // Port 0 avoids a clash with a port in use; the socket closes on return.
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    return !ec;
}

}  // namespace qvx::testing
