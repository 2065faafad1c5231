// A ticket from a front-end's own encoder, sent by name to a network printer on 127.0.0.x
// through the real dispatcher: it arrives as the encoder made it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "common/json_value.h"
#include "httpapi/http_client.h"
#include "printout/fake_printer.h"
#include "printout/printout.h"
#include "support/test_support.h"

namespace qvx::httpapi {
namespace {

// A missing key or a non-object gives a reference to one shared static null, so lookups can be
// chained without checks in between. Otherwise the reference points into v, which must outlive it.
const json::Value& field(const json::Value& v, std::string_view key) {
    static const json::Value null;
    const json::Value* f = v.isObject() ? json::FindField(std::get<json::Object>(v.v), key) : nullptr;
    return f ? *f : null;
}

// A value of another type becomes an empty string, so a wrong answer fails the comparison instead
// of throwing from std::get.
std::string str(const json::Value& v) { return v.isString() ? std::get<std::string>(v.v) : std::string(); }

TEST(EndToEndTest, OutsideTicketReachesTheNamedNetworkPrinterUnchanged) {
    const std::string ip = "127.0.0.214";
    testing::FakePrinter printer(ip, testing::FakePrinter::Mode::ReadAll);

    std::ifstream in(std::string(QVX_SOURCE_DIR) + "/tests/escpos/outside_ticket/ticket.b64");
    std::stringstream text;
    text << in.rdbuf();
    // Trailing newlines are stripped because the text is later spliced into a JSON string literal,
    // where a raw line break is not valid.
    std::string ticket = text.str();
    while (!ticket.empty() && ticket.back() == '\n') ticket.pop_back();
    // Decoded only to have the expected bytes; the request carries the base64 text itself.
    auto want = base64::Decode(ticket);
    ASSERT_TRUE(want.has_value());

    testing::TempDir dir;
    testing::WriteFile(dir.path() / "printers.json",
                       R"([{"nombre": "Barra", "targetHost": ")" + ip + R"(", "codificacion": "cp437", "filtrarControles": true}])");
    auto cfg = testing::TestConfig();
    cfg.WaitResultTimeout = std::chrono::seconds(20);
    cfg.PrintersFile = (dir.path() / "printers.json").string();
    printout::Options options;
    options.Whitelist = {printout::ParseCIDR("127.0.0.0/8").value()};
    options.PrintTimeout = std::chrono::seconds(5);
    auto router = printout::Router::NewRouter(options);
    ASSERT_TRUE(router.has_value()) << router.error().message();
    auto store = jobs::Store::NewStore(
        (dir.path() / "print_queue.json").string(), 2, {1}, Minutes(60),
        [r = *router](const Destination& dest, std::span<const std::uint8_t> data) { return r->Print(dest, data); });
    ASSERT_TRUE(store->Load().has_value());
    std::thread worker([&] { store->RunWorker(); });

    std::string body = R"({"operaciones":[{"nombre":"EnviarBytesEnBase64","argumentos":[")" + ticket +
                       R"("]}],"nombreImpresora":"Barra"})";
    std::optional<testing::HttpResponse> answer;
    {
        // The server holds a raw pointer to the store, so this block destroys it before the store
        // is stopped.
        testing::TestServer server(cfg, store.get());
        answer = testing::HttpDo(server.port(), "POST", "/print?wait=1", {{"Content-Type", "application/json"}}, body);
    }
    // Stop must come before join, since it is what makes RunWorker return. The assertions wait
    // until after the join: a failed ASSERT leaves the test at once, and destroying a thread that
    // is still joinable terminates the process.
    store->Stop();
    worker.join();

    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    auto v = json::Parse(answer->body);
    ASSERT_TRUE(v.has_value());
    const json::Value& job = field(*v, "job");
    EXPECT_EQ(str(field(job, "printerName")), "Barra");
    EXPECT_EQ(str(field(job, "targetHost")), ip);
    auto received = printer.NextReceived();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, std::string(want->begin(), want->end()));
}

}  // namespace
}  // namespace qvx::httpapi
