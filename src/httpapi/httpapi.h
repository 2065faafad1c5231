#pragma once
// The agent's HTTP API: the Server (routes, CORS layer, endpoints) and the Listener that
// serves it over HTTP/1.1.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "config/config.h"
#include "jobs/store.h"

namespace qvx::httpapi {

class Server;

// Copies the configuration, reads the clock for the health endpoint's uptime and registers
// the routes. The store is shared, never owned.
std::shared_ptr<Server> NewServer(const config::Config& cfg, jobs::Store* store);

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
        // I/O threads; 0 picks one per processor, at most four.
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
