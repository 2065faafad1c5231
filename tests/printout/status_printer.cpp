/*
 * Plays a network printer on a TCP port: one background thread runs the accept and read handlers,
 * which queue their own successors. A read splits the incoming bytes into three-byte status
 * requests, answered from the bytes last set, and the rest, which is kept per connection. When a
 * connection ends, its rest joins a queue that the test takes from in order of closing. The mutex
 * covers what both threads touch, and the condition variable wakes a test waiting on that queue.
 */
#include "printout/status_printer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qvx::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct StatusPrinter::State : std::enable_shared_from_this<State> {
    bool silent = false;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;

    // Guards status, accepted, requests and received. A Conn needs no lock, as only the thread
    // running io touches it, and silent is set before that thread starts.
    mutable std::mutex mu;
    std::condition_variable cv;
    std::array<std::uint8_t, 4> status = kWell;
    int accepted = 0;
    int requests = 0;  // status requests seen, answered or not
    std::deque<std::string> received;

    struct Conn {
        explicit Conn(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::array<char, 65536> chunk{};
        std::string data;     // what is not a status request
        std::string pending;  // a status request cut across two reads
        std::string answers;
    };

    void accept() {
        auto conn = std::make_shared<Conn>(io);
        acceptor.async_accept(conn->socket, [this, conn](error_code ec) {
            if (ec) return;
            {
                std::lock_guard lock(mu);
                ++accepted;
            }
            cv.notify_all();
            read(conn);
            accept();
        });
    }

    void read(std::shared_ptr<Conn> c) {
        c->socket.async_read_some(asio::buffer(c->chunk), [this, c](error_code ec, std::size_t n) {
            if (ec) {
                {
                    std::lock_guard lock(mu);
                    // Queued even when empty, so a test can tell a connection that sent only
                    // status requests ("") from none having closed in time (nullopt).
                    received.push_back(std::move(c->data));
                }
                cv.notify_all();
                return;
            }
            // A request cut after 10 04 leaves those two bytes in pending; if the next read starts
            // with 01, the scan sees 10 04 01 and answers status[0].
            std::string in = c->pending + std::string(c->chunk.data(), n);
            c->pending.clear();
            std::string reply;
            for (std::size_t i = 0; i < in.size(); ++i) {
                if (in[i] == 0x10 && i + 1 < in.size() && in[i + 1] == 0x04) {
                    if (i + 2 >= in.size()) {
                        c->pending = in.substr(i);
                        break;
                    }
                    auto k = static_cast<unsigned char>(in[i + 2]);
                    if (k >= 1 && k <= 4) {
                        std::lock_guard lock(mu);
                        ++requests;
                        reply.push_back(static_cast<char>(status[k - 1]));
                    }
                    i += 2;
                    continue;
                }
                if (in[i] == 0x10 && i + 1 == in.size()) {
                    c->pending = in.substr(i);
                    break;
                }
                c->data.push_back(in[i]);
            }
            if (reply.empty() || silent) return read(c);
            // The text must outlive the asynchronous write, so the handler holds it. Reading
            // resumes only after the write, which keeps the answers in the order of their
            // requests.
            auto out = std::make_shared<std::string>(std::move(reply));
            asio::async_write(c->socket, asio::buffer(*out), [this, c, out](error_code e, std::size_t) {
                if (!e) read(c);
            });
        });
    }
};

StatusPrinter::StatusPrinter(const std::string& ip, int port, bool silent) : state_(std::make_shared<State>()) {
    state_->silent = silent;
    tcp::endpoint ep(asio::ip::make_address(ip), static_cast<unsigned short>(port));
    state_->acceptor.open(ep.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(ep);
    state_->acceptor.listen();
    // Queued before the thread starts, since io.run() returns at once when it has no work.
    state_->accept();
    state_->thread = std::thread([s = state_] { s->io.run(); });
}

StatusPrinter::~StatusPrinter() {
    // Without the stop, run() would go on waiting for connections and join() would never return.
    state_->io.stop();
    state_->thread.join();
}

void StatusPrinter::SetStatus(std::array<std::uint8_t, 4> bytes) {
    std::lock_guard lock(state_->mu);
    state_->status = bytes;
}

int StatusPrinter::StatusRequests() const {
    std::lock_guard lock(state_->mu);
    return state_->requests;
}

int StatusPrinter::Port() const { return state_->acceptor.local_endpoint().port(); }

int StatusPrinter::Accepted() const {
    std::lock_guard lock(state_->mu);
    return state_->accepted;
}

std::optional<std::string> StatusPrinter::NextReceived(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return !state_->received.empty(); })) return std::nullopt;
    auto s = std::move(state_->received.front());
    state_->received.pop_front();
    return s;
}

}  // namespace qvx::testing
