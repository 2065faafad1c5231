#pragma once
// Inside the HTTP API: the Server with its route table, the CORS layer and the helpers every
// endpoint shares. The Listener (listener.cpp) serves Server::Handler().

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "httpapi/detail/http.h"
#include "httpapi/detail/printer_listing.h"
#include "httpapi/detail/print_request.h"
#include "httpapi/httpapi.h"
#include "jobs/store.h"

namespace qvx::httpapi {

inline constexpr std::size_t kMaxBodyBytes = 4 << 20;

// A JSON object built as a map: keys come out in ascending byte order whatever the order
// they were set in. Values are held encoded.
class JSONObject {
public:
    JSONObject& Str(std::string_view key, std::string_view value);
    JSONObject& Bool(std::string_view key, bool value);
    JSONObject& Int(std::string_view key, std::int64_t value);
    // An already encoded JSON value (a job record, an array).
    JSONObject& Raw(std::string_view key, std::string encoded);
    // Compact form, no trailing newline.
    std::string Encode() const;

private:
    std::map<std::string, std::string, std::less<>> fields_;
};

// Sets "application/json; charset=utf-8", sends the status and the object followed by one
// newline.
void writeJSON(ResponseWriter& w, int status, const JSONObject& value);
void writeJSONError(ResponseWriter& w, int status, std::string_view message);

// The body as UTF-8, at most kMaxBodyBytes of it; a body that is not valid UTF-8 is taken as
// Latin-1 and converted whole.
Result<std::string> readBodyUTF8(Request& r);

// Called by a handler's later step once its answer is written.
using Done = std::function<void()>;
// Runs `work` on the work pool, where it may block a little, and sends the answer when it
// calls `done`. Without a connection (a handler called directly) it runs before this returns.
void offload(ResponseWriter& w, std::function<void(Done done)> work);
// Reads the body (at most kMaxBodyBytes) holding no thread while it arrives, then runs `next`
// as offload runs `work`; readBodyUTF8 then gives the body.
void withBody(ResponseWriter& w, std::function<void(Done done)> next);
// offload and withBody for CPU-heavy renders: `work` runs on the render pool, apart from what
// /print and /jobs use; past that pool's queue limit the request is answered 503 with
// Retry-After and `work` never runs. The stop does not wait for these requests.
void offloadRender(ResponseWriter& w, std::function<void(Done done)> work);
void withBodyForRender(ResponseWriter& w, std::function<void(Done done)> next);

// The canonical form of a request path: "." and ".." resolved, runs of "/" collapsed, a
// trailing "/" kept, always rooted.
std::string cleanPath(std::string_view path);

// Path-pattern router: "/x" matches exactly, "/x/" matches itself and everything below; the
// longest pattern wins. Unclean paths are redirected, unknown ones get the plain-text 404.
class Mux {
public:
    // Handlers run on an I/O thread and must not block there: what may block goes through
    // offload, withBody or Server::waitResult.
    void Handle(std::string pattern, HandlerFunc handler);
    void Serve(ResponseWriter& w, Request& r) const;

private:
    struct Route {
        std::string pattern;
        HandlerFunc handler;
    };
    const Route* match(std::string_view decodedPath) const;
    std::vector<Route> routes_;
};

// The patterns of the agent's route table, as Server registers them.
std::vector<std::string_view> routePatterns();

// The CORS layer: CORS headers on every response, OPTIONS answered 204 before routing.
HandlerFunc withLocalCors(HandlerFunc next, std::vector<std::string> allowedOrigins);

// The access check around a protected handler: the configured token (header "X-Agent-Token",
// else the query parameter "token"), else an allowed Origin, else (no token configured and
// no Origin) the request passes. Refusals are plain-text 401 "unauthorized" and 403 "origin
// not allowed"; nothing of the body is read for them.
HandlerFunc withAccessCheck(std::string token, std::vector<std::string> allowedOrigins, HandlerFunc next);

// Whether a host name or address (no port) is "localhost" or a loopback address.
bool isLoopbackName(std::string_view host);

// While the agent listens on loopback, only loopback names may appear in Host: a page whose
// DNS name was rebound to 127.0.0.1 is same-origin to the browser and sends no Origin, but
// still carries its own name in Host. Refused with a plain-text 403 "host not allowed".
HandlerFunc withLoopbackHost(HandlerFunc next);

class Server {
public:
    Server(ServerOptions opts, jobs::Store* store);

    // The route table inside the CORS layer.
    HandlerFunc Handler() const;

    void handleHealth(ResponseWriter& w, Request& r);
    void handlePrint(ResponseWriter& w, Request& r);
    void handleJobs(ResponseWriter& w, Request& r);
    void handleJobByID(ResponseWriter& w, Request& r);
    void handlePrinters(ResponseWriter& w, Request& r);
    // GET /printers/status?targetHost=IP or ?nombreImpresora=NAME.
    void handlePrinterStatus(ResponseWriter& w, Request& r);
    // GET /events: the event stream.
    void handleEvents(ResponseWriter& w, Request& r);
    void handlePreview(ResponseWriter& w, Request& r);
    void handleJobPreview(ResponseWriter& w, Request& r, const std::string& id);
    // How the installed printers are listed (printout::ListInstalled unless a test says
    // otherwise); before the first request.
    void setPrinterLister(std::function<PrinterListing::Listing()> list);

    // POST /jobs/{id}/reprint, reached through handleJobByID.
    void handleReprint(ResponseWriter& w, Request& r, const std::string& id);
    // GET /ui and the page's files under /ui/; open to all, as they hold no data.
    void handleUI(ResponseWriter& w, Request& r);
    void handleOpenAPI(ResponseWriter& w, Request& r);

    EventHub& events() const { return *events_; }

private:
    void routes();
    // Printer events from the status board, and the named printers watched while a client
    // listens.
    void watchPrinters();
    // WaitResult with the configured limit, holding no thread: `then` gets its answer on the
    // work pool (inline without a connection).
    void waitResult(ResponseWriter& w, const std::string& id, std::function<void(std::optional<jobs::Job>)> then);
    // Reads the body of POST /print or /preview and compiles it with the configured settings;
    // what it refuses is answered 400 here, the rest goes to `next` on the work pool.
    using CompiledFunc = std::function<void(PrintRequest& req, escpos::Compiled& compiled, Done done)>;
    void withCompiledBody(ResponseWriter& w, Request& r, CompiledFunc next, bool render = false);
    // The printer listing, shared with the callers of the moment and reused for a short
    // while; `then` gets it on the listing thread (inline without a connection), or a timeout
    // error when the listing outlives its own limit. Holds no pool thread.
    using ListingFunc = std::function<void(const PrinterListing::Listing& printers, Done done)>;
    void listPrinters(ResponseWriter& w, ListingFunc then);

    const ServerOptions opts_;
    const std::shared_ptr<printout::StatusBoard> statusBoard_;
    const std::shared_ptr<EventHub> events_;
    jobs::Store* const store_;
    Mux mux_;
    std::function<PrinterListing::Listing()> list_;
    std::shared_ptr<PrinterListing> listing_;
    const std::chrono::steady_clock::time_point started_;
};

}  // namespace qvx::httpapi
