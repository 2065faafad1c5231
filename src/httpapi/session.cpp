// One connection's requests, in turn: header reading with its time limit, framing checks,
// the handler chain, bodies read here on the I/O thread, and the answer.

#include "httpapi/detail/session.h"

#include <boost/beast/core/buffers_range.hpp>

#include <algorithm>
#include <array>
#include <mutex>

#include "common/text.h"
#include "httpapi/detail/response.h"

namespace qvx::httpapi::detail {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t kFirstRead = 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// After answering a request whose body was left unread, the connection stops sending and
// discards what still arrives for a short while, so that closing does not reset the answer
// out of the client's receive buffer.
constexpr auto kLingerLimit = std::chrono::seconds(1);
// A body that makes no progress for this long ends its request (408), as the header limit
// ends a stalled header; an answer the client does not take for this long ends the connection.
constexpr auto kBodyIdleLimit = std::chrono::seconds(10);
constexpr auto kWriteIdleLimit = std::chrono::seconds(30);
// Answers up to this size are not counted against the answers budget.
constexpr std::size_t kSmallAnswer = 64 * 1024;
// Renders waiting for the render pool; past it a preview is answered 503.
constexpr std::size_t kRenderQueue = 16;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::string_view trimBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Splits a request target into the escaped path and the raw query. False for a target no
// route could ever take (it is answered 400). The URI grammar's parsers (parse_origin_form and
// the like) are not the judge here: the HTTP parser lets through bytes they refuse (a
// backslash, "<", "{", bytes beyond ASCII), and such targets get a route's answer or a
// cleaned-path redirect, not a 400.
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
    return Unescape(r.path, false).has_value();
}

}  // namespace

// A body as it arrives, in blocks of one read each. Grown as one string, it would be copied
// whole at every doubling: a pause of a millisecond on the I/O thread for a large upload, paid
// by every other connection served there. Whoever reads the body joins the blocks, off the I/O
// thread.
struct Session::BodyBlocks {
    static constexpr std::size_t kBlock = kReadChunk;
    std::vector<std::string> blocks;
    std::size_t size = 0;

    void Append(const char* p, std::size_t n) {
        while (n > 0) {
            if (blocks.empty() || blocks.back().size() == kBlock) {
                // The first grows with what arrives, so that a small body takes little.
                blocks.emplace_back();
                if (blocks.size() > 1) blocks.back().reserve(kBlock);
            }
            std::string& last = blocks.back();
            std::size_t take = std::min(n, kBlock - last.size());
            if (last.size() + take > last.capacity())
                last.reserve(std::min(kBlock, std::max(2 * last.capacity(), last.size() + take)));
            last.append(p, take);
            p += take;
            n -= take;
            size += take;
        }
    }
    std::string Join(std::size_t limit) && {
        std::string out;
        if (blocks.size() == 1) {
            out = std::move(blocks.front());
        } else {
            out.reserve(std::min(size, limit));
            for (const std::string& b : blocks) {
                if (out.size() >= limit) break;
                out.append(b, 0, limit - out.size());
            }
        }
        if (out.size() > limit) out.resize(limit);
        blocks = {};
        size = 0;
        return out;
    }
};

// A request body that keeps at most `cap` bytes and discards the rest, so that a huge
// declared length never becomes a huge allocation.
struct Session::CappedBody {
    struct value_type {
        BodyBlocks data;
        std::size_t cap = 0;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                std::size_t room = body_.cap > body_.data.size ? body_.cap - body_.data.size : 0;
                body_.data.Append(static_cast<const char*>(b.data()), std::min(room, b.size()));
                n += b.size();
            }
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

struct Session::Current {
    http::request_parser<CappedBody> parser;
    Request req;
    ResponseWriter w;
};

bool Budget::fits(std::size_t n, bool small) const {
    std::ptrdiff_t room = small ? free_ : free_ - static_cast<std::ptrdiff_t>(reserve_);
    return room >= static_cast<std::ptrdiff_t>(n);
}

bool Budget::TakeOrQueue(const std::shared_ptr<Session>& s, std::size_t n, std::size_t total) {
    bool small = total <= smallLimit_;
    std::lock_guard lock(mu_);
    auto& queue = small ? small_ : large_;
    if (queue.empty() && fits(n, small)) {
        free_ -= static_cast<std::ptrdiff_t>(n);
        return true;
    }
    queue.push_back({s, n});
    return false;
}

void Budget::Force(std::size_t n) {
    std::lock_guard lock(mu_);
    free_ -= static_cast<std::ptrdiff_t>(n);
}

void Budget::grantLocked(std::deque<Waiter>& from, bool small, std::vector<Waiter>& out) {
    while (!from.empty() && fits(from.front().n, small)) {
        free_ -= static_cast<std::ptrdiff_t>(from.front().n);
        out.push_back(std::move(from.front()));
        from.pop_front();
    }
}

void Budget::Give(std::size_t n) {
    std::vector<Waiter> granted;
    {
        std::lock_guard lock(mu_);
        free_ += static_cast<std::ptrdiff_t>(n);
        grantLocked(small_, true, granted);
        grantLocked(large_, false, granted);
    }
    for (auto& g : granted) {
        auto& ioc = g.session->ioc();
        asio::post(ioc, [s = std::move(g.session), amount = g.n, kind = kind_] { s->budgetGranted(kind, amount); });
    }
}

void Budget::Clear() {
    std::deque<Waiter> small, large;
    {
        std::lock_guard lock(mu_);
        small.swap(small_);
        large.swap(large_);
    }
}

Session::Session(std::shared_ptr<Shared> sh, asio::io_context& ioc, tcp::socket sock, std::uint64_t id)
    : sh_(std::move(sh)), ioc_(ioc), sock_(std::move(sock)), timer_(ioc), id_(id) {
    buf_.max_size(sh_->opts.maxHeaderBytes + kReadChunk);
    sh_->open.fetch_add(1);
}

Session::~Session() {
    if (counted_) sh_->activeDone();
    if (budgetHeld_ > 0) sh_->budget.Give(budgetHeld_);
    if (answerHeld_ > 0) sh_->answers.Give(answerHeld_);
    if (evicting_.load()) sh_->evicting.fetch_sub(1);
    sh_->open.fetch_sub(1);
    {
        std::lock_guard lock(sh_->mu);
        sh_->conns.erase(id_);
    }
    if (sh_->acceptPaused.load()) sh_->ResumeAccept();
}

// A new connection counts as busy until its first answer: it is given the header time limit
// from the start, and a shutdown waits for it rather than cutting it off.
void Session::Start() {
    error_code ec;
    sock_.non_blocking(true, ec);
    sock_.set_option(tcp::no_delay(true), ec);
    beginActive();
    armHeaderTimer();
    waitReadable();
}

// An idle connection (at the stop, or evicted at the descriptor cap) is closed with a reset:
// nothing is in flight, and a graceful close would leave it in TIME_WAIT on our side, which on
// Windows keeps the port from being bound again by a restart for up to four minutes.
void Session::CloseIfIdle() {
    if (phase_ == Phase::waiting && !counted_) {
        error_code ec;
        sock_.set_option(asio::socket_base::linger(true, 0), ec);
        return closeNow();
    }
    // A stream has no end to wait for: the stop ends it at once.
    if (stream_ && sh_->shutdownFlag.load()) return closeNow();
    // Busy again by the time the eviction came: another idle connection must make room.
    if (evicting_.exchange(false)) {
        sh_->evicting.fetch_sub(1);
        if (sh_->acceptPaused.load()) sh_->ResumeAccept();
    }
}

void Session::beginActive() {
    if (counted_) return;
    counted_ = true;
    sh_->active.fetch_add(1);
}

void Session::endActive() {
    if (!counted_) return;
    counted_ = false;
    sh_->activeDone();
}

void Session::armHeaderTimer() {
    std::uint64_t gen = ++timerGen_;
    timerArmed_ = true;
    timer_.expires_after(sh_->opts.readHeaderTimeout);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
        if (ec || gen != self->timerGen_) return;
        if (self->phase_ == Phase::waiting || self->phase_ == Phase::reading) self->closeNow();
    });
}

void Session::cancelTimer() {
    ++timerGen_;
    timerArmed_ = false;
    timer_.cancel();
}

// Idle keep-alive connections wait for readability without a buffer or a time limit.
void Session::waitReadable() {
    phase_ = Phase::waiting;
    idle_.store(!counted_, std::memory_order_relaxed);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        self->idle_.store(false, std::memory_order_relaxed);
        if (ec) return self->closeNow();
        self->beginActive();
        self->phase_ = Phase::reading;
        self->readHeader();
    });
}

void Session::readHeader() {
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

void Session::parseHeader() {
    if (!cur_) {
        cur_ = std::make_unique<Current>();
        cur_->parser.header_limit(static_cast<std::uint32_t>(sh_->opts.maxHeaderBytes));
        cur_->parser.body_limit(boost::none);
    }
    auto& parser = cur_->parser;
    while (!parser.is_header_done()) {
        error_code ec;
        std::size_t n = buf_.size() == 0 ? 0 : parser.put(buf_.data(), ec);
        buf_.consume(n);
        if (buf_.size() == 0 && !ec && !parser.is_header_done()) ec = http::error::need_more;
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

// The framing rules a request must keep before anything of it is believed: a body framed
// any way but plain "chunked" could be read as a second request, and two Host headers let
// the Host check judge one while a proxy uses the other.
int Session::framingFault() {
    const auto& msg = cur_->parser.get();
    std::size_t encodings = 0, hosts = 0;
    bool chunkedOnly = true;
    for (const auto& f : msg) {
        if (f.name() == http::field::transfer_encoding) {
            ++encodings;
            if (!text::EqualFoldASCII(trimBlanks(f.value()), "chunked")) chunkedOnly = false;
        } else if (f.name() == http::field::host) {
            ++hosts;
        }
    }
    if (encodings > 0 && (encodings > 1 || !chunkedOnly)) return 501;
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return 400;
    return 0;
}

void Session::dispatch() {
    phase_ = Phase::handling;
    exchangeGen_.fetch_add(1);
    finished_.store(false);
    if (int fault = framingFault()) return failRequest(fault);
    auto& msg = cur_->parser.get();
    Request& req = cur_->req;
    req.method = std::string(msg.method_string());
    if (!splitTarget(msg.target(), req.method, req)) return failRequest(400);
    req.headers.reserve(8);
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.loopbackListener = sh_->loopbackListener;
    keepAlive_ = cur_->parser.keep_alive();
    http10_ = msg.version() < 11;
    // A 1.0 message framed by Transfer-Encoding may have been framed otherwise by whoever sent
    // it on: the connection ends after the answer (RFC 9112, 6.1).
    if (http10_ && msg.count(http::field::transfer_encoding) > 0) closeAfter_ = true;
    expectContinue_ = msg.version() >= 11 && text::EqualFoldASCII(msg[http::field::expect], "100-continue");
    isHead_ = req.method == "HEAD";
    cur_->w.attach(weak_from_this());

    runHandler();
    if (cur_->w.deferred()) {  // Finish comes later
        if (!bodyNext_) watchHangup();
        return;
    }
    respond();
}

void Session::runHandler() {
    try {
        sh_->handler(cur_->w, cur_->req);
    } catch (const std::exception&) {
        // A fault in a handler costs this request, never the process.
        if (!cur_->w.deferred()) {
            if (!cur_->w.wroteHeader()) WriteTextError(cur_->w, 500, "500 Internal Server Error");
            closeAfter_ = true;
        }
    }
}

void Session::runOffTheIoThread(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception&) {
        // Answered as a fault, unless the answer is already on its way.
        if (finished_.exchange(true)) return;
        sh_->Post(ioc_, [self = shared_from_this()] {
            if (!self->cur_->w.wroteHeader()) WriteTextError(self->cur_->w, 500, "500 Internal Server Error");
            self->closeAfter_ = true;
            self->respond();
        });
    }
}

void Session::Blocking(std::function<void()> f) {
    sh_->pool.Submit([self = shared_from_this(), f = std::move(f)] { self->runOffTheIoThread(f); });
}

bool Session::Render(std::function<void()> f) {
    OutsideDrain();
    rendered_ = true;
    return sh_->render.TrySubmit(
        [self = shared_from_this(), f = std::move(f)] { self->runOffTheIoThread(f); },
        kRenderQueue);
}

// Called on the I/O thread, by a handler or a body continuation of this request.
void Session::OutsideDrain() {
    if (outsideDrain_) return;
    outsideDrain_ = true;
    endActive();
}

void Session::Finish() {
    if (finished_.exchange(true)) return;
    sh_->Post(ioc_, [self = shared_from_this()] { self->respond(); });
}

void Session::At(std::chrono::steady_clock::time_point when, std::function<void()> f) {
    auto arm = [self = shared_from_this(), gen = exchangeGen_.load(), when, f = std::move(f)]() mutable {
        // Too late for this request (answered, or the connection gone): run it now.
        if (self->closed_ || gen != self->exchangeGen_.load() || self->phase_ != Phase::handling)
            return self->Blocking(std::move(f));
        self->atFn_ = std::move(f);
        std::uint64_t tgen = ++self->timerGen_;
        self->timer_.expires_at(when);
        self->timer_.async_wait([self, tgen](error_code ec) {
            if (ec || tgen != self->timerGen_) return;
            self->fireAt();
        });
    };
    // Called from the pool: the timer belongs to the I/O thread.
    if (!sh_->Post(ioc_, std::move(arm))) return;
}

void Session::fireAt() {
    if (!atFn_) return;
    auto f = std::move(atFn_);
    atFn_ = nullptr;
    Blocking(std::move(f));
}

void Session::ReadBodyForRender(std::size_t limit, std::function<void()> next) {
    bodyForRender_ = true;
    bodyNext_ = std::move(next);
    cur_->parser.get().body().cap = limit;
    startBody();
}

void Session::ReadBody(std::size_t limit, std::function<void()> next) {
    // Called by a handler on this I/O thread, before it returns.
    bodyForRender_ = false;
    bodyNext_ = std::move(next);
    cur_->parser.get().body().cap = limit;
    startBody();
}

void Session::startBody() {
    if (expectContinue_ && !continueSent_ && !cur_->parser.is_done()) {
        continueSent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) {
                                  self->closeAfter_ = true;
                                  return self->bodyDone(Fail(Error::FromCode("", ec)));
                              }
                              self->continueBody();
                          });
        return;
    }
    continueBody();
}

void Session::continueBody() {
    if (closed_) return bodyDone(Fail("connection closed"));
    auto& parser = cur_->parser;
    auto& body = parser.get().body();
    for (;;) {
        if (body.data.size >= body.cap || parser.is_done()) return bodyDone(std::exchange(body.data, BodyBlocks()));
        if (buf_.size() == 0) break;
        parser.eager(true);
        error_code ec;
        std::size_t n = parser.put(buf_.data(), ec);
        buf_.consume(n);
        if (ec == http::error::need_more) break;
        if (ec) {
            closeAfter_ = true;
            return bodyDone(Fail(Error::FromCode("", ec)));
        }
    }
    std::size_t room = buf_.max_size() - buf_.size();
    if (room == 0) {
        closeAfter_ = true;
        return bodyDone(Fail("malformed request body"));
    }
    // The memory this body may grow to with the next read comes out of the shared budget
    // first; past it the connection waits without reading.
    std::size_t need = std::min(body.cap, body.data.size) + kReadChunk;
    if (budgetHeld_ < need) {
        // A declared length tells a large upload from its first bytes; a chunked body counts
        // as large once it has grown so.
        std::size_t total = need;
        if (auto declared = parser.content_length()) total = std::max<std::uint64_t>(total, std::min<std::uint64_t>(*declared, body.cap));
        if (!sh_->budget.TakeOrQueue(shared_from_this(), need - budgetHeld_, total)) {
            // budgetGranted resumes; meanwhile a client that gives up is noticed.
            waitingBudget_ = true;
            return watchHangup();
        }
        budgetHeld_ = need;
    }
    // The client has kBodyIdleLimit to send the next bytes; waiting for the budget is not its
    // fault. One timer per body, which looks at the time of the last progress when it fires.
    bodyProgress_ = std::chrono::steady_clock::now();
    if (!bodyTimerArmed_) armBodyTimer(kBodyIdleLimit);
    sock_.async_read_some(buf_.prepare(std::min(kReadChunk, room)), [self = shared_from_this()](error_code ec, std::size_t n) {
        if (!self->bodyNext_) return;  // timed out or closed meanwhile
        if (ec) {
            self->closeAfter_ = true;
            if (ec == asio::error::eof) return self->bodyDone(Fail("unexpected EOF"));
            return self->bodyDone(Fail(Error::FromCode("", ec)));
        }
        self->buf_.commit(n);
        self->continueBody();
    });
}

void Session::budgetGranted(Budget::Kind kind, std::size_t n) {
    if (kind == Budget::Kind::answer) {
        answerHeld_ += n;
        if (closed_ || phase_ != Phase::handling) {
            std::size_t held = std::exchange(answerHeld_, 0);
            return sh_->answers.Give(held);
        }
        return rerun();
    }
    budgetHeld_ += n;
    waitingBudget_ = false;
    watchLive_ = false;
    bodyProgress_ = std::chrono::steady_clock::now();
    if (closed_ || !bodyNext_) return releaseBudget();
    continueBody();
}

void Session::armBodyTimer(std::chrono::steady_clock::duration after) {
    bodyTimerArmed_ = true;
    std::uint64_t gen = ++timerGen_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
        if (ec || gen != self->timerGen_) return;
        self->bodyTimerArmed_ = false;
        if (self->closed_ || !self->bodyNext_) return;
        auto idle = std::chrono::steady_clock::now() - self->bodyProgress_;
        if (self->waitingBudget_) return self->armBodyTimer(kBodyIdleLimit);
        if (idle < kBodyIdleLimit) return self->armBodyTimer(kBodyIdleLimit - idle);
        self->bodyTimedOut();
    });
}

// No byte of the body for kBodyIdleLimit: the request ends with 408 and the connection with
// it, whatever the handler would have done with the body.
void Session::bodyTimedOut() {
    if (closed_ || !bodyNext_) return;
    bodyNext_ = nullptr;
    finished_.store(true);
    error_code ec;
    sock_.cancel(ec);
    releaseBudget();
    out_ = PlainRefusal(408);
    write({}, true);
}

// While a request waits (for its job, the pool, the budget), the connection is not read; a
// readable socket then means the client sent more, hung up or reset. A hang-up with nothing
// pending is noticed: a body that can no longer arrive ends the connection, a wait ends at
// once and is answered as it stands (a half-closed client still reads it).
void Session::watchHangup() {
    if (closed_) return;
    watchLive_ = true;
    if (watching_) return;
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        self->watching_ = false;
        if (self->closed_ || !self->watchLive_ || self->phase_ != Phase::handling) return;
        if (ec) return self->closeNow();
        char byte;
        std::size_t n = self->sock_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return self->watchHangup();
        if (!ec && n > 0) {
            // A body waiting for the budget: what is already here goes into the connection's
            // own buffer, so that a hang-up behind it is seen; once that is full the client
            // is taken as alive.
            if (!self->waitingBudget_) return;
            std::size_t room = self->buf_.max_size() - self->buf_.size();
            if (room == 0) return;
            std::size_t got = self->sock_.read_some(self->buf_.prepare(room), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return self->watchHangup();
            if (ec) return self->closeNow();
            self->buf_.commit(got);
            return self->watchHangup();
        }
        if (self->waitingBudget_ || ec) return self->closeNow();
        self->closeAfter_ = true;
        self->fireAt();
    });
}

void Session::bodyDone(Result<BodyBlocks> r) {
    if (!bodyNext_) return;
    if (bodyTimerArmed_) {
        bodyTimerArmed_ = false;
        ++timerGen_;
        timer_.cancel();
    }
    // Handed over once, and joined by the thread that reads it.
    auto shared = std::make_shared<Result<BodyBlocks>>(std::move(r));
    cur_->req.bodyReader = [shared](std::size_t limit) -> Result<std::string> {
        if (!*shared) return std::unexpected(shared->error());
        return std::move(**shared).Join(limit);
    };
    auto next = std::move(bodyNext_);
    bodyNext_ = nullptr;
    if (!bodyForRender_) {
        Blocking(std::move(next));
    } else if (!Render(std::move(next))) {
        finished_.store(true);
        answerBusy();
        return;
    }
    watchHangup();
}

// The render pool's queue is full: the client is told when to come back.
void Session::answerBusy() {
    ResponseWriter& w = cur_->w;
    w.SetHeader("Retry-After", "1");
    w.SetHeader("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(503);
    w.Write("{\"error\":\"demasiadas vistas previas en curso, reintente\"}\n");
    respond();
}

void Session::releaseBudget() {
    if (budgetHeld_ == 0) return;
    std::size_t n = budgetHeld_;
    budgetHeld_ = 0;
    sh_->budget.Give(n);
}

// Whether the rest of the body is already here and can be skipped, keeping the connection
// usable for the next request.
bool Session::bodyConsumed() {
    auto& parser = cur_->parser;
    if (parser.is_done()) return true;
    auto& body = parser.get().body();
    body.cap = 0;
    body.data = {};
    parser.eager(true);
    while (buf_.size() > 0 && !parser.is_done()) {
        error_code ec;
        std::size_t n = parser.put(buf_.data(), ec);
        buf_.consume(n);
        if (ec) break;
    }
    return parser.is_done();
}

void Session::respond() {
    if (closed_) return;
    // A waiting timer is no longer needed once the answer is here.
    if (atFn_) {
        atFn_ = nullptr;
        ++timerGen_;
        timer_.cancel();
    }
    ResponseWriter& w = cur_->w;
    if (!w.wroteHeader()) w.WriteHeader(200);
    watchLive_ = false;
    // A large answer waits for room in the answers budget. One that a GET built is dropped
    // meanwhile and built again when its turn comes, so a crowd of clients that never read
    // holds no more than the budget; any other is let through, its size bounded elsewhere.
    if (std::size_t size = w.body().size(); size > kSmallAnswer && answerHeld_ < size) {
        std::size_t need = size - answerHeld_;
        bool again = w.deferred() && (cur_->req.method == "GET" || cur_->req.method == "HEAD");
        if (!again) {
            sh_->answers.Force(need);
            answerHeld_ = size;
        } else if (sh_->answers.TakeOrQueue(shared_from_this(), need, size)) {
            answerHeld_ = size;
        } else {
            giveBack(std::make_shared<std::string>(cur_->w.TakeBody()), 0);
            cur_->w = ResponseWriter{};
            return watchHangup();  // budgetGranted builds it again
        }
    }
    bool close = closeAfter_ || !keepAlive_ || sh_->shutdownFlag.load() || !bodyConsumed();
    int status = w.status();
    ResponseHead head{close, http10_, status >= 200 && status != 204 && status != 304};
    out_.clear();
    AppendResponseHead(out_, w, head);
    std::string_view body = (head.bodyAllowed && !isHead_) ? std::string_view(w.body()) : std::string_view{};
    write(body, close);
}

// The handler runs again for an answer that waited for the answers budget.
void Session::rerun() {
    exchangeGen_.fetch_add(1);
    finished_.store(false);
    cur_->w.attach(weak_from_this());
    runHandler();
    if (cur_->w.deferred()) return watchHangup();
    respond();
}

void Session::write(std::string_view body, bool close) {
    phase_ = Phase::writing;
    pending_ = {asio::buffer(out_), asio::buffer(body.data(), body.size())};
    writeMore(close);
}

// Writes in steps, each with its own time limit: a client that takes nothing for
// kWriteIdleLimit loses the connection, however large the answer.
void Session::writeMore(bool close) {
    if (pending_[0].size() + pending_[1].size() == 0) return afterWrite({}, close);
    std::uint64_t gen = ++timerGen_;
    timer_.expires_after(kWriteIdleLimit);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
        if (!ec && gen == self->timerGen_) self->closeNow();
    });
    sock_.async_write_some(pending_, [self = shared_from_this(), close](error_code ec, std::size_t n) {
        ++self->timerGen_;
        self->timer_.cancel();
        if (ec) return self->afterWrite(ec, close);
        for (auto& b : self->pending_) {
            std::size_t used = std::min(n, b.size());
            b += used;
            n -= used;
        }
        self->writeMore(close);
    });
}

// Bad input before any handler: answered in plain text, then the connection ends.
void Session::failRequest(int status) {
    if (timerArmed_) cancelTimer();
    out_ = PlainRefusal(status);
    write({}, true);
}

void Session::afterWrite(error_code ec, bool close) {
    std::size_t held = std::exchange(answerHeld_, 0);
    if (cur_ && (std::exchange(rendered_, false) || cur_->w.body().capacity() > kSmallAnswer)) {
        giveBack(std::shared_ptr<void>(std::move(cur_)), held);
    } else {
        cur_.reset();
        if (held > 0) sh_->answers.Give(held);
    }
    releaseBudget();
    if (out_.capacity() > 4096) std::string().swap(out_);
    if (ec) return closeNow();
    endActive();
    if (close) return linger();
    keepAlive_ = false;
    expectContinue_ = continueSent_ = closeAfter_ = isHead_ = http10_ = outsideDrain_ = false;
    if (sh_->shutdownFlag.load()) return closeNow();
    if (buf_.size() > 0) {  // a pipelined request is already here
        beginActive();
        phase_ = Phase::reading;
        return parseHeader();
    }
    buf_.shrink_to_fit();  // idle connections hold no buffer
    waitReadable();
}

// What a render or a large answer leaves behind was mostly allocated on another thread, and
// freeing it here can wait on that thread's allocator (its lock, held across a trim or an
// unmap that interrupts every processor the agent runs on) for most of a millisecond: every
// connection served on this I/O thread would wait with it. The pool frees it instead, and
// only then is the answer's room in the budget given back.
void Session::giveBack(std::shared_ptr<void> owned, std::size_t held) {
    sh_->pool.Submit([sh = sh_, owned = std::move(owned), held]() mutable {
        owned.reset();
        if (held > 0) sh->answers.Give(held);
    });
}

void Session::linger() {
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

void Session::discard() {
    buf_.clear();
    sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->closeNow();
        self->discard();
    });
}

void Session::closeNow() {
    if (closed_) return;
    closed_ = true;
    idle_.store(false, std::memory_order_relaxed);
    ++timerGen_;
    timer_.cancel();
    error_code ec;
    sock_.close(ec);
    endActive();
    if (!bodyNext_) releaseBudget();  // a queued body read gives it back when granted
    // A wait that was timed by this connection ends now, so that the store lets go of it.
    fireAt();
    if (stream_) endStream(*stream_);
}

}  // namespace qvx::httpapi::detail

namespace qvx::httpapi::detail {

// The longest a stream's write may wait for its reader.
constexpr auto kStreamWriteLimit = std::chrono::seconds(60);

// The side of a stream that other threads touch; the writing is the I/O thread's.
struct Session::Stream final : StreamSink {
    std::weak_ptr<Session> session;
    std::shared_ptr<Shared> sh;
    asio::io_context* ioc = nullptr;

    mutable std::mutex mu;
    std::string pending;          // guarded by mu
    std::size_t inFlight = 0;     // guarded by mu: handed to the socket, not yet written
    bool writing = false;         // guarded by mu: a write is queued or running
    bool over = false;            // guarded by mu
    std::function<void()> ended;  // guarded by mu; run once, on the I/O thread

    bool Push(std::string_view data) override {
        {
            std::lock_guard lock(mu);
            if (over) return false;
            pending.append(data);
            if (writing) return true;
            writing = true;
        }
        sh->Post(*ioc, [s = session.lock()] {
            if (s) s->streamWrite();
        });
        return true;
    }

    std::size_t Unwritten() const override {
        std::lock_guard lock(mu);
        return pending.size() + inFlight;
    }

    void Close() override {
        sh->Post(*ioc, [s = session.lock()] {
            if (s) s->closeNow();
        });
    }
};

void Session::endStream(Stream& st) {
    std::function<void()> ended;
    {
        std::lock_guard lock(st.mu);
        st.over = true;
        std::string().swap(st.pending);
        ended = std::move(st.ended);
        st.ended = nullptr;
    }
    if (ended) ended();
}

std::shared_ptr<StreamSink> Session::OpenStream(std::function<void()> ended) {
    if (finished_.exchange(true)) return nullptr;
    auto st = std::make_shared<Stream>();
    st->session = weak_from_this();
    st->sh = sh_;
    st->ioc = &ioc_;
    st->ended = std::move(ended);
    // The head is made now, while the handler still owns the writer. No length: the body
    // ends with the connection.
    ResponseWriter& w = cur_->w;
    if (!w.wroteHeader()) w.WriteHeader(200);
    AppendResponseHead(st->pending, w, ResponseHead{true, http10_, false});
    st->writing = true;
    bool posted = sh_->Post(ioc_, [self = shared_from_this(), st] {
        if (self->closed_) return self->endStream(*st);
        self->stream_ = st;
        if (self->atFn_) {
            self->atFn_ = nullptr;
            ++self->timerGen_;
            self->timer_.cancel();
        }
        // The request is done with, and a stream is no request in progress: a stop does not
        // wait for it.
        self->cur_.reset();
        self->releaseBudget();
        self->endActive();
        // The stream reads the socket itself from here: the hang-up watch of a waiting
        // request stands down.
        self->watchLive_ = false;
        self->phase_ = Phase::writing;
        self->buf_.consume(self->buf_.size());
        self->buf_.shrink_to_fit();
        self->streamWrite();
        self->streamRead();
    });
    if (!posted) return nullptr;
    return st;
}

void Session::streamWrite() {
    if (closed_ || !stream_) return;
    {
        std::lock_guard lock(stream_->mu);
        if (stream_->pending.empty()) {
            stream_->writing = false;
            return;
        }
        out_.clear();
        out_.swap(stream_->pending);
        stream_->inFlight = out_.size();
    }
    // A reader that takes nothing for this long has gone without closing: its connection is
    // given back.
    timer_.expires_after(kStreamWriteLimit);
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](error_code ec) {
        if (ec || gen != self->timerGen_) return;
        self->closeNow();
    });
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
        ++self->timerGen_;
        self->timer_.cancel();
        {
            std::lock_guard lock(self->stream_->mu);
            self->stream_->inFlight = 0;
        }
        // A burst's buffer is not kept for the quiet that follows.
        if (self->out_.capacity() > 64 * 1024) std::string().swap(self->out_);
        if (ec) return self->closeNow();
        self->streamWrite();
    });
}

// What an event-stream client sends after its request is nothing; reading is how its going
// away is noticed.
void Session::streamRead() {
    if (closed_) return;
    sock_.async_read_some(buf_.prepare(256), [self = shared_from_this()](error_code ec, std::size_t n) {
        if (ec) return self->closeNow();
        self->buf_.commit(n);
        self->buf_.consume(self->buf_.size());
        self->streamRead();
    });
}

}  // namespace qvx::httpapi::detail
