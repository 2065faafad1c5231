// GET /printers/status against printers on 127.0.0.x that answer DLE EOT (or do not), and
// the status check before a ticket through the whole pipeline.
#include <gtest/gtest.h>

#include <thread>

#include "httpapi/http_client.h"
#include "printout/printout.h"
#include "printout/status_printer.h"
#include "service/service.h"
#include "support/test_support.h"

namespace qvx::httpapi {
namespace {

// The same status bytes are read first by address and then through a named profile, which reverses
// the meaning of the drawer pin. After that come a printer that never answers and the requests
// that are refused.
TEST(PrinterStatusRoute, AnswersWhatThePrinterSays) {
    testing::StatusPrinter printer("127.0.0.221", 9100);
    testing::StatusPrinter silent("127.0.0.222", 9100, /*silent=*/true);
    testing::TempDir dir;
    testing::WriteFile(dir.path() / "printers.json",
                       R"([{"nombre": "Cocina", "targetHost": "127.0.0.221", "cajonAbiertoEn": "bajo"}])");
    auto cfg = testing::TestConfig();
    cfg.PrintersFile = (dir.path() / "printers.json").string();
    cfg.Token = "secreto";
    cfg.TCPWhitelist = {"127.0.0.0/8"};
    // No job store is passed, since the requests here queue nothing.
    testing::TestServer server(cfg, nullptr);
    const std::vector<std::pair<std::string, std::string>> token = {{"X-Agent-Token", "secreto"}};

    printer.SetStatus({0x1E, 0x36, 0x12, 0x7E});  // off-line, cover open, no paper, pin 3 high
    // Asked by address, the profile with the same targetHost is not applied: the high pin reads as
    // an open drawer.
    auto r = testing::HttpDo(server.port(), "GET", "/printers/status?targetHost=127.0.0.221", token);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(r->body.find(R"("cajonAbierto":true,)"), std::string::npos) << r->body;
    // The match spans neighbouring keys up to the closing brace, so it depends on the order in
    // which the keys are encoded as well as on their values.
    EXPECT_NE(r->body.find(R"("online":false,"papel":"sinPapel","tapaAbierta":true})"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("\"error\""), std::string::npos) << r->body;

    // By name: the profile's drawer reads "open" on a low pin.
    r = testing::HttpDo(server.port(), "GET", "/printers/status?nombreImpresora=Cocina", token);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find(R"("cajonAbierto":false,)"), std::string::npos) << r->body;

    // A silent printer is still a 200: the failure is told in the body, and the paper state is
    // left out rather than invented.
    r = testing::HttpDo(server.port(), "GET", "/printers/status?targetHost=127.0.0.222", token);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find(R"("error":"sin respuesta","online":false})"), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("papel"), std::string::npos) << r->body;

    struct Refused {
        const char* target;
        bool withToken;
        int status;
    };
    const Refused refused[] = {
        {"/printers/status?targetHost=127.0.0.221", false, 401},
        {"/printers/status", true, 400},
        {"/printers/status?targetHost=no-es-ip", true, 400},
        {"/printers/status?targetHost=8.8.8.8", true, 403},
        {"/printers/status?nombreImpresora=Cocina&token=otro", false, 401},
    };
    for (const auto& c : refused) {
        auto a = testing::HttpDo(server.port(), "GET", c.target,
                                 c.withToken ? token : std::vector<std::pair<std::string, std::string>>{});
        ASSERT_TRUE(a) << c.target;
        EXPECT_EQ(a->status, c.status) << c.target << ": " << a->body;
    }
    // Token and target are both valid here, so the 405 can only come from the method.
    auto post = testing::HttpDo(server.port(), "POST", "/printers/status?targetHost=127.0.0.221", token);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
}

// The job goes from the HTTP handler through the store and its worker to the router, which asks
// for the status before sending. The refusal counts as a failed attempt, so the store tries again
// until its limit and the waiting request gets the final error.
TEST(PrinterStatusRoute, ACheckedTicketToAPrinterWithoutPaperFailsEveryAttemptAndSendsNothing) {
    testing::StatusPrinter printer("127.0.0.223", 9100);
    printer.SetStatus({0x1A, 0x32, 0x12, 0x7E});
    testing::TempDir dir;
    auto cfg = testing::TestConfig();
    cfg.WaitResultTimeout = std::chrono::seconds(20);
    cfg.CheckPrinterStatus = true;
    cfg.TCPWhitelist = {"127.0.0.0/8"};
    // Built from cfg rather than by hand, so that CheckPrinterStatus and the whitelist reach the
    // router by way of OutputOptions. Only the print timeout is replaced afterwards.
    auto options = service::OutputOptions(cfg);
    ASSERT_TRUE(options);
    options->PrintTimeout = std::chrono::seconds(5);
    auto router = printout::Router::NewRouter(*options);
    ASSERT_TRUE(router);
    auto store = jobs::Store::NewStore(
        (dir.path() / "print_queue.json").string(), 2, {1}, Minutes(60),
        [r = *router](const Destination& dest, std::span<const std::uint8_t> data) { return r->Print(dest, data); });
    ASSERT_TRUE(store->Load());
    std::thread worker([&] { store->RunWorker(); });
    std::optional<testing::HttpResponse> answer;
    {
        // Scoped so that the server, which uses the store through a raw pointer, is gone before
        // the store stops.
        testing::TestServer server(cfg, store.get());
        answer = testing::HttpDo(server.port(), "POST", "/print?wait=1", {{"Content-Type", "application/json"}},
                                 R"({"operaciones":[{"nombre":"EscribirTexto","argumentos":["hola\n"]}],)"
                                 R"("targetHost":"127.0.0.223"})");
    }
    // The worker is stopped and joined before any assertion that could leave the test early with
    // the thread still joinable.
    store->Stop();
    worker.join();
    ASSERT_TRUE(answer);
    // Two is the attempt limit given to NewStore above.
    EXPECT_NE(answer->body.find(R"("attempts":2)"), std::string::npos) << answer->body;
    EXPECT_NE(answer->body.find("impresora sin papel"), std::string::npos) << answer->body;
    EXPECT_NE(answer->body.find(R"("status":"error")"), std::string::npos) << answer->body;
    // One call for each of the two attempts: neither delivered any ticket bytes.
    EXPECT_EQ(printer.NextReceived(), "");
    EXPECT_EQ(printer.NextReceived(), "");
    // Four status requests per attempt, times two attempts, so the second attempt asked again
    // instead of reusing the first answer.
    EXPECT_EQ(printer.StatusRequests(), 8);
}

}  // namespace
}  // namespace qvx::httpapi
