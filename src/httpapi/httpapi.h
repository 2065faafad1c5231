#pragma once
// The agent's HTTP API: the Server (routes, CORS layer, endpoints) and the Listener that
// serves it over HTTP/1.1. What lies under detail/ is the module's own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "config/printers_file.h"
#include "jobs/store.h"
#include "printout/printout.h"

namespace qvx::httpapi {

class Server;
class EventHub;

// The bounds of the event stream (GET /events).
struct EventHubOptions {
    std::size_t maxClients = 1024;
    // Unwritten bytes past which a client is dropped.
    std::size_t maxBehind = 1u << 20;
    // Events kept for Last-Event-ID.
    std::size_t history = 256;
    // A comment line this often keeps a quiet stream open.
    Duration keepAlive = std::chrono::seconds(15);
    // How often the named printers are asked for their status while a client listens.
    Duration watchEvery = std::chrono::seconds(10);
};

// The event stream's clients and history, made before the store so that the store's job
// changes can be told to it (PublishJob, which never blocks).
std::shared_ptr<EventHub> NewEventHub(EventHubOptions opts = {});
void PublishJob(EventHub& hub, const jobs::Job& job);
// Ends every stream at once; the hub takes no more clients.
void StopEvents(EventHub& hub);

// The settings the API reads; the agent fills them from its configuration.
struct ServerOptions {
    // The shared token of local programs; empty: none configured.
    std::string token;
    // Host names of the browser origins that are let in.
    std::vector<std::string> allowedOrigins;
    // Prints go to files: the printer listing and /health say so.
    bool stubMode = false;
    // The longest wait for a job's outcome (X-Wait, ?wait=1).
    Duration waitResultTimeout{0};
    // How text operations are written ("", "utf-8", a code page name or "auto") and whether
    // symbols are drawn as images unless a request says otherwise.
    std::string textEncoding;
    bool codesAsImages = false;
    // Text operations drop control bytes unless a request or its printer profile says otherwise.
    bool stripTextControls = false;
    // The named printers, in the file's order; a request naming one prints to its destination
    // with its settings as defaults.
    std::vector<config::PrinterProfile> printers;
    // The networks a network printer's address must be in, for the status route's targetHost.
    std::vector<printout::IPNetwork> whitelist{};
    // The network printers' status as the agent last learnt it, shared with the network
    // output; null: the status route builds a board of its own.
    std::shared_ptr<printout::StatusBoard> statusBoard{};
    // The event stream's hub; null: the server makes one of its own with these bounds.
    std::shared_ptr<EventHub> events{};
    EventHubOptions eventOptions{};
};

// Takes the options, reads the clock for the health endpoint's uptime and registers the
// routes. The store is shared, never owned.
std::shared_ptr<Server> NewServer(ServerOptions opts, jobs::Store* store);

// Raises the process's soft limit on open files to its hard limit, so that the connections a
// service manager's default limit allows (often 1024) are not the agent's ceiling. Called
// once at start, before any thread.
void RaiseOpenFileLimit();

// The error ListenAndServe returns after Shutdown; compare with Error::Is.
const Error& ServerClosed();

class Listener {
public:
    struct Options {
        Duration readHeaderTimeout = std::chrono::seconds(5);
        std::size_t maxHeaderBytes = 64 * 1024;
        // I/O threads; 0 picks one per processor, at most two.
        std::size_t ioThreads = 0;
        // Called with the bound port once the listener is open, before the first accept.
        std::function<void(std::uint16_t port)> onListen;
    };
    explicit Listener(std::shared_ptr<Server> server);
    Listener(std::shared_ptr<Server> server, Options opts);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Opens the TCP listener on "host:port" (IPv6 host in brackets) and serves until Shutdown
    // or failure. Returns ServerClosed() after Shutdown, otherwise the listener's error.
    Status ListenAndServe(const std::string& address);

    // Stops accepting, closes idle connections and waits up to `limit` for requests in
    // progress. Thread-safe; a call before ListenAndServe makes it return ServerClosed() at once.
    void Shutdown(Duration limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvx::httpapi
