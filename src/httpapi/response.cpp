/*
 * Builds the text of HTTP/1.1 response heads and of short refusals. AppendResponseHead writes the
 * status and headers a handler left in the ResponseWriter, then adds date, length and connection
 * headers itself from the body and the ResponseHead flags. PlainRefusal returns a whole response,
 * body included, and needs no ResponseWriter.
 */
#include "httpapi/detail/response.h"

#include <boost/beast/http/status.hpp>

#include <ctime>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/system.h"

namespace qvx::httpapi {

namespace {

namespace http = boost::beast::http;

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread.
std::string_view httpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local char text[40];
    thread_local std::size_t len = 0;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        const std::tm tm = platform::UtcTime(now);
        len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedSecond = now;
    }
    // The view points into this thread's buffer, which a later call may overwrite, so it must be
    // copied out at once.
    return {text, len};
}

// A CR or LF in a value becomes a space, so a value cannot start a header line of its own.
void appendClean(std::string& out, std::string_view v) {
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

void AppendResponseHead(std::string& out, const ResponseWriter& w, const ResponseHead& head) {
    int status = w.status();
    out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
    out.append(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)))).append("\r\n");
    for (const auto& h : w.headers()) {
        // These three are settled below; a handler's own copy could contradict the real body size
        // or the connection's fate.
        if (text::EqualFoldASCII(h.name, "Content-Length") || text::EqualFoldASCII(h.name, "Connection") ||
            text::EqualFoldASCII(h.name, "Transfer-Encoding"))
            continue;
        out.append(h.name).append(": ");
        appendClean(out, h.value);
        out.append("\r\n");
    }
    out.append("Date: ").append(httpDate()).append("\r\n");
    // The length is the body's size now, so the body must be complete before the head is built.
    if (head.bodyAllowed) out.append("Content-Length: ").append(std::to_string(w.body().size())).append("\r\n");
    if (head.close) out.append("Connection: close\r\n");
    else if (head.http10) out.append("Connection: keep-alive\r\n");  // else a 1.0 client waits for the close
    out.append("\r\n");
}

// A status other than 431, 408 or 501 comes out as 400.
std::string PlainRefusal(int status) {
    std::string_view text = status == 431   ? "431 Request Header Fields Too Large"
                            : status == 408 ? "408 Request Timeout"
                            : status == 501 ? "501 Not Implemented"
                                            : "400 Bad Request";
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        text, text.size(), text);
}

}  // namespace qvx::httpapi
