#include "httpapi/server.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include <utility>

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

Result<std::string> readBodyUTF8(Request& r) {
    auto body = r.ReadBody(kMaxBodyBytes);
    if (!body) return FailWrap("no se pudo leer el body", body.error());
    if (text::IsValidUTF8(*body)) return std::move(*body);
    std::string out;
    out.reserve(body->size() * 2);
    for (unsigned char c : *body) text::AppendUTF8(out, c);
    return out;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> segments;
    std::size_t pos = 0;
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

void Mux::Handle(std::string pattern, HandlerFunc handler, bool mayBlock) {
    routes_.push_back({std::move(pattern), std::move(handler), mayBlock});
}

const Mux::Route* Mux::match(std::string_view p) const {
    const Route* best = nullptr;
    for (const auto& route : routes_) {
        bool hit = route.pattern.ends_with('/') ? p.starts_with(route.pattern) : p == route.pattern;
        if (hit && (best == nullptr || route.pattern.size() > best->pattern.size())) best = &route;
    }
    return best;
}

namespace {

// Routing works on the decoded path; the listener has refused undecodable ones already.
std::string decodedPath(const Request& r) {
    auto decoded = security::Unescape(r.path, false);
    return decoded ? std::move(*decoded) : r.path;
}

}  // namespace

void Mux::Serve(ResponseWriter& w, Request& r) const {
    if (r.method != "CONNECT") {
        std::string clean = cleanPath(r.path);
        if (clean != r.path) {
            if (!r.rawQuery.empty()) clean.append("?").append(r.rawQuery);
            w.SetHeader("Location", std::move(clean));
            w.WriteHeader(301);
            return;
        }
    }
    const Route* route = match(decodedPath(r));
    if (route == nullptr) return security::WriteTextError(w, 404, "404 page not found");
    route->handler(w, r);
}

bool Mux::MayBlock(const Request& r) const {
    if (r.method != "CONNECT" && cleanPath(r.path) != r.path) return false;
    const Route* route = match(decodedPath(r));
    return route != nullptr && route->mayBlock;
}

HandlerFunc withLocalCors(HandlerFunc next, std::vector<std::string> allowedOrigins) {
    return [next = std::move(next), allowed = std::move(allowedOrigins)](ResponseWriter& w, Request& r) {
        std::string_view origin = r.Header("Origin");
        if (!origin.empty() && security::OriginAllowed(origin, allowed)) {
            w.SetHeader("Access-Control-Allow-Origin", std::string(origin));
            w.SetHeader("Vary", "Origin");
        }
        w.SetHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
        w.SetHeader("Access-Control-Allow-Headers", "Content-Type,X-Agent-Token,X-Wait");
        if (r.method == "OPTIONS") return w.WriteHeader(204);
        next(w, r);
    };
}

bool isLoopbackName(std::string_view host) {
    if (security::HeaderNameEqual(host, "localhost")) return true;
    if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->to_bytes()[0] == 127;
    if (auto v6 = boost::urls::parse_ipv6_address(host)) {
        if (v6->is_loopback()) return true;
        return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
    }
    return false;
}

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
        if (!hostHeaderIsLoopback(text::TrimSpace(r.Header("Host"))))
            return security::WriteTextError(w, 403, "host not allowed");
        next(w, r);
    };
}

Server::Server(const config::Config& cfg, jobs::Store* store)
    : cfg_(cfg), store_(store), started_(std::chrono::steady_clock::now()) {
    routes();
}

void Server::routes() {
    auto bind = [this](void (Server::*h)(ResponseWriter&, Request&)) {
        return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
    };
    auto guarded = [&](void (Server::*h)(ResponseWriter&, Request&)) {
        return security::Authorize(cfg_.Token, cfg_.AllowedOrigins, bind(h));
    };
    // Every protected handler may wait: on the store's lock while a snapshot is written, on a
    // job's outcome, on the printer listing.
    mux_.Handle("/health", bind(&Server::handleHealth), false);
    mux_.Handle("/printers", guarded(&Server::handlePrinters), true);
    mux_.Handle("/print", guarded(&Server::handlePrint), true);
    mux_.Handle("/jobs", guarded(&Server::handleJobs), true);
    mux_.Handle("/jobs/", guarded(&Server::handleJobByID), true);
    mux_.Handle("/preview", guarded(&Server::handlePreview), true);
    // The status page's files hold no data; every call the page makes is checked as usual.
    mux_.Handle("/ui", bind(&Server::handleUI), false);
    mux_.Handle("/ui/", bind(&Server::handleUI), false);
}

HandlerFunc Server::Handler() const {
    HandlerFunc routed = [this](ResponseWriter& w, Request& r) { mux_.Serve(w, r); };
    if (isLoopbackName(cfg_.Host)) routed = withLoopbackHost(std::move(routed));
    return withLocalCors(std::move(routed), cfg_.AllowedOrigins);
}

bool Server::MayBlock(const Request& r) const { return r.method != "OPTIONS" && mux_.MayBlock(r); }

void Server::handleHealth(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    writeJSON(w, 200,
              JSONObject()
                  .Str("status", "ok")
                  .Str("service", "quorvex_printing_service")
                  .Str("version", "1.0.0")
                  .Int("uptimeSec", up.count())
                  .Bool("stubMode", !cfg_.StubDir.empty()));
}

std::shared_ptr<Server> NewServer(const config::Config& cfg, jobs::Store* store) {
    return std::make_shared<Server>(cfg, store);
}

}  // namespace qvx::httpapi
