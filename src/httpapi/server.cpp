/*
 * Routes the API's requests and holds the helpers its handlers share. A request passes the CORS
 * layer, then the loopback Host check, then the Mux, and on guarded routes the access check,
 * before its handler runs. Handlers that must wait or block go through the offload, withBody,
 * listPrinters and waitResult helpers, which defer the response and continue in a callback; where
 * Defer gives nothing, they do the work inline. A deferred response ends when the continuation
 * calls the Done it was given, so each of its paths has to call it. The handlers capture the
 * Server by plain pointer, so the Server must outlive them.
 */
#include "httpapi/detail/server.h"

#include <boost/url/ipv6_address.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/json_text.h"
#include "common/text.h"
#include "httpapi/httpapi.h"
#include "security/security.h"

namespace qvx::httpapi {

JSONObject& JSONObject::Str(std::string_view key, std::string_view value) {
    return Raw(key, json_text::Quoted(value));
}

JSONObject& JSONObject::Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }

JSONObject& JSONObject::Int(std::string_view key, std::int64_t value) { return Raw(key, std::to_string(value)); }

// Takes text that is already JSON and does not check it; Str, Bool and Int all end here. A key set
// twice keeps the last value, and fields come out in the container's order, not the order of the
// calls.
JSONObject& JSONObject::Raw(std::string_view key, std::string encoded) {
    fields_.insert_or_assign(std::string(key), std::move(encoded));
    return *this;
}

std::string JSONObject::Encode() const {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : fields_) {
        if (!first) out.push_back(',');
        first = false;
        json_text::AppendString(out, key);
        out.push_back(':');
        out.append(value);
    }
    out.push_back('}');
    return out;
}

void writeJSON(ResponseWriter& w, int status, const JSONObject& value) {
    w.SetHeader("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(status);
    std::string body = value.Encode();
    body.push_back('\n');
    w.Write(body);
}

void writeJSONError(ResponseWriter& w, int status, std::string_view message) {
    writeJSON(w, status, JSONObject().Str("error", message));
}

// A body that is not valid UTF-8 is taken as Latin-1, each byte becoming the code point of the
// same number: the lone byte 0xF1 becomes U+00F1, written as 0xC3 0xB1. Two output bytes per input
// byte is the most this needs, hence the reserve. Valid UTF-8 is returned unchanged.
Result<std::string> readBodyUTF8(Request& r) {
    auto body = r.ReadBody(kMaxBodyBytes);
    if (!body) return FailWrap("no se pudo leer el body", body.error());
    if (text::IsValidUTF8(*body)) return std::move(*body);
    std::string out;
    out.reserve(body->size() * 2);
    for (unsigned char c : *body) text::AppendUTF8(out, c);
    return out;
}

// Without a deferrable exchange the work runs on the spot with a Done that does nothing, as the
// response then ends when the handler returns. Otherwise the lambdas hold the exchange by shared
// pointer until Finish has been called.
void offload(ResponseWriter& w, std::function<void(Done done)> work) {
    auto ex = w.Defer();
    if (!ex) return work([] {});
    ex->Blocking([ex, work = std::move(work)] { work([ex] { ex->Finish(); }); });
}

void withBody(ResponseWriter& w, std::function<void(Done done)> next) {
    auto ex = w.Defer();
    if (!ex) return next([] {});
    ex->ReadBody(kMaxBodyBytes, [ex, next = std::move(next)] { next([ex] { ex->Finish(); }); });
}

void offloadRender(ResponseWriter& w, std::function<void(Done done)> work) {
    auto ex = w.Defer();
    if (!ex) return work([] {});
    // Render returns false when it does not take the work. The callback will not run then, so the
    // refusal is written and the exchange finished here.
    if (ex->Render([ex, work = std::move(work)] { work([ex] { ex->Finish(); }); })) return;
    w.SetHeader("Retry-After", "1");
    writeJSONError(w, 503, "demasiadas vistas previas en curso, reintente");
    ex->Finish();
}

void withBodyForRender(ResponseWriter& w, std::function<void(Done done)> next) {
    auto ex = w.Defer();
    if (!ex) return next([] {});
    ex->ReadBodyForRender(kMaxBodyBytes, [ex, next = std::move(next)] { next([ex] { ex->Finish(); }); });
}

// Two parties may answer: the listing's callback and the deadline timer. Whichever first turns the
// shared flag to true writes the response, and the other returns without touching it. Forget alone
// would not do, because run may already have taken the callback out of the queue when the timer
// fires.
void Server::listPrinters(ResponseWriter& w, ListingFunc then) {
    auto ex = w.Defer();
    if (!ex) return then(list_(), [] {});
    ex->OutsideDrain();
    // The listing ends within its own limit; this deadline is for one that does not.
    static constexpr auto kWaitLimit = printout::kListingLimit + std::chrono::seconds(2);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto ticket = listing_->Get([ex, then, answered](const PrinterListing::Listing& printers) {
        if (answered->exchange(true)) return;
        then(printers, [ex] { ex->Finish(); });
    });
    // A recent result, or a thread that failed to start, runs the callback inside Get; the
    // response is then done and needs no timer.
    if (answered->load()) return;
    // The listing is captured along with the ticket, because a ticket means something only to the
    // PrinterListing that issued it.
    ex->At(std::chrono::steady_clock::now() + kWaitLimit, [ex, &w, answered, ticket, listing = listing_] {
        listing->Forget(ticket);
        if (answered->exchange(true)) return;
        writeJSONError(w, 500, fmt::format("cannot list printers: no answer within {}", FormatDuration(kWaitLimit)));
        ex->Finish();
    });
}

void Server::waitResult(ResponseWriter& w, const std::string& id,
                        std::function<void(std::optional<jobs::Job>)> then) {
    auto ex = w.Defer();
    if (!ex) return then(store_->WaitResult(id, opts_.waitResultTimeout));
    // The deadline is fixed once, now; the connection's timer keeps it and the store only
    // tells the job's changes. A waiter costs a socket, a timer and a list entry.
    auto now = std::chrono::steady_clock::now();
    auto room = std::chrono::steady_clock::time_point::max() - now;
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.waitResultTimeout);
    // Adding a very long timeout to now would overflow the clock's range, so a limit beyond the
    // room left becomes the latest time point instead.
    auto deadline = limit > room ? std::chrono::steady_clock::time_point::max() : now + limit;
    auto wait = store_->WaitResultAsync(
        id, deadline, [ex](std::function<void()> f) { ex->Blocking(std::move(f)); }, std::move(then));
    // Expire is what ends the wait at the deadline; the store is given the time but relies on this
    // timer.
    ex->At(deadline, [wait] { wait->Expire(); });
}

// Gives the path one canonical spelling: a leading slash, no empty or "." segments, ".." resolved,
// and a final slash kept if there was one. "/a//b/../c/" becomes "/a/c/", and "" becomes "/".
// Escapes are not decoded here, so "%2e" stays an ordinary segment.
std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
    // The bound includes path.size() so that a path ending in a slash gets one last, empty
    // segment, which is skipped.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view seg = path.substr(pos, slash - pos);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();  // ".." at the root stays at the root
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        pos = slash + 1;
    }
    std::string out;
    out.reserve(path.size() + 1);
    for (auto seg : segments) out.append("/").append(seg);
    if (out.empty()) out = "/";
    if (path.back() == '/' && out != "/") out.push_back('/');
    return out;
}

void Mux::Handle(std::string pattern, HandlerFunc handler) { routes_.push_back({std::move(pattern), std::move(handler)}); }

// A pattern ending in a slash matches as a prefix, any other only as a whole, and the longest
// match wins whatever the order of registration. "/jobs/42/preview" therefore reaches "/jobs/",
// while "/jobs" matches only itself. The pointer goes into routes_, so a later Handle may
// invalidate it.
const Mux::Route* Mux::match(std::string_view p) const {
    const Route* best = nullptr;
    for (const auto& route : routes_) {
        bool hit = route.pattern.ends_with('/') ? p.starts_with(route.pattern) : p == route.pattern;
        if (hit && (best == nullptr || route.pattern.size() > best->pattern.size())) best = &route;
    }
    return best;
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent-encodes every byte a path (or, with `query`, a query) may not hold as it is, so the
// redirect target stays a path on this origin: a backslash, a control or a non-ASCII byte
// would otherwise let a browser read "/\host" as another host. A "%" that starts a valid
// escape is kept.
void appendEncoded(std::string& out, std::string_view s, bool query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos ||
                     (query && c == '?');
        // "%2F" passes through as it is, while the percent sign of "%zz" becomes "%25".
        if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) plain = true;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

// Routing works on the decoded path; the listener has refused undecodable ones already.
std::string decodedPath(const Request& r) {
    auto decoded = Unescape(r.path, false);
    return decoded ? std::move(*decoded) : r.path;
}

}  // namespace

// A path that is not in canonical form is answered with a redirect to its clean spelling, query
// included, and no handler runs. Only CONNECT skips this step.
void Mux::Serve(ResponseWriter& w, Request& r) const {
    if (r.method != "CONNECT") {
        std::string clean = cleanPath(r.path);
        if (clean != r.path) {
            std::string location;
            appendEncoded(location, clean, false);
            if (!r.rawQuery.empty()) {
                location.push_back('?');
                appendEncoded(location, r.rawQuery, true);
            }
            w.SetHeader("Location", std::move(location));
            w.WriteHeader(301);
            return;
        }
    }
    const Route* route = match(decodedPath(r));
    if (route == nullptr) return WriteTextError(w, 404, "404 page not found");
    route->handler(w, r);
}

// Being the outermost layer, it puts the CORS headers on the inner layers' 401, 403 and 404
// answers too, so that a page of an allowed origin can read them. An origin that is not allowed
// gets no Allow-Origin header, but its request still goes on: refusing it is the access check's
// task.
HandlerFunc withLocalCors(HandlerFunc next, std::vector<std::string> allowedOrigins) {
    return [next = std::move(next), allowed = std::move(allowedOrigins)](ResponseWriter& w, Request& r) {
        std::string_view origin = r.Header("Origin");
        if (!origin.empty() && security::OriginAllowed(origin, allowed)) {
            w.SetHeader("Access-Control-Allow-Origin", std::string(origin));
            w.SetHeader("Vary", "Origin");
        }
        w.SetHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
        w.SetHeader("Access-Control-Allow-Headers", "Content-Type,X-Agent-Token,X-Wait");
        // A browser's preflight does not carry the token itself, so it has to be answered before
        // the access check.
        if (r.method == "OPTIONS") return w.WriteHeader(204);
        next(w, r);
    };
}

HandlerFunc withAccessCheck(std::string token, std::vector<std::string> allowedOrigins, HandlerFunc next) {
    return [token = std::move(token), allowed = std::move(allowedOrigins), next = std::move(next)](
               ResponseWriter& w, Request& r) {
        // The header first, then the query parameter; both trimmed.
        std::string presented(text::TrimSpace(r.Header("X-Agent-Token")));
        // A browser's EventSource cannot set headers, so the query parameter is its way to present
        // a token.
        if (presented.empty()) presented = std::string(text::TrimSpace(r.QueryValue("token")));
        switch (security::Decide(token, presented, text::TrimSpace(r.Header("Origin")), allowed)) {
            case security::Access::admitted:
                return next(w, r);
            case security::Access::originRefused:
                return WriteTextError(w, 403, "origin not allowed");
            case security::Access::unauthorized:
                return WriteTextError(w, 401, "unauthorized");
        }
    };
}

namespace {

// An IPv4 address in any form inet_aton takes: one to four parts, each decimal, octal (a
// leading 0) or hexadecimal ("0x"), the last filling the bytes left ("127.1", "2130706433",
// "0x7f.1"). Browsers and resolvers read these as the address they name.
std::optional<std::uint32_t> parseInetAton(std::string_view s) {
    std::uint32_t parts[4];
    std::size_t count = 0;
    while (true) {
        if (s.empty() || count == 4) return std::nullopt;
        unsigned base = 10;
        if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        } else if (s[0] == '0') {
            base = 8;
        }
        std::uint64_t v = 0;
        std::size_t digits = 0;
        while (!s.empty() && s[0] != '.') {
            char c = s[0];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return std::nullopt;
            // Catches 8 and 9 in an octal part: "010" is 8, but "08" is no address.
            if (d >= base) return std::nullopt;
            v = v * base + d;
            // Checked after each digit, so v never exceeds 32 bits before the next multiplication
            // and the 64-bit arithmetic cannot wrap.
            if (v > 0xffffffffu) return std::nullopt;
            s.remove_prefix(1);
            ++digits;
        }
        if (digits == 0 && base != 16) return std::nullopt;  // "0x" alone is 0, as inet_aton has it
        parts[count++] = static_cast<std::uint32_t>(v);
        if (s.empty()) break;
        s.remove_prefix(1);  // the "."
    }
    std::uint32_t addr = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xff) return std::nullopt;
        // Each part but the last fills one byte from the top: in "127.1" the 127 lands in bits 24
        // to 31 and the 1 is left as the last part.
        addr |= parts[i] << (24 - 8 * i);
    }
    std::uint32_t last = parts[count - 1];
    // The last part may use only the bytes the others left: with two parts that is 24 bits, with
    // four it is 8. A single part may fill all 32, and is tested apart because shifting a 32-bit
    // value by 32 is undefined.
    if (count > 1 && last >> (8 * (5 - count)) != 0) return std::nullopt;
    return addr | last;
}

}  // namespace

bool isLoopbackName(std::string_view host) {
    if (text::EqualFoldASCII(host, "localhost")) return true;
    if (auto v4 = parseInetAton(host)) return (*v4 >> 24) == 127;
    if (auto v6 = boost::urls::parse_ipv6_address(host)) {
        if (v6->is_loopback()) return true;
        return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
    }
    return false;
}

// Splits off the port and judges the host alone: "[::1]:8080" gives "::1" and ":8080". Brackets
// must hold an IPv6 address, so "[localhost]" fails, and a bare "::1" fails too, since its first
// colon is taken as the start of a port. An empty port, as in "localhost:", is accepted.
bool hostHeaderIsLoopback(std::string_view hostHeader) {
    if (hostHeader.empty()) return true;  // no name to rebind: not a browser
    std::string_view host = hostHeader, port;
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!boost::urls::parse_ipv6_address(host)) return false;
    } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (!port.empty()) {
        if (port.front() != ':') return false;
        for (char c : port.substr(1))
            if (c < '0' || c > '9') return false;
    }
    return isLoopbackName(host);
}

HandlerFunc withLoopbackHost(HandlerFunc next) {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
        // An absolute-form target names the host the client meant, whatever Host says.
        if (r.loopbackListener && (!hostHeaderIsLoopback(text::TrimSpace(r.Header("Host"))) ||
                                   !hostHeaderIsLoopback(r.targetAuthority)))
            return WriteTextError(w, 403, "host not allowed");
        next(w, r);
    };
}

// statusBoard_ and events_ are built from opts_, so opts_ must stay declared before them in the
// class, as members are initialized in declaration order.
Server::Server(ServerOptions opts, jobs::Store* store)
    : opts_(std::move(opts)),
      statusBoard_(opts_.statusBoard ? opts_.statusBoard : std::make_shared<printout::StatusBoard>()),
      events_(opts_.events ? opts_.events : NewEventHub(opts_.eventOptions)),
      store_(store),
      started_(std::chrono::steady_clock::now()) {
    setPrinterLister(printout::ListInstalled);
    routes();
    watchPrinters();
}

// Keeps the function twice: list_ serves the inline path of listPrinters, which calls it directly
// each time, while listing_ shares one run among callers and reuses its result for two seconds.
void Server::setPrinterLister(std::function<PrinterListing::Listing()> list) {
    list_ = list;
    listing_ = std::make_shared<PrinterListing>(std::move(list), std::chrono::seconds(2));
}

namespace {

struct RouteEntry {
    std::string_view pattern;
    void (Server::*handler)(ResponseWriter&, Request&);
    // When false, the route answers without a token or an origin check, so it must expose nothing
    // private.
    bool guarded;  // behind the access check
};

constexpr RouteEntry kRoutes[] = {
    {"/health", &Server::handleHealth, false},
    {"/printers", &Server::handlePrinters, true},
    {"/printers/status", &Server::handlePrinterStatus, true},
    {"/events", &Server::handleEvents, true},
    {"/print", &Server::handlePrint, true},
    {"/jobs", &Server::handleJobs, true},
    {"/jobs/", &Server::handleJobByID, true},
    {"/preview", &Server::handlePreview, true},
    // The status page's files hold no data; every call the page makes is checked as usual.
    {"/ui", &Server::handleUI, false},
    {"/ui/", &Server::handleUI, false},
    // The API's description, public like the page's files.
    {"/openapi.json", &Server::handleOpenAPI, false},
};

}  // namespace

std::vector<std::string_view> routePatterns() {
    std::vector<std::string_view> out;
    for (const auto& route : kRoutes) out.push_back(route.pattern);
    return out;
}

// The access check wraps each guarded handler rather than the Mux, so an unknown path gets 404
// with or without a token. Token and origins are copied into the wrapper, so a later change to
// opts_ would not reach it.
void Server::routes() {
    for (const auto& route : kRoutes) {
        HandlerFunc h = [this, f = route.handler](ResponseWriter& w, Request& r) { (this->*f)(w, r); };
        if (route.guarded) h = withAccessCheck(opts_.token, opts_.allowedOrigins, std::move(h));
        mux_.Handle(std::string(route.pattern), std::move(h));
    }
}

// The layers are wrapped from the inside out, the last one added being the first to see a request.
// The result holds a plain pointer to this Server, so whoever keeps the handler must keep the
// Server alive as well.
HandlerFunc Server::Handler() const {
    HandlerFunc routed = [this](ResponseWriter& w, Request& r) { mux_.Serve(w, r); };
    // The listener says whether it is bound to loopback: the configured text may spell the
    // same address many ways ("[::1]", "127.1").
    routed = withLoopbackHost(std::move(routed));
    return withLocalCors(std::move(routed), opts_.allowedOrigins);
}

void Server::handleHealth(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    // Taken from the steady clock, so a change of the system time does not make the uptime jump.
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    writeJSON(w, 200,
              JSONObject()
                  .Str("status", "ok")
                  .Str("service", "quorvex_printing_service")
                  .Str("version", "1.0.0")
                  .Int("uptimeSec", up.count())
                  .Bool("stubMode", opts_.stubMode));
}

std::shared_ptr<Server> NewServer(ServerOptions opts, jobs::Store* store) {
    return std::make_shared<Server>(std::move(opts), store);
}

}  // namespace qvx::httpapi
