#pragma once
// The event stream behind GET /events: every client's stream, a short history for clients
// that reconnect (Last-Event-ID), a comment line now and then so that proxies and browsers
// keep a quiet stream open, and the bounds that keep a slow or idle client from costing more
// than its share: at most maxClients at once, and a client further behind than maxBehind is
// dropped. Clients hold no thread: their connections write on the listener's I/O threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/duration.h"
#include "httpapi/detail/http.h"
#include "httpapi/httpapi.h"
#include "jobs/job.h"

namespace qvx::httpapi {


class EventHub {
public:
    explicit EventHub(EventHubOptions opts = {});
    ~EventHub();  // Stop
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // A place for one more client, or nothing when maxClients are listening or the hub has
    // stopped. Given back by Attach, or by Release when the stream could not be opened.
    std::optional<std::uint64_t> Reserve();
    void Release(std::uint64_t slot);
    // The client of a reserved place: it gets the events after `lastEventId` still in the
    // history (none when absent), then every new one. Its `ended` must call Remove(slot).
    void Attach(std::uint64_t slot, std::shared_ptr<StreamSink> sink, std::optional<std::uint64_t> lastEventId);
    void Remove(std::uint64_t slot);

    // Sends one event ("id", "event" and one "data" line) to every client and keeps it in
    // the history. `data` is one line of JSON. Never blocks on a client.
    void Publish(std::string_view type, std::string_view data);

    // Runs on the hub's own thread, every watchEvery while a client listens. Set before the
    // first client.
    void Watch(std::function<void()> f);

    // Ends every stream at once and takes no more clients. Safe to call more than once.
    void Stop();

    std::size_t Clients() const;
    // How many clients were dropped for being too far behind.
    std::uint64_t Dropped() const;

private:
    struct Client {
        std::shared_ptr<StreamSink> sink;  // null while reserved
    };
    void deliver(Client& c, std::string_view text);  // mu_ held
    void loop();

    const EventHubOptions opts_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Client> clients_;                 // guarded by mu_
    std::deque<std::pair<std::uint64_t, std::string>> past_;  // guarded by mu_: id, text
    std::uint64_t nextSlot_ = 1;                              // guarded by mu_
    std::uint64_t nextEvent_ = 1;                             // guarded by mu_
    std::uint64_t dropped_ = 0;                               // guarded by mu_
    bool stopped_ = false;                                    // guarded by mu_
    std::function<void()> watch_;
    std::thread thread_;
};

// The text of a job event: the job record as GET /jobs/{id} gives it, without "rawBase64".
std::string JobEventData(const jobs::Job& job);

}  // namespace qvx::httpapi
