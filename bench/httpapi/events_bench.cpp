// What the event stream's clients cost: 1,000 connections to GET /events on a real listener
// in this process, each attached and idle. Counters: the resident memory they added (budget:
// 16 MiB for the 1,000), the threads they added (budget: none per client), and the time one
// event takes to reach them all.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "httpapi/events.h"
#include "httpapi/httpapi.h"

namespace {

using namespace qvx;

// A field of /proc/self/status ("VmRSS", "Threads"), in its own unit (kB for sizes).
long procStatus(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // Including the colon in the match keeps a key from matching a longer field name. For
        // "VmRSS:   5120 kB" the tail starts at index 6, and stol skips the blanks and stops at
        // the unit, giving 5120.
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Returns a connected socket with the request already sent and the reply still unread; the caller
// must close it. On failure it returns -1 and leaves nothing open.
int connectEvents(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    static constexpr std::string_view kRequest = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Without MSG_NOSIGNAL, a peer that had already closed would raise SIGPIPE and end the
    // process. A short send counts as failure.
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what is there until `marker` has been seen on every connection.
bool allSaw(const std::vector<int>& fds, const std::string& marker) {
    // Text accumulates per connection because a marker may arrive split across two reads.
    std::vector<std::string> got(fds.size());
    std::vector<bool> seen(fds.size(), false);
    std::size_t left = fds.size();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> ps;
        // Maps a poll slot back to its connection: with 0 and 2 of four already seen, it holds {1,
        // 3}.
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (seen[i]) continue;
            ps.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
        }
        // The one-second limit lets the loop recheck its deadline. poll ignores a negative
        // descriptor, so a -1 in the list makes the call return false after 30 seconds.
        if (::poll(ps.data(), ps.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < ps.size(); ++k) {
            // Hang-ups and errors go through to recv too, so a lost connection ends the wait at
            // once.
            if (!(ps[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto i = which[k];
            char buf[4096];
            ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
            if (n <= 0) return false;
            got[i].append(buf, static_cast<std::size_t>(n));
            if (got[i].find(marker) != std::string::npos) {
                seen[i] = true;
                // Anything read after the marker is dropped, so a marker must be awaited before
                // the next one is published.
                got[i].clear();
                --left;
            }
        }
    }
    return left == 0;
}

void BM_ThousandEventClients(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    httpapi::RaiseOpenFileLimit();
    auto hub = httpapi::NewEventHub({.maxClients = n + 16});
    httpapi::ServerOptions so;
    so.events = hub;
    std::promise<std::uint16_t> bound;
    httpapi::Listener::Options lo;
    lo.onListen = [&bound](std::uint16_t port) { bound.set_value(port); };
    httpapi::Listener listener(httpapi::NewServer(std::move(so), nullptr), std::move(lo));
    std::thread serving([&] { (void)listener.ListenAndServe("127.0.0.1:0"); });
    // Port 0 lets the system choose, so this blocks until onListen reports the real port.
    const auto port = bound.get_future().get();

    // One client first, so that the threads the listener starts on demand are there.
    std::vector<int> fds;
    fds.push_back(connectEvents(port));
    if (!allSaw(fds, ": ok")) state.SkipWithError("first client got no stream");
    // The baseline already includes the first client, so the differences cover the other n - 1,
    // here 999.
    const long rssBefore = procStatus("VmRSS");
    const long threadsBefore = procStatus("Threads");
    // Stops at the first failed connect, so checking only the last descriptor is enough.
    for (std::size_t i = 1; i < n && fds.back() >= 0; ++i) fds.push_back(connectEvents(port));
    // The first client is left out because its greeting was already consumed above.
    if (fds.back() < 0 || !allSaw(std::vector<int>(fds.begin() + 1, fds.end()), ": ok")) {
        state.SkipWithError("could not open every stream (open file limit?)");
    }
    const long rssAfter = procStatus("VmRSS");
    const long threadsAfter = procStatus("Threads");

    int round = 0;
    for (auto _ : state) {
        // The closing brace keeps round 1 from matching round 10.
        std::string marker = "\"round\":" + std::to_string(++round) + "}";
        hub->Publish("job", "{" + marker);
        if (!allSaw(fds, marker)) state.SkipWithError("an event did not reach every client");
    }
    state.counters["clients"] = static_cast<double>(hub->Clients());
    state.counters["rss_added_MiB"] = static_cast<double>(rssAfter - rssBefore) / 1024.0;
    state.counters["threads_added"] = static_cast<double>(threadsAfter - threadsBefore);

    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    httpapi::StopEvents(*hub);
    listener.Shutdown(std::chrono::seconds(10));
    // The thread must be joined before its std::thread is destroyed, or the program terminates.
    serving.join();
}
BENCHMARK(BM_ThousandEventClients)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
