// GET /events over real connections: raw socket readers, one that stops reading, the client
// bound, the history and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "httpapi/event_reader.h"
#include "httpapi/events.h"
#include "httpapi/http_client.h"
#include "printout/status_printer.h"

namespace qvx::httpapi {
namespace {

using testing::EventReader;

// A listener whose server tells the test's hub.
class EventServer {
public:
    // Runs without a job store (nullptr), so events come from what the tests publish on the hub
    // themselves and from the watched printers.
    explicit EventServer(EventHubOptions opts = {}, std::string token = {},
                         std::vector<config::PrinterProfile> printers = {})
        : hub_(NewEventHub(opts)) {
        ServerOptions so;
        so.token = std::move(token);
        so.printers = std::move(printers);
        so.allowedOrigins = {"app.quorvex.com", "localhost", "127.0.0.1"};
        so.events = hub_;
        std::promise<std::uint16_t> bound;
        Listener::Options lo;
        lo.onListen = [&bound](std::uint16_t port) { bound.set_value(port); };
        listener_ = std::make_unique<Listener>(NewServer(std::move(so), nullptr), std::move(lo));
        // ListenAndServe blocks for as long as the server runs, so it gets a thread of its own,
        // joined in the destructor.
        thread_ = std::thread([this] { (void)listener_->ListenAndServe("127.0.0.1:0"); });
        // Blocks until the listener is bound, so port() is usable as soon as the constructor
        // returns.
        port_ = bound.get_future().get();
    }
    // The join can only finish once ListenAndServe has returned, which is why Stop() comes first.
    ~EventServer() {
        Stop();
        thread_.join();
    }
    void Stop() {
        // A test may call Stop() itself and the destructor calls it again; the exchange lets only
        // the first call through.
        if (stopped_.exchange(true)) return;
        StopEvents(*hub_);
        listener_->Shutdown(std::chrono::seconds(30));
    }
    EventHub& hub() { return *hub_; }
    std::uint16_t port() const { return port_; }
    // Until the hub has `n` clients (attached ones are counted once their stream is open).
    bool waitClients(std::size_t n) {
        // Waits for an exact count, so it serves both for clients arriving and for a count that
        // falls, as after a reader is dropped.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (hub_->Clients() != n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    std::shared_ptr<EventHub> hub_;
    std::unique_ptr<Listener> listener_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};
};

// The job carries a payload on purpose: without one, the check that rawBase64 is absent from the
// events would prove nothing.
jobs::Job job(jobs::JobStatus status) {
    jobs::Job j;
    j.ID = "job-1";
    j.Dest = {"", "127.0.0.1"};
    j.Status = status;
    const std::uint8_t bytes[] = {0x1b, 0x40, 'h', 'o', 'l', 'a'};
    j.Raw = jobs::Payload(bytes);
    return j;
}

// "At least" n, since one read may bring more events than the test was waiting for.
auto hasEvents(std::size_t n) {
    return [n](const EventReader& r) { return r.Events().size() >= n; };
}

TEST(EventStream, AReaderSeesEachJobChangeInOrderAndResumesFromTheHistory) {
    EventServer server;
    EventReader reader(server.port(), "/events");
    ASSERT_TRUE(reader.ReadUntil([](const EventReader& r) { return r.Body().find(": ok") != std::string::npos; }));
    EXPECT_EQ(reader.Status(), 200);
    EXPECT_NE(reader.Head().find("Content-Type: text/event-stream"), std::string::npos) << reader.Head();
    EXPECT_NE(reader.Head().find("Cache-Control: no-cache"), std::string::npos) << reader.Head();
    // A stream has no known length, so a Content-Length here would make a client stop early.
    EXPECT_EQ(reader.Head().find("Content-Length"), std::string::npos) << reader.Head();
    ASSERT_TRUE(server.waitClients(1));

    for (auto s : {jobs::JobStatus::Pending, jobs::JobStatus::Printing, jobs::JobStatus::Done})
        PublishJob(server.hub(), job(s));
    ASSERT_TRUE(reader.ReadUntil(hasEvents(3)));
    auto events = reader.Events();
    const char* want[] = {"pending", "printing", "done"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(events[i].type, "job");
        // A fresh hub numbers its events from 1, so index 0 has id "1". The resume part below
        // relies on these ids.
        EXPECT_EQ(events[i].id, std::to_string(i + 1));
        EXPECT_NE(events[i].data.find(std::string("\"status\":\"") + want[i] + "\""), std::string::npos)
            << events[i].data;
        EXPECT_NE(events[i].data.find("\"id\":\"job-1\""), std::string::npos) << events[i].data;
        EXPECT_EQ(events[i].data.find("rawBase64"), std::string::npos) << events[i].data;
    }

    // A client coming back after event 1 gets 2 and 3, by header or by query.
    for (const auto& [target, headers] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"/events", {"Last-Event-ID: 1"}}, {"/events?lastEventId=1", {}}}) {
        // Each pass opens a new connection after all three events were published, so what it reads
        // can only come from the history.
        EventReader again(server.port(), target, headers);
        ASSERT_TRUE(again.ReadUntil(hasEvents(2))) << target << again.Body();
        auto got = again.Events();
        EXPECT_EQ(got[0].id, "2") << target;
        EXPECT_EQ(got[1].id, "3") << target;
    }
}

// The stalled reader asks for a 4096-byte receive buffer and is never read from until the drop, so
// the server's writes to it back up soon.
TEST(EventStream, AReaderThatStopsReadingIsDroppedAndAFastOneIsNot) {
    EventServer server;
    EventReader stalled(server.port(), "/events", {}, 4096);
    EventReader fast(server.port(), "/events");
    ASSERT_TRUE(server.waitClients(2));
    std::atomic<bool> reading{true};
    std::size_t fastEvents = 0;
    // Until the join, only this thread touches `fast`; the test thread looks at it again after
    // that. `reading` is atomic because both threads use it.
    std::thread drain([&] {
        // The fast reader keeps up; it only has to see the end of every event.
        fast.ReadUntil([&](const EventReader&) { return !reading.load(); }, std::chrono::seconds(60));
        fastEvents = fast.Events().size();
    });
    // 64 KiB a time: the stalled reader's socket buffers fill, then its queue passes 1 MiB.
    const std::string data = "{\"x\":\"" + std::string(64 * 1024, 'a') + "\"}";
    // The cap ends the loop if nobody is ever dropped: 4000 events of 64 KiB are about 250 MiB.
    int published = 0;
    while (server.hub().Dropped() == 0 && published < 4000) {
        server.hub().Publish("job", data);
        ++published;
        // Paced so that the fast reader, which reads as fast as it can, is never behind.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Exactly one drop: two would mean that the fast reader was dropped as well.
    EXPECT_EQ(server.hub().Dropped(), 1u) << published;
    // The dropped reader's connection is closed, whatever it had not read.
    EXPECT_TRUE(stalled.WaitClosed());
    ASSERT_TRUE(server.waitClients(1));
    reading = false;
    drain.join();
    EXPECT_FALSE(fast.Closed());
}

// Two clients fill the hub, and the 50 ms keep-alive lets the test see one without a long wait.
TEST(EventStream, ClientsAreBoundedProtectedAndAllEndAtTheStop) {
    EventHubOptions opts;
    opts.maxClients = 2;
    opts.keepAlive = std::chrono::milliseconds(50);
    EventServer server(opts, "secreto");

    auto refused = testing::HttpDo(server.port(), "GET", "/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    // EventSource cannot set headers: the token comes in the query. A cross-origin stream
    // gets the same CORS answer as every route.
    EventReader a(server.port(), "/events?token=secreto", {"Origin: https://app.quorvex.com"});
    EventReader b(server.port(), "/events", {"X-Agent-Token: secreto"});
    // Both places must be taken before the next request, or that one could be let in instead of
    // refused.
    ASSERT_TRUE(server.waitClients(2));
    ASSERT_TRUE(a.ReadUntil([](const EventReader& r) { return r.Body().find(": keep-alive") != std::string::npos; }));
    EXPECT_NE(a.Head().find("Access-Control-Allow-Origin: https://app.quorvex.com"), std::string::npos) << a.Head();

    // The token is right here, so the refusal is about the number of clients and not about access.
    auto full = testing::HttpDo(server.port(), "GET", "/events", {{"X-Agent-Token", "secreto"}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 503);
    EXPECT_EQ(full->Header("Retry-After"), "5");

    {
        // The same refusal as seen by a raw stream reader. Status() is 0 until the headers arrive,
        // so the predicate waits for any answer at all.
        EventReader gone(server.port(), "/events", {"X-Agent-Token: secreto"});
        EXPECT_TRUE(gone.ReadUntil([](const EventReader& r) { return r.Status() != 0; }));
        EXPECT_EQ(gone.Status(), 503);
    }

    // Ends the streams while both readers are still connected. The destructor's own Stop() then
    // does nothing.
    server.Stop();
    EXPECT_TRUE(a.WaitClosed(std::chrono::seconds(5)));
    EXPECT_TRUE(b.WaitClosed(std::chrono::seconds(5)));
}

// The printer is polled every 50 ms here, so several polls fit into a short test.
TEST(EventStream, NamedPrintersAreWatchedOnlyWhileAClientListens) {
    testing::StatusPrinter printer("127.0.0.231", 9100);
    printer.SetStatus({0x1A, 0x32, 0x12, 0x7E});  // no paper
    config::PrinterProfile cocina;
    cocina.nombre = "Cocina";
    cocina.targetHost = "127.0.0.231";
    EventHubOptions opts;
    opts.watchEvery = std::chrono::milliseconds(50);
    EventServer server(opts, {}, {cocina});
    // A profile alone must not cause a connection to the printer; the first one may come only
    // after the reader below attaches.
    EXPECT_EQ(printer.Accepted(), 0);  // nobody listens yet

    EventReader reader(server.port(), "/events");
    // Keeps only the printer events, in order of arrival, so that index 0 is the first state told
    // and index 1 the change.
    auto printerEvents = [](const EventReader& r) {
        std::vector<std::string> out;
        for (const auto& e : r.Events())
            if (e.type == "printer") out.push_back(e.data);
        return out;
    };
    ASSERT_TRUE(reader.ReadUntil([&](const EventReader& r) { return printerEvents(r).size() >= 1; }));
    auto first = printerEvents(reader)[0];
    EXPECT_NE(first.find(R"("papel":"sinPapel")"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("nombreImpresora":"Cocina","targetHost":"127.0.0.231")"), std::string::npos) << first;

    // Asked again and again, the same state is told once; a change is told at once.
    printer.SetStatus({0x12, 0x12, 0x12, 0x12});
    ASSERT_TRUE(reader.ReadUntil([&](const EventReader& r) { return printerEvents(r).size() >= 2; }));
    auto second = printerEvents(reader)[1];
    EXPECT_NE(second.find(R"("papel":"ok")"), std::string::npos) << second;
    // Three more connections after the second event prove that polling goes on. With `asked` at 7,
    // the wait ends at 10, and the event count must still be 2. The predicate looks at the printer
    // and not at the reader, since no new event is expected.
    int asked = printer.Accepted();
    ASSERT_TRUE(reader.ReadUntil([&](const EventReader&) { return printer.Accepted() >= asked + 3; }));
    EXPECT_EQ(printerEvents(reader).size(), 2u);
}

}  // namespace
}  // namespace qvx::httpapi
