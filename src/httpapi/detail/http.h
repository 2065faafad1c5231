#pragma once
// The HTTP vocabulary that handlers share: one request as the server hands it over, the
// response a handler builds, the connection behind it for answers given later, and the
// handler signature.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qvx::httpapi {

struct HeaderField {
    std::string name;
    std::string value;
};

class Request {
public:
    std::string method;               // as received, compared case-sensitively
    std::string path;                 // the escaped path of the request target
    std::string rawQuery;             // after "?", without it; empty when absent
    std::vector<HeaderField> headers; // in arrival order
    // The authority of an absolute-form target ("http://host:port/path"); empty otherwise.
    std::string targetAuthority;
    // Set by the listener when it is bound to a loopback address: the Host check applies.
    bool loopbackListener = false;

    // The first value of a header, "" when absent.
    std::string_view Header(std::string_view name) const;
    // The first value of a query parameter, decoded ("+" as space); "" when absent.
    std::string QueryValue(std::string_view name) const;

    // The body up to `limit` bytes; bytes beyond the limit are left unread. Over a connection
    // it is the body Exchange::ReadBody read, handed over once: a later call gives it empty.
    // Without a reader (a request built by hand) the body is empty.
    Result<std::string> ReadBody(std::size_t limit);
    std::function<Result<std::string>(std::size_t limit)> bodyReader;
};

// The open end of an answer without a length (an event stream): what is pushed, from any
// thread, goes out in order until either side ends it.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // Queues `data` and returns at once; false once the stream has ended.
    virtual bool Push(std::string_view data) = 0;
    // Bytes pushed and not yet taken by the connection: how far the reader is behind.
    virtual std::size_t Unwritten() const = 0;
    // Ends the stream: the connection closes at once, whatever is still queued.
    virtual void Close() = 0;
};

// The connection behind one request, for a handler that answers after it has returned.
// Whatever it runs later runs on the server's small work pool, never on an I/O thread.
class Exchange {
public:
    virtual ~Exchange() = default;
    // Reads the body on the connection's I/O thread, at most `limit` bytes (the rest is left
    // unread), holding no thread while it trickles in; then runs `next`, in which
    // Request::ReadBody gives what was read.
    virtual void ReadBody(std::size_t limit, std::function<void()> next) = 0;
    // ReadBody whose `next` runs as Render runs its task: on the render pool, or not at all
    // with a 503 (Retry-After) answer when that pool's queue is full.
    virtual void ReadBodyForRender(std::size_t limit, std::function<void()> next) = 0;
    // Runs `f` on the small pool kept for CPU-heavy renders (previews), apart from the pool
    // that /print, /jobs and cancel use; false, and `f` is dropped, when its queue is full.
    // The stop does not wait for a request that renders.
    virtual bool Render(std::function<void()> f) = 0;
    // The stop's drain does not wait for this request (a listing that may hang, a render):
    // it is answered if it can be before the connections close, and cut off otherwise.
    virtual void OutsideDrain() = 0;
    // Runs `f` soon: the place for what may block a little (the store's lock, a snapshot
    // write, the printer listing), never for waiting on a client.
    virtual void Blocking(std::function<void()> f) = 0;
    // Runs `f` at `when`, or as soon as the connection closes if that comes first. One per
    // request.
    virtual void At(std::chrono::steady_clock::time_point when, std::function<void()> f) = 0;
    // Sends the response the writer holds. Once; the request and the writer stay valid until
    // then.
    virtual void Finish() = 0;
    // Instead of Finish: sends the status and headers the writer holds, then keeps the
    // connection for a body that ends with it. The connection serves no further request;
    // `ended` runs once, on the connection's I/O thread, when the stream ends (the client
    // went, Close, a write failed, the listener stops) and must not block. Nothing when the
    // connection cannot stream.
    virtual std::shared_ptr<StreamSink> OpenStream(std::function<void()> ended) {
        (void)ended;
        return nullptr;
    }
};

class ResponseWriter {
public:
    // For a handler that cannot answer before it returns: the connection, which then waits
    // for Finish. nullptr for a writer with no connection (a handler called directly), where
    // the handler answers before it returns.
    std::shared_ptr<Exchange> Defer() {
        auto ex = exchange_.lock();
        if (ex && !deferred_) deferred_ = true;
        return ex;
    }
    bool deferred() const { return deferred_; }
    void attach(std::weak_ptr<Exchange> ex) { exchange_ = std::move(ex); }

    // Header changes after the status was sent are ignored, as the status line and the
    // headers leave together.
    void SetHeader(std::string_view name, std::string value);
    void DelHeader(std::string_view name);
    std::string_view GetHeader(std::string_view name) const;
    const std::vector<HeaderField>& headers() const { return headers_; }

    // The first call fixes the status; later calls are ignored.
    void WriteHeader(int status);
    // Appends to the body, sending status 200 first if no status was set.
    void Write(std::string_view data);
    // Write for a body built elsewhere: taken without a copy when it is the whole body.
    void WriteString(std::string&& data);

    bool wroteHeader() const { return wroteHeader_; }
    int status() const { return status_; }
    const std::string& body() const { return body_; }
    // The body, moved out: for whoever gives its memory back.
    std::string TakeBody() { return std::exchange(body_, std::string()); }

private:
    std::vector<HeaderField> headers_;
    std::string body_;
    int status_ = 200;
    bool wroteHeader_ = false;
    bool deferred_ = false;
    std::weak_ptr<Exchange> exchange_;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error answer: any Content-Length dropped, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the message and one newline. Headers set before stay.
void WriteTextError(ResponseWriter& w, int status, std::string_view message);

// Decodes %XX escapes; with plusAsSpace "+" becomes a blank (query form). Fails on a
// malformed escape: a "%" not followed by two hex digits.
Result<std::string> Unescape(std::string_view s, bool plusAsSpace);

}  // namespace qvx::httpapi
