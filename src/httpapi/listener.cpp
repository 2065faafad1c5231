// The HTTP/1.1 listener: Boost.Beast parsing over Boost.Asio sockets, one io_context per I/O
// thread, handlers that may block moved to a BlockingPool and their answers posted back.

#include <boost/asio.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "httpapi/blocking_pool.h"
#include "httpapi/httpapi.h"
#include "httpapi/server.h"

namespace qvx::httpapi {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxBlockingThreads = 1024;
constexpr auto kBlockingIdleExit = std::chrono::seconds(30);
// After answering a request whose body was left unread, the connection stops sending and
// discards what still arrives for a short while, so that closing does not reset the answer
// out of the client's receive buffer.
constexpr auto kLingerLimit = std::chrono::seconds(1);

// A request body that keeps at most `cap` bytes and discards the rest, so that a huge
// declared length never becomes a huge allocation.
struct CappedBody {
    struct value_type {
        std::string data;
        std::size_t cap = 0;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            ec = {};
            if (length) body_.data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_.cap)));
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                std::size_t room = body_.cap > body_.data.size() ? body_.cap - body_.data.size() : 0;
                body_.data.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
                n += b.size();
            }
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Parser = http::request_parser<CappedBody>;

class Connection;

// Everything the I/O threads, the connections and the blocking tasks share. Connections and
// blocking tasks hold it, so it outlives the Listener when a handler is still waiting.
struct Shared {
    Listener::Options opts;
    std::shared_ptr<Server> server;
    HandlerFunc handler;
    BlockingPool pool{kMaxBlockingThreads, kBlockingIdleExit};

    std::vector<std::unique_ptr<asio::io_context>> iocs;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::optional<tcp::acceptor> acceptor;  // after iocs: closed before them
    std::size_t nextIoc = 0;                // accept handler only

    std::atomic<bool> shutdownFlag{false};  // read on I/O threads without the lock
    bool loopbackListener = false;          // set before the first accept
    std::atomic<std::size_t> active{0};     // connections with a request (or a first one) in progress

    std::mutex mu;
    std::condition_variable cv;
    bool shuttingDown = false;  // guarded by mu
    bool ioAlive = true;        // guarded by mu: posts after the I/O threads stopped are dropped
    bool listening = false;     // guarded by mu
    bool acceptorOpen = false;  // guarded by mu
    bool acceptEnded = false;   // guarded by mu
    std::optional<Error> acceptError;
    std::uint64_t nextConnID = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> conns;  // guarded by mu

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

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread.
std::string_view httpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local char text[40];
    thread_local std::size_t len = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedSecond = now;
    }
    return {text, len};
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && security::HeaderNameEqual(s.substr(0, prefix.size()), prefix);
}

// Splits a request target into the escaped path and the raw query. False for a target no
// route could ever take (it is answered 400).
bool splitTarget(std::string_view target, std::string_view method, Request& r) {
    std::string_view pathAndQuery;
    if (target.starts_with('/') || target == "*") {
        pathAndQuery = target;
    } else if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
        std::size_t authority = target.find("://") + 3;
        std::size_t slash = target.find_first_of("/?", authority);
        r.targetAuthority = std::string(target.substr(authority, slash - authority));
        pathAndQuery = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
    } else if (method == "CONNECT") {
        return true;  // authority form: no path, no route
    } else {
        return false;
    }
    std::size_t q = pathAndQuery.find('?');
    r.path = std::string(pathAndQuery.substr(0, q));
    if (q != std::string_view::npos) r.rawQuery = std::string(pathAndQuery.substr(q + 1));
    return security::Unescape(r.path, false).has_value();
}

std::string cleanHeaderValue(std::string_view v) {
    std::string out(v);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Shared> sh, asio::io_context& ioc, tcp::socket sock, std::uint64_t id)
        : sh_(std::move(sh)), ioc_(ioc), sock_(std::move(sock)), timer_(ioc), id_(id) {
        buf_.max_size(sh_->opts.maxHeaderBytes + kReadChunk);
    }

    ~Connection() {
        if (counted_) sh_->activeDone();
        std::lock_guard lock(sh_->mu);
        sh_->conns.erase(id_);
    }

    asio::io_context& ioc() { return ioc_; }

    // A new connection counts as busy until its first answer: it is given the header time
    // limit from the start, and a shutdown waits for it rather than cutting it off.
    void Start() {
        error_code ec;
        sock_.non_blocking(true, ec);
        sock_.set_option(tcp::no_delay(true), ec);
        beginActive();
        armHeaderTimer();
        waitReadable();
    }

    void CloseIfIdle() {
        if (phase_ == Phase::waiting && !counted_) closeNow();
    }

    void ForceClose() { closeNow(); }

private:
    enum class Phase { waiting, reading, handling, writing, closing };

    struct Exchange {
        Request req;
        ResponseWriter w;
    };

    void beginActive() {
        if (counted_) return;
        counted_ = true;
        sh_->active.fetch_add(1);
    }

    void endActive() {
        if (!counted_) return;
        counted_ = false;
        sh_->activeDone();
    }

    void armHeaderTimer() {
        std::uint64_t gen = ++timerGen_;
        timerArmed_ = true;
        timer_.expires_after(sh_->opts.readHeaderTimeout);
        timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
            if (ec || gen != self->timerGen_) return;
            if (self->phase_ == Phase::waiting || self->phase_ == Phase::reading) self->closeNow();
        });
    }

    void cancelTimer() {
        ++timerGen_;
        timerArmed_ = false;
        timer_.cancel();
    }

    // Idle keep-alive connections wait for readability without a buffer or a time limit.
    void waitReadable() {
        phase_ = Phase::waiting;
        sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec) return self->closeNow();
            self->beginActive();
            self->phase_ = Phase::reading;
            self->readHeader();
        });
    }

    void readHeader() {
        std::size_t room = buf_.max_size() - buf_.size();
        if (room == 0) return failRequest(431);
        auto space = buf_.prepare(std::min(buf_.size() == 0 ? kFirstRead : kReadChunk, room));
        error_code ec;
        std::size_t n = sock_.read_some(space, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            sock_.async_read_some(space, [self = shared_from_this()](error_code ec, std::size_t n) {
                if (ec) return self->closeNow();
                self->buf_.commit(n);
                self->parseHeader();
            });
            return;
        }
        if (ec) return closeNow();
        buf_.commit(n);
        parseHeader();
    }

    void parseHeader() {
        if (!parser_) {
            parser_.emplace();
            parser_->header_limit(static_cast<std::uint32_t>(sh_->opts.maxHeaderBytes));
            parser_->body_limit(boost::none);
        }
        while (!parser_->is_header_done()) {
            error_code ec;
            std::size_t n = buf_.size() == 0 ? 0 : parser_->put(buf_.data(), ec);
            buf_.consume(n);
            if (buf_.size() == 0 && !ec && !parser_->is_header_done()) ec = http::error::need_more;
            if (ec == http::error::need_more) {
                if (!timerArmed_) armHeaderTimer();
                return readHeader();
            }
            if (ec == http::error::header_limit) return failRequest(431);
            if (ec) return failRequest(400);
        }
        if (timerArmed_) cancelTimer();
        dispatch();
    }

    // The framing rules a request must keep before anything of it is believed: a body
    // framed any way but plain "chunked" could be read as a second request, and two Host
    // headers let the Host check judge one while a proxy uses the other.
    int framingFault(const http::request<CappedBody>& msg) {
        std::size_t encodings = 0, hosts = 0;
        bool chunkedOnly = true;
        for (const auto& f : msg) {
            if (f.name() == http::field::transfer_encoding) {
                ++encodings;
                std::string_view v = f.value();
                while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
                if (!security::HeaderNameEqual(v, "chunked")) chunkedOnly = false;
            } else if (f.name() == http::field::host) {
                ++hosts;
            }
        }
        if (encodings > 0 && (encodings > 1 || !chunkedOnly)) return 501;
        if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return 400;
        return 0;
    }

    void dispatch() {
        phase_ = Phase::handling;
        auto& msg = parser_->get();
        if (int fault = framingFault(msg)) return failRequest(fault);
        ex_ = std::make_unique<Exchange>();
        Request& req = ex_->req;
        req.method = std::string(msg.method_string());
        if (!splitTarget(msg.target(), req.method, req)) return failRequest(400);
        req.headers.reserve(8);
        for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
        keepAlive_ = parser_->keep_alive();
        http10_ = msg.version() < 11;
        req.loopbackListener = sh_->loopbackListener;
        expectContinue_ = msg.version() >= 11 && security::HeaderNameEqual(msg[http::field::expect], "100-continue");
        isHead_ = req.method == "HEAD";
        req.bodyReader = [this](std::size_t limit) { return readBodyBlocking(limit); };

        if (!sh_->server->MayBlock(req)) {
            runHandler();
            return respond();
        }
        sh_->pool.Submit([self = shared_from_this()] {
            self->runHandler();
            auto& ioc = self->ioc_;
            self->sh_->Post(ioc, [self] { self->respond(); });
        });
    }

    void runHandler() {
        try {
            sh_->handler(ex_->w, ex_->req);
        } catch (const std::exception&) {
            // A fault in a handler costs this request, never the process.
            if (!ex_->w.wroteHeader()) security::WriteTextError(ex_->w, 500, "500 Internal Server Error");
            closeAfter_ = true;
        }
    }

    // Runs on this connection's I/O thread; the caller blocks until the body is in.
    Result<std::string> readBodyBlocking(std::size_t limit) {
        if (ioc_.get_executor().running_in_this_thread())
            return Fail("request body read on an I/O thread");
        // Shared, so that the promise outlives set_value even when the waiting thread wakes and
        // returns before the I/O thread has left that call.
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        auto done = [promise](Result<std::string> r) { promise->set_value(std::move(r)); };
        if (!sh_->Post(ioc_, [self = shared_from_this(), limit, done] { self->startBody(limit, done); }))
            return Fail("server stopped");
        try {
            return future.get();
        } catch (const std::future_error&) {
            return Fail("connection closed");  // the read was dropped with its I/O thread
        }
    }

    using BodyDone = std::function<void(Result<std::string>)>;

    void startBody(std::size_t limit, BodyDone done) {
        if (closed_) return done(Fail("connection closed"));
        parser_->get().body().cap = limit;
        if (expectContinue_ && !continueSent_ && !parser_->is_done()) {
            continueSent_ = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t) mutable {
                                  if (ec) return self->bodyFailed(ec, std::move(done));
                                  self->continueBody(std::move(done));
                              });
            return;
        }
        continueBody(std::move(done));
    }

    void continueBody(BodyDone done) {
        auto& body = parser_->get().body();
        for (;;) {
            if (body.data.size() >= body.cap || parser_->is_done()) {
                std::string out = std::move(body.data);
                body.data.clear();
                if (out.size() > body.cap) out.resize(body.cap);
                return done(std::move(out));
            }
            if (buf_.size() == 0) break;
            parser_->eager(true);
            error_code ec;
            std::size_t n = parser_->put(buf_.data(), ec);
            buf_.consume(n);
            if (ec == http::error::need_more) break;
            if (ec) {
                closeAfter_ = true;
                return done(Fail(Error::FromCode("", ec)));
            }
        }
        std::size_t room = buf_.max_size() - buf_.size();
        if (room == 0) {
            closeAfter_ = true;
            return done(Fail("malformed request body"));
        }
        sock_.async_read_some(buf_.prepare(std::min(kReadChunk, room)),
                              [self = shared_from_this(), done = std::move(done)](error_code ec, std::size_t n) mutable {
                                  if (ec) return self->bodyFailed(ec, std::move(done));
                                  self->buf_.commit(n);
                                  self->continueBody(std::move(done));
                              });
    }

    void bodyFailed(error_code ec, BodyDone done) {
        closeAfter_ = true;
        if (ec == asio::error::eof) return done(Fail("unexpected EOF"));
        done(Fail(Error::FromCode("", ec)));
    }

    // Whether the rest of the body is already here and can be skipped, keeping the
    // connection usable for the next request.
    bool bodyConsumed() {
        if (parser_->is_done()) return true;
        auto& body = parser_->get().body();
        body.cap = 0;
        body.data.clear();
        parser_->eager(true);
        while (buf_.size() > 0 && !parser_->is_done()) {
            error_code ec;
            std::size_t n = parser_->put(buf_.data(), ec);
            buf_.consume(n);
            if (ec) break;
        }
        return parser_->is_done();
    }

    void respond() {
        if (closed_) return;
        ResponseWriter& w = ex_->w;
        if (!w.wroteHeader()) w.WriteHeader(200);
        bool close = closeAfter_ || !keepAlive_ || sh_->shutdownFlag.load() || !bodyConsumed();
        int status = w.status();
        bool bodyAllowed = status >= 200 && status != 204 && status != 304;

        out_.clear();
        out_.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
        out_.append(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))).append("\r\n");
        for (const auto& h : w.headers()) {
            if (security::HeaderNameEqual(h.name, "Content-Length") || security::HeaderNameEqual(h.name, "Connection") ||
                security::HeaderNameEqual(h.name, "Transfer-Encoding"))
                continue;
            out_.append(h.name).append(": ").append(cleanHeaderValue(h.value)).append("\r\n");
        }
        out_.append("Date: ").append(httpDate()).append("\r\n");
        if (bodyAllowed) out_.append("Content-Length: ").append(std::to_string(w.body().size())).append("\r\n");
        if (close) out_.append("Connection: close\r\n");
        else if (http10_) out_.append("Connection: keep-alive\r\n");  // else a 1.0 client waits for the close
        out_.append("\r\n");
        std::string_view body = (bodyAllowed && !isHead_) ? std::string_view(w.body()) : std::string_view{};
        write(body, close);
    }

    void write(std::string_view body, bool close) {
        phase_ = Phase::writing;
        std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body.data(), body.size())};
        asio::async_write(sock_, buffers, [self = shared_from_this(), close](error_code ec, std::size_t) {
            self->afterWrite(ec, close);
        });
    }

    // Bad input before any handler: answered in plain text, then the connection ends.
    void failRequest(int status) {
        if (timerArmed_) cancelTimer();
        std::string_view text = status == 431   ? "431 Request Header Fields Too Large"
                                : status == 501 ? "501 Not Implemented"
                                                : "400 Bad Request";
        out_ = fmt::format(
            "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            text, text.size(), text);
        write({}, true);
    }

    void afterWrite(error_code ec, bool close) {
        ex_.reset();
        parser_.reset();
        if (out_.capacity() > 4096) std::string().swap(out_);
        if (ec) return closeNow();
        endActive();
        if (close) return linger();
        keepAlive_ = false;
        expectContinue_ = continueSent_ = closeAfter_ = isHead_ = http10_ = false;
        if (sh_->shutdownFlag.load()) return closeNow();
        if (buf_.size() > 0) {  // a pipelined request is already here
            beginActive();
            phase_ = Phase::reading;
            return parseHeader();
        }
        buf_.shrink_to_fit();  // idle connections hold no buffer
        waitReadable();
    }

    void linger() {
        phase_ = Phase::closing;
        error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return closeNow();
        std::uint64_t gen = ++timerGen_;
        timer_.expires_after(kLingerLimit);
        timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
            if (!ec && gen == self->timerGen_) self->closeNow();
        });
        discard();
    }

    void discard() {
        buf_.clear();
        sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->closeNow();
            self->discard();
        });
    }

    void closeNow() {
        if (closed_) return;
        closed_ = true;
        ++timerGen_;
        timer_.cancel();
        error_code ec;
        sock_.close(ec);
        endActive();
    }

    std::shared_ptr<Shared> sh_;  // first member: the I/O objects below go before it
    asio::io_context& ioc_;
    tcp::socket sock_;
    asio::steady_timer timer_;
    beast::flat_buffer buf_;
    std::optional<Parser> parser_;
    std::unique_ptr<Exchange> ex_;
    std::string out_;
    std::uint64_t id_;
    std::uint64_t timerGen_ = 0;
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

void doAccept(const std::shared_ptr<Shared>& sh) {
    auto& ioc = *sh->iocs[sh->nextIoc++ % sh->iocs.size()];
    sh->acceptor->async_accept(ioc, [sh, &ioc](error_code ec, tcp::socket sock) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !sh->acceptor->is_open()) return endAccept(sh, std::nullopt);
            if (!temporaryAcceptError(ec)) return endAccept(sh, Error::FromCode("accept", ec));
            // Out of descriptors or a connection that died in the backlog: try again shortly.
            auto timer = std::make_shared<asio::steady_timer>(*sh->iocs[0], std::chrono::milliseconds(20));
            timer->async_wait([sh, timer](error_code) {
                if (!sh->acceptor->is_open()) return endAccept(sh, std::nullopt);
                doAccept(sh);
            });
            return;
        }
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard lock(sh->mu);
            if (!sh->shuttingDown) {
                std::uint64_t id = ++sh->nextConnID;
                conn = std::make_shared<Connection>(sh, ioc, std::move(sock), id);
                sh->conns.emplace(id, conn);
            }
        }
        if (conn) asio::post(ioc, [conn] { conn->Start(); });
        doAccept(sh);
    });
}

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

const Error& ServerClosed() {
    static const Error closed("http: Server closed");
    return closed;
}

struct Listener::Impl {
    std::shared_ptr<Shared> sh;
};

Listener::Listener(std::shared_ptr<Server> server) : Listener(std::move(server), Options{}) {}

Listener::Listener(std::shared_ptr<Server> server, Options opts) : impl_(std::make_unique<Impl>()) {
    auto sh = std::make_shared<Shared>();
    sh->opts = std::move(opts);
    sh->handler = server->Handler();
    sh->server = std::move(server);
    std::size_t n = sh->opts.ioThreads;
    if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    for (std::size_t i = 0; i < n; ++i) {
        sh->iocs.push_back(std::make_unique<asio::io_context>(1));
        sh->guards.push_back(asio::make_work_guard(*sh->iocs.back()));
    }
    impl_->sh = std::move(sh);
}

Listener::~Listener() {
    auto sh = impl_->sh;
    std::vector<std::shared_ptr<Connection>> live;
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
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(*endpoint, ec);
    if (ec) return listenError("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return listenError("listen", ec);
    std::uint16_t port = acceptor.local_endpoint(ec).port();
    sh->loopbackListener = isLoopbackAddress(endpoint->address());

    {
        std::lock_guard lock(sh->mu);
        if (sh->shuttingDown) return Fail(ServerClosed());  // closed before it served anything
        sh->acceptor.emplace(std::move(acceptor));
        sh->acceptorOpen = true;
        if (sh->threads.empty())
            for (auto& ioc : sh->iocs) sh->threads.emplace_back([io = ioc.get()] { io->run(); });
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
    std::vector<std::shared_ptr<Connection>> live;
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
    sh->cv.wait_until(lock, deadline, [&] { return sh->active.load() == 0; });
}

}  // namespace qvx::httpapi
