// One ticket through the whole pipeline while a raw socket reader listens on GET /events: it
// sees the job pending, printing and done, in that order.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "httpapi/event_reader.h"
#include "httpapi/http_client.h"
#include "printout/fake_printer.h"
#include "printout/printout.h"
#include "service/service.h"
#include "support/test_support.h"

namespace qvx::httpapi {
namespace {

// Three threads cooperate: the store's worker prints, the listener serves, and the test thread
// posts and reads. The fake printer takes the whole ticket, so the job can reach done.
TEST(EventPipeline, AReaderSeesOneTicketPendingPrintingDone) {
    const std::string ip = "127.0.0.232";
    testing::FakePrinter printer(ip, testing::FakePrinter::Mode::ReadAll);
    testing::TempDir dir;
    auto cfg = testing::TestConfig();
    cfg.TCPWhitelist = {"127.0.0.0/8"};
    auto options = service::OutputOptions(cfg);
    ASSERT_TRUE(options);
    options->PrintTimeout = std::chrono::seconds(5);
    auto router = printout::Router::NewRouter(*options);
    ASSERT_TRUE(router);
    auto hub = NewEventHub();
    jobs::StoreOptions so;
    so.workerTick = std::chrono::milliseconds(20);
    // The callback keeps its own copy of `hub`. The same hub goes to the server below, which is
    // how a change in the store reaches the open stream.
    so.onJobChange = [hub](const jobs::Job& job) { PublishJob(*hub, job); };
    auto store = jobs::Store::NewStore(
        (dir.path() / "print_queue.json").string(), 2, {1}, Minutes(60),
        [r = *router](const Destination& dest, std::span<const std::uint8_t> data) { return r->Print(dest, data); },
        std::move(so));
    ASSERT_TRUE(store->Load());
    std::thread worker([&] { store->RunWorker(); });

    auto serverOptions = service::ServerOptionsFor(cfg, {});
    serverOptions.events = hub;
    std::promise<std::uint16_t> bound;
    Listener::Options lo;
    // The listener binds port 0, so the real port is known only once it is bound; the promise
    // carries it from the serving thread to this one.
    lo.onListen = [&bound](std::uint16_t port) { bound.set_value(port); };
    Listener listener(NewServer(std::move(serverOptions), store.get()), std::move(lo));
    std::thread serving([&] { (void)listener.ListenAndServe("127.0.0.1:0"); });
    const auto port = bound.get_future().get();

    testing::EventReader reader(port, "/events");
    // The stream has to be open before the ticket is posted, or the first event could come too
    // early. The opening line is a comment, which Events() leaves out, hence the search in Body().
    ASSERT_TRUE(reader.ReadUntil([](const testing::EventReader& r) { return r.Body().find(": ok") != std::string::npos; }));
    auto answer = testing::HttpDo(port, "POST", "/print", {{"Content-Type", "application/json"}},
                                  R"({"operaciones":[{"nombre":"EscribirTexto","argumentos":["hola\n"]}],)"
                                  R"("targetHost":"127.0.0.232","requestId":"eventos-1"})");
    ASSERT_TRUE(answer);
    // 202 means the job was only queued; printing happens later on the worker thread.
    ASSERT_EQ(answer->status, 202) << answer->body;
    // Collects this job's statuses with adjacent repeats folded: pending, pending, printing, done
    // gives three entries.
    auto statuses = [](const testing::EventReader& r) {
        std::vector<std::string> out;
        for (const auto& e : r.Events()) {
            if (e.type != "job" || e.data.find("\"requestId\":\"eventos-1\"") == std::string::npos) continue;
            auto at = e.data.find("\"status\":\"");
            if (at == std::string::npos) continue;
            // Skips the 10 characters of `"status":"`, so `at` is the first character of the
            // value.
            at += 10;
            std::string s = e.data.substr(at, e.data.find('"', at) - at);
            if (out.empty() || out.back() != s) out.push_back(s);  // other fields may change too
        }
        return out;
    };
    EXPECT_TRUE(reader.ReadUntil([&](const testing::EventReader& r) {
        auto s = statuses(r);
        return !s.empty() && s.back() == "done";
    })) << reader.Body();
    EXPECT_EQ(statuses(reader), (std::vector<std::string>{"pending", "printing", "done"})) << reader.Body();
    // Events must not carry the ticket's payload.
    for (const auto& e : reader.Events()) EXPECT_EQ(e.data.find("rawBase64"), std::string::npos) << e.data;
    EXPECT_TRUE(printer.NextReceived());

    // The open stream is ended before the listener is shut down. The store stops last, since the
    // server was given a raw pointer to it.
    StopEvents(*hub);
    listener.Shutdown(std::chrono::seconds(10));
    serving.join();
    EXPECT_TRUE(reader.WaitClosed(std::chrono::seconds(5)));
    store->Stop();
    worker.join();
}

}  // namespace
}  // namespace qvx::httpapi
