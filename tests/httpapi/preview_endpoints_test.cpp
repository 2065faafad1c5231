// POST /preview and GET /jobs/{id}/preview over loopback HTTP, against a real job store.
#include <gtest/gtest.h>

#include <string>

#include "common/json_value.h"
#include "escpos/escpos.h"
#include "httpapi/http_client.h"
#include "common/base64.h"
#include "httpapi/detail/print_request.h"
#include "preview/preview.h"
#include "support/test_support.h"

namespace qvx::httpapi {
namespace {

using testing::HttpDo;
using testing::HttpResponse;
using testing::TestConfig;
using testing::TestServer;

// A store whose worker never runs, so every job stays in it as filed.
class PreviewServer {
public:
    // The store is loaded before the server gets its pointer. The print function does nothing, as
    // no test here starts the worker.
    explicit PreviewServer(config::Config cfg = TestConfig()) {
        store_ = jobs::Store::NewStore((dir_.path() / "print_queue.json").string(), 1, {1}, Minutes(60),
                                       [](const Destination&, std::span<const std::uint8_t>) {
                                           return Status{};
                                       });
        // EXPECT and not ASSERT, because ASSERT returns from the function and so cannot be used in
        // a constructor.
        EXPECT_TRUE(store_->Load().has_value());
        server_ = std::make_unique<TestServer>(cfg, store_.get());
    }
    jobs::Store& store() { return *store_; }
    std::uint16_t port() const { return server_->port(); }

private:
    // Members are destroyed in reverse order: first the server, which uses the store, then the
    // store, then the directory that holds its file.
    testing::TempDir dir_;
    std::unique_ptr<jobs::Store> store_;
    std::unique_ptr<TestServer> server_;
};

const char* kTicket =
    R"({"operaciones":[{"nombre":"Iniciar"},{"nombre":"EstablecerAlineacion","argumentos":[1]},)"
    R"({"nombre":"EscribirTexto","argumentos":["Hola \u20ac\n"]},{"nombre":"Corte"}]})";

// Uses the same renderer as the preview module, so the tests check that the endpoint draws the
// right bytes at the right width, not what the drawing looks like. A failed render gives an empty
// string.
std::string expectedPNG(std::span<const std::uint8_t> stream, int width) {
    auto png = preview::RenderPNG(stream, {width});
    EXPECT_TRUE(png);
    return png ? std::string(png->begin(), png->end()) : std::string();
}

// Goes from request body to picture without HTTP and with the compiler's default options, which
// gives the picture an endpoint's answer is compared with.
std::string compiledPNG(const std::string& body, int width) {
    auto req = decodePrintRequest(body);
    EXPECT_TRUE(req);
    auto compiled = escpos::Build(req->Operaciones);
    EXPECT_TRUE(compiled);
    return expectedPNG(compiled->bytes, width);
}

// Gives a marker text instead of failing, so that the caller's comparison fails and shows what
// came back.
std::string errorOf(const HttpResponse& r) {
    auto v = json::Parse(r.body);
    if (!v || !v->isObject()) return "<not json: " + r.body + ">";
    const json::Value* e = json::FindField(std::get<json::Object>(v->v), "error");
    return e && e->isString() ? std::get<std::string>(e->v) : "<no error>";
}

// With no answer the result is an empty response with status 0, so the caller's status check fails
// too and nothing reads an empty optional.
HttpResponse call(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = HttpDo(port, method, target, std::move(headers), body);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : HttpResponse{};
}

TEST(PreviewEndpointTest, DrawsTheRequestWithoutQueueingIt) {
    PreviewServer s;
    // With no width in the query the picture must equal the one 576 wide.
    for (auto [target, width] : {std::pair{"/preview", 576}, {"/preview?width=576", 576}, {"/preview?width=384", 384}}) {
        auto r = call(s.port(), "POST", target, kTicket);
        ASSERT_EQ(r.status, 200) << target << " " << r.body;
        EXPECT_EQ(r.Header("Content-Type"), "image/png");
        EXPECT_EQ(r.body, compiledPNG(kTicket, width)) << target;
    }
    // The worker never runs, so a job queued by mistake would still be in the store.
    EXPECT_TRUE(s.store().Recent(10).empty());
}

// The picture is of the bytes the printer would get: in a code page that holds the text it
// looks like the UTF-8 ticket, in one that lacks the euro sign it does not.
TEST(PreviewEndpointTest, DrawsTheTextInTheEncodingItWouldPrintIn) {
    const std::string utf8 = compiledPNG(kTicket, 576);
    // kTicket + 1 skips the opening brace, so the parts join as
    // {"codificacion":"cp858","operaciones":[...]}.
    auto withEncoding = [](const char* name) { return std::string(R"({"codificacion":")") + name + "\"," + (kTicket + 1); };
    PreviewServer plain;
    for (const char* name : {"cp858", "auto", "utf-8"}) {
        auto r = call(plain.port(), "POST", "/preview", withEncoding(name));
        ASSERT_EQ(r.status, 200) << name << " " << r.body;
        EXPECT_EQ(r.body, utf8) << name;
    }
    auto noEuro = call(plain.port(), "POST", "/preview", withEncoding("cp437"));
    ASSERT_EQ(noEuro.status, 200) << noEuro.body;
    EXPECT_NE(noEuro.body, utf8);

    // The same encoding set for the whole server, with a request that names none: the picture must
    // equal the one where the request asked for it.
    config::Config cfg = TestConfig();
    cfg.TextEncoding = "cp437";
    PreviewServer configured(cfg);
    EXPECT_EQ(call(configured.port(), "POST", "/preview", kTicket).body, noEuro.body);
}

TEST(PreviewEndpointTest, RefusesWhatPrintRefuses) {
    PreviewServer s;
    // 301 operations are one over the limit of 300. The separator is empty for the first and a
    // comma for the others.
    std::string ops301 = R"({"operaciones":[)";
    for (int i = 0; i < 301; ++i) ops301 += std::string(i ? "," : "") + R"({"nombre":"Feed"})";
    ops301 += "]}";
    struct Case {
        std::string target, body, error;  // a prefix when it ends with ": "
    } cases[] = {
        {"/preview", "", "json invalido: "},
        {"/preview", R"({"operaciones":5})", "json invalido: "},
        {"/preview", "null", "operaciones es requerido"},
        {"/preview", ops301, "operaciones excede el maximo permitido (300)"},
        {"/preview", R"({"operaciones":[{"nombre":" "}]})", "operacion 0 no tiene nombre"},
        {"/preview", R"({"operaciones":[{"nombre":"ImprimirImagenEnBase64","argumentos":["x"]}]})",
         "ImprimirImagenEnBase64 invalida: "},
        {"/preview?width=80", kTicket, "ancho no soportado (usar 576 o 384)"},
        {"/preview", R"({"operaciones":[],"codificacion":"latin1"})", "codificacion no soportada: \"latin1\""},
    };
    for (const auto& c : cases) {
        auto r = call(s.port(), "POST", c.target, c.body);
        // The failure text shows at most 60 characters of the body, since the one with 301
        // operations would flood the output.
        EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
        EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
        std::string err = errorOf(r);
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(err.starts_with(c.error)) << err;
        } else {
            EXPECT_EQ(err, c.error);
        }
    }
    // Unknown operations are skipped as for printing: an empty ticket is still a picture.
    EXPECT_EQ(call(s.port(), "POST", "/preview", R"({"operaciones":[{"nombre":"NoExiste"}]})").status, 200);
    // A wrong method on the route is 405, with the error body compared to the byte, newline
    // included; a longer path further down is not this route and gives 404.
    auto get = call(s.port(), "GET", "/preview");
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.body, "{\"error\":\"method not allowed\"}\n");
    EXPECT_EQ(call(s.port(), "POST", "/preview/x", kTicket).status, 404);
    EXPECT_TRUE(s.store().Recent(10).empty());
}

// ?format=json answers what the body compiles to, with the compiler's own bytes and warnings,
// and refuses what the picture refuses; nothing is queued either way.
TEST(PreviewEndpointTest, AnswersTheCompiledBytesAsJSON) {
    // The body holds a euro sign, which cp437 lacks, and an operation that does not exist. It is
    // compiled here directly with the same encoding, to compare with the answer.
    PreviewServer s;
    std::string body =
        R"({"codificacion":"cp437","operaciones":[{"nombre":"Iniciar"},{"nombre":"EscribirTexto","argumentos":["2 \u20ac\n"]},)"
        R"({"nombre":"NoExiste"},{"nombre":"Corte"}]})";
    auto req = decodePrintRequest(body);
    ASSERT_TRUE(req);
    auto compiled = escpos::Build(req->Operaciones, {.Encoding = escpos::TextEncoding::Cp437});
    ASSERT_TRUE(compiled);
    // Pins the number of warnings first; if the compiler gave none, comparing the two lists would
    // prove little.
    ASSERT_EQ(compiled->warnings.size(), 2u);

    auto r = call(s.port(), "POST", "/preview?format=json", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v && v->isObject()) << r.body;
    const auto& obj = std::get<json::Object>(v->v);
    const json::Value* raw = json::FindField(obj, "rawBase64");
    ASSERT_TRUE(raw && raw->isString());
    auto bytes = base64::Decode(std::get<std::string>(raw->v));
    ASSERT_TRUE(bytes);
    // Comparing the decoded bytes, not the base64 text, ties the answer to the compiler's output.
    EXPECT_EQ(*bytes, compiled->bytes);
    const json::Value* size = json::FindField(obj, "size");
    ASSERT_TRUE(size);
    // The parser holds JSON numbers as double, hence the cast of the byte count.
    EXPECT_EQ(std::get<double>(size->v), static_cast<double>(compiled->bytes.size()));
    const json::Value* warnings = json::FindField(obj, "warnings");
    ASSERT_TRUE(warnings && warnings->isArray());
    const auto& list = std::get<json::Array>(warnings->v);
    ASSERT_EQ(list.size(), 2u);
    // The warnings must match in text and in order.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(std::get<std::string>(list[i].v), compiled->warnings[i]);

    // No warnings is an empty list, not a missing key.
    auto plain = call(s.port(), "POST", "/preview?format=json", kTicket);
    EXPECT_NE(plain.body.find("\"warnings\":[]"), std::string::npos) << plain.body;
    // A refusal does not depend on the format: the missing operations give the same 400 and the
    // same message as for the picture.
    auto refused = call(s.port(), "POST", "/preview?format=json", R"({"operaciones":[]})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(errorOf(refused), "operaciones es requerido");
    // Any other format is today's picture.
    EXPECT_EQ(call(s.port(), "POST", "/preview?format=png", kTicket).Header("Content-Type"), "image/png");
    EXPECT_TRUE(s.store().Recent(10).empty());
}

TEST(JobPreviewEndpointTest, DrawsAStoredJob) {
    PreviewServer s;
    std::string raw = "\x1b@Caja 1\n\x1dV\x41";
    // The zero byte is added by hand, because a std::string built from a literal stops at the
    // first NUL.
    raw.push_back('\0');
    // The span only points into `raw`, which must stay unchanged while `bytes` is used for the
    // expected pictures below.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    auto job = s.store().Enqueue("", {"Caja", ""}, "", bytes, {});
    ASSERT_TRUE(job);
    const std::string id = job->job.ID;

    auto r = call(s.port(), "GET", "/jobs/" + id + "/preview");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    // A stored job is drawn straight from its bytes, with no compile step, again at 576 by
    // default.
    EXPECT_EQ(r.body, expectedPNG(bytes, 576));
    // A trailing slash names the same route, unlike the extra segment in the table below.
    EXPECT_EQ(call(s.port(), "GET", "/jobs/" + id + "/preview/").body, r.body);
    EXPECT_EQ(call(s.port(), "GET", "/jobs/" + id + "/preview?width=384").body, expectedPNG(bytes, 384));

    // The table separates an unknown job from an unknown route, both 404 but with different
    // messages. "/Preview" shows that the path is matched by letter case.
    struct Case {
        std::string method, target;
        int status;
        std::string error;
    } cases[] = {
        {"GET", "/jobs/nope/preview", 404, "trabajo no encontrado"},
        {"POST", "/jobs/" + id + "/preview", 405, "method not allowed"},
        {"GET", "/jobs/" + id + "/preview?width=9", 400, "ancho no soportado (usar 576 o 384)"},
        {"GET", "/jobs/" + id + "/Preview", 404, "ruta no encontrada"},
        {"GET", "/jobs/" + id + "/preview/x", 404, "ruta no encontrada"},
    };
    for (const auto& c : cases) {
        auto e = call(s.port(), c.method, c.target);
        EXPECT_EQ(e.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(errorOf(e), c.error) << c.method << " " << c.target;
    }
}

// The order of the checks shows in the answers. The request from a foreign origin has no token
// either and gets 403, so the origin is checked before the token. Job x was never stored, yet the
// answer without a token is 401 and not 404, so access is decided before the job is looked up.
TEST(PreviewAccessTest, BothRoutesAreGuarded) {
    auto cfg = TestConfig();
    cfg.Token = "s3cret";
    PreviewServer s(cfg);
    for (auto [method, target] : {std::pair{"POST", "/preview"}, {"GET", "/jobs/x/preview"}}) {
        auto evil = call(s.port(), method, target, kTicket, {{"Origin", "http://evil.example"}});
        EXPECT_EQ(evil.status, 403) << target;
        EXPECT_EQ(evil.body, "origin not allowed\n");
        auto anon = call(s.port(), method, target, kTicket);
        EXPECT_EQ(anon.status, 401) << target;
        EXPECT_EQ(anon.body, "unauthorized\n");
    }
    // The same ticket with the token is drawn, so the refusals above were about access and not
    // about the body.
    auto ok = call(s.port(), "POST", "/preview", kTicket, {{"X-Agent-Token", "s3cret"}});
    EXPECT_EQ(ok.status, 200);
}

}  // namespace
}  // namespace qvx::httpapi
