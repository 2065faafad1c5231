// One ticket from end to end: POST /print with an image, compiled, queued, printed by the
// worker through the real dispatcher to a network printer on 127.0.0.x:9100.
#include <gtest/gtest.h>

#include <thread>

#include "common/base64.h"
#include "common/json_value.h"
#include "escpos/escpos.h"
#include "escpos/image_fixtures.h"
#include "httpapi/http_client.h"
#include "printout/fake_printer.h"
#include "printout/printout.h"
#include "support/test_support.h"

namespace qvx::httpapi {
namespace {

// Returns a shared null for a missing key or a value that is no object, so lookups can be chained
// without checks. Otherwise the reference points into `v`, which must outlive it.
const json::Value& field(const json::Value& v, std::string_view key) {
    static const json::Value null;
    const json::Value* f = v.isObject() ? json::FindField(std::get<json::Object>(v.v), key) : nullptr;
    return f ? *f : null;
}

// Anything but a string reads as empty, so a wrong type fails the comparison instead of throwing.
std::string str(const json::Value& v) { return v.isString() ? std::get<std::string>(v.v) : std::string(); }

TEST(EndToEndTest, TicketWithImageReachesTheNetworkPrinter) {
    // The port is fixed, so the address has to be one that no other listener is using.
    const std::string ip = "127.0.0.213";
    testing::FakePrinter printer(ip, testing::FakePrinter::Mode::ReadAll);

    auto cfg = testing::TestConfig();
    // Longer than the 5 second print timeout below, so the request is answered by the job's result
    // and not by the wait limit.
    cfg.WaitResultTimeout = std::chrono::seconds(20);
    printout::Options options;
    // The range has to contain the printer's address.
    options.Whitelist = {printout::ParseCIDR("127.0.0.0/8").value()};
    options.PrintTimeout = std::chrono::seconds(5);
    auto router = printout::Router::NewRouter(options);
    ASSERT_TRUE(router.has_value()) << router.error().message();

    // Declared before the store, so the directory is removed after the store is gone.
    testing::TempDir dir;
    auto store = jobs::Store::NewStore(
        (dir.path() / "print_queue.json").string(), 2, {1}, Minutes(60),
        [r = *router](const Destination& dest, std::span<const std::uint8_t> data) { return r->Print(dest, data); });
    ASSERT_TRUE(store->Load().has_value());
    // From here to the join there is no ASSERT. One that returned early would destroy a running
    // thread and end the process.
    std::thread worker([&] { store->RunWorker(); });

    // 24 dots wide makes exactly 3 bytes a row, with no padding bits to allow for.
    std::string image = escpos::testing::Base64(escpos::testing::SolidPng(24, 6, 0, 0, 0));
    // Kept apart from the rest of the body because the same text is compiled again below for the
    // expected bytes.
    std::string ops = R"([{"nombre":"Iniciar"},{"nombre":"EstablecerAlineacion","argumentos":[1]},)"
                      R"({"nombre":"ImprimirImagenEnBase64","argumentos":[")" + image + R"("]},)"
                      R"({"nombre":"EscribirTexto","argumentos":["Total: 10,50\n"]},{"nombre":"Corte"}])";
    std::string body = R"({"operaciones":)" + ops + R"(,"targetHost":")" + ip + R"(","requestId":"e2e","source":"test"})";

    std::optional<testing::HttpResponse> answer;
    {
        // The inner block ends the server before the store stops, since the server holds a plain
        // pointer to it.
        testing::TestServer server(cfg, store.get());
        answer = testing::HttpDo(server.port(), "POST", "/print?wait=1", {{"Content-Type", "application/json"}}, body);
    }
    // Stopping comes first: it is what lets `RunWorker` return so that the join can finish.
    store->Stop();
    worker.join();

    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    auto v = json::Parse(answer->body);
    ASSERT_TRUE(v.has_value());
    const json::Value& job = field(*v, "job");
    EXPECT_EQ(str(field(job, "status")), "done");
    EXPECT_EQ(str(field(job, "targetHost")), ip);

    // What arrived is exactly what the compiler makes of those operations, and what the job holds.
    auto parsedOps = json::Parse(ops);
    ASSERT_TRUE(parsedOps.has_value());
    std::vector<escpos::Operacion> decoded;
    // Goes through the same decoding step from JSON, so the comparison does not depend on
    // operations built by hand.
    for (const auto& op : std::get<json::Array>(parsedOps->v)) decoded.push_back(*escpos::DecodeOperacion(op));
    auto compiled = escpos::Build(decoded);
    ASSERT_TRUE(compiled.has_value());
    std::string expected(compiled->bytes.begin(), compiled->bytes.end());

    auto received = printer.NextReceived();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, expected);
    auto stored = base64::Decode(str(field(job, "rawBase64")));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(std::string(stored->begin(), stored->end()), expected);
    // The image went out as a raster bit image (GS v 0), 3 bytes by 6 rows of black.
    auto raster = expected.find("\x1d\x76\x30\x00\x03\x00\x06\x00", 0, 8);
    // The search passes the length 8 because the header contains zero bytes, which would end a
    // plain C string.
    ASSERT_NE(raster, std::string::npos);
    // A set bit is a black dot, so 3 bytes by 6 rows of solid black are 18 bytes of 0xFF.
    EXPECT_EQ(expected.substr(raster + 8, 18), std::string(18, '\xff'));
    EXPECT_NE(expected.find("Total: 10,50\n"), std::string::npos);
}

}  // namespace
}  // namespace qvx::httpapi
