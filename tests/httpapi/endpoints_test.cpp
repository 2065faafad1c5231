// The print, job and printer endpoints over loopback HTTP, against a real job store whose
// print function is a controllable fake.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "common/json_value.h"
#include "httpapi/http_client.h"
#include "support/test_support.h"

namespace qvx::httpapi {
namespace {

using testing::HttpConn;
using testing::HttpDo;
using testing::HttpResponse;
using testing::TestConfig;
using testing::TestServer;

// A print function the test steers: succeed, fail, or hold the worker until released.
class FakePrint {
public:
    // The mode is read at the start of a print call. "ok" returns an empty Status, "fail" returns
    // an error, and "block" waits for Release() and then succeeds.
    enum class Mode { ok, fail, block };

    // A change applies to print calls that begin afterwards. A call already held in block mode
    // waits on released_, not on mode_, so switching the mode does not free it.
    void SetMode(Mode m) {
        std::lock_guard lock(mu_);
        mode_ = m;
    }
    // This is a one-way latch, since nothing sets released_ back to false. After it, a later call
    // in block mode returns at once, so a test cannot hold the worker a second time.
    void Release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Waits until at least n print calls have begun, finished or not, counted since construction.
    // A test that has already let one job print must therefore ask for 2 to see the next one.
    // Gives false after 20 seconds.
    bool WaitStarted(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ >= n; });
    }
    // Runs on the store's worker thread. The call is counted and announced before the mode is
    // looked at, so WaitStarted() can return while this call is still held.
    Status operator()() {
        std::unique_lock lock(mu_);
        ++calls_;
        cv_.notify_all();
        if (mode_ == Mode::fail) return Fail("impresora apagada");
        // Waiting gives up mu_, so the test thread can still enter SetMode() and Release(). The
        // result of the wait is ignored: after 30 seconds without a release the print ends as a
        // success.
        if (mode_ == Mode::block) cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        return {};
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    Mode mode_ = Mode::ok;
    bool released_ = false;
    int calls_ = 0;
};

// A real store with its worker, behind a real server.
class Pipeline {
public:
    // Builds the chain in the order its parts depend on each other: store, loaded queue, worker,
    // then the server that is handed the store's pointer. The print callback captures this and
    // ignores destination and bytes, so FakePrint alone decides each outcome.
    explicit Pipeline(config::Config cfg = TestConfig()) {
        store_ = jobs::Store::NewStore((dir_.path() / "print_queue.json").string(), 1, {1}, Minutes(60),
                                       [this](const Destination&, std::span<const std::uint8_t>) {
                                           return print()();
                                       });
        // The load itself happens inside the assertion, so this line has to stay even if the check
        // is not wanted.
        EXPECT_TRUE(store_->Load().has_value());
        worker_ = std::thread([this] { store_->RunWorker(); });
        server_ = std::make_unique<TestServer>(cfg, store_.get());
    }
    // The order matters. A held print must be released or the join would wait for it; the server
    // goes while the store it points to still exists; Stop() comes before the join so that
    // RunWorker() can return. A thread destroyed while still joinable would end the process.
    ~Pipeline() {
        print_.Release();
        server_.reset();
        store_->Stop();
        worker_.join();
    }
    FakePrint& print() { return print_; }
    jobs::Store& store() { return *store_; }
    std::uint16_t port() const { return server_->port(); }

private:
    // Members are destroyed in reverse order, so the directory outlives the store that keeps its
    // queue file there, and print_ outlives the store whose callback uses it.
    testing::TempDir dir_;
    FakePrint print_;
    std::unique_ptr<jobs::Store> store_;
    std::thread worker_;
    std::unique_ptr<TestServer> server_;
};

// Checks the form that JSON answers share, an object followed by one newline, as well as decoding
// it. A bad body is recorded as a failure but yields an empty value, so the caller's later lookups
// still run. Plain-text refusals must not be passed through here.
json::Value parse(const HttpResponse& r) {
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::Value{};
}

// A missing key or a non-object gives a shared null, so lookups can be nested without checks
// between them. The result refers into v: when v is a temporary such as parse(r), the caller has
// to copy the result in the same statement, as "auto job = field(parse(r), ...)" does.
const json::Value& field(const json::Value& v, std::string_view key) {
    static const json::Value null;
    if (!v.isObject()) return null;
    const json::Value* f = json::FindField(std::get<json::Object>(v.v), key);
    return f ? *f : null;
}

// Neither helper accepts a missing or non-boolean value, so isFalse() on a field also proves that
// the field was sent.
bool isTrue(const json::Value& v) { return v.isBool() && std::get<bool>(v.v); }
bool isFalse(const json::Value& v) { return v.isBool() && !std::get<bool>(v.v); }

// A missing or mistyped field turns into a visible marker, which shows up in the failure message
// instead of throwing from std::get.
std::string str(const json::Value& v) { return v.isString() ? std::get<std::string>(v.v) : std::string("<not a string>"); }

// Builds the request by joining text, so requestId and printer must not contain quotes or
// backslashes. In the raw literal the \n stays a two-character JSON escape that the server
// decodes. With an empty requestId the key is left out altogether.
std::string ticket(std::string requestId = "", std::string printer = "Caja 1") {
    std::string s = R"({"operaciones":[{"nombre":"Iniciar"},{"nombre":"EscribirTexto","argumentos":["Hola\n"]},)"
                    R"({"nombre":"Corte","argumentos":[1]}],"nombreImpresora":")" + printer + "\"";
    if (!requestId.empty()) s += R"(,"requestId":")" + requestId + "\"";
    return s + R"(,"source":"pos-7"})";
}

// A request without an answer is recorded as a failure and replaced by a default response, so the
// test goes on to its own checks instead of dereferencing nothing.
HttpResponse post(std::uint16_t port, std::string_view target, std::string_view body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = HttpDo(port, "POST", target, std::move(headers), body);
    EXPECT_TRUE(r);
    return r ? *r : HttpResponse{};
}

HttpResponse get(std::uint16_t port, std::string_view target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = HttpDo(port, "GET", target, std::move(headers));
    EXPECT_TRUE(r);
    return r ? *r : HttpResponse{};
}

// Counts what GET /jobs lists. Without a limit that list stops at 50, so the helper suits tests
// with fewer jobs, and it sends no token, so it suits pipelines that ask for none.
std::size_t jobCount(std::uint16_t port) {
    auto jobs = field(parse(get(port, "/jobs")), "jobs");
    return jobs.isArray() ? std::get<json::Array>(jobs.v).size() : 0;
}

TEST(PrintEndpointTest, RefusedBodiesAnswer400AndQueueNothing) {
    Pipeline p;
    std::string ops301 = R"({"nombreImpresora":"P","operaciones":[)";
    // Builds 301 operations, one more than the limit of 300. The comma is left out before the
    // first.
    for (int i = 0; i < 301; ++i) ops301 += std::string(i ? "," : "") + R"({"nombre":"Feed","argumentos":[1]})";
    ops301 += "]}";
    // A million empty operations: refused at the 301st, never parsed whole.
    std::string million = R"({"OPERACIONES" : [{})";
    // Starts at 1 because the opening text already holds one empty operation: 1 + 999,999 makes
    // the million. The printer key comes after the array, so the size has to be refused before the
    // printer is known.
    for (int i = 1; i < 1000000; ++i) million += ",{}";
    million += "], \"nombreImpresora\": \"P\"}";
    // Past the 301st nothing more is looked at, a broken tail included.
    std::string brokenTail = ops301.substr(0, ops301.size() - 2) + ",{]]]";
    // Ten thousand nested arrays must be answered as bad JSON. A parser that recursed without a
    // bound could run out of stack here and take the server down.
    std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // Two thousand unknown keys are no error in themselves: the expected message is about the
    // empty operation list that follows them.
    std::string unknownKeys = "{";
    for (int i = 0; i < 2000; ++i) unknownKeys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    unknownKeys += R"("operaciones":[]})";

    // The rows also fix the order of the checks. An empty list with no printer reports the
    // operations, so they are checked before the printer. Unknown operation names are not refused
    // by name: they compile to no bytes, and the empty payload is what gets reported.
    struct Case {
        std::string body;
        std::string error;  // exact, or a prefix when it ends with ": "
    } cases[] = {
        {"", "json invalido: "},
        {"not json", "json invalido: "},
        {R"({"operaciones":[)", "json invalido: "},
        {"{} {}", "json invalido: "},
        {"[1,2]", "json invalido: "},
        {deep, "json invalido: "},
        {R"({"operaciones":5})", "json invalido: "},
        {R"({"operaciones":[{"nombre":"Feed"}],"nombreImpresora":7})", "json invalido: "},
        {R"({"operaciones":[{"nombre":"Feed","argumentos":[1e999]}],"nombreImpresora":"P"})", "json invalido: "},
        {"null", "operaciones es requerido"},
        {"{}", "operaciones es requerido"},
        {R"({"operaciones":[]})", "operaciones es requerido"},
        {unknownKeys, "operaciones es requerido"},
        {ops301, "operaciones excede el maximo permitido (300)"},
        {million, "operaciones excede el maximo permitido (300)"},
        {brokenTail, "operaciones excede el maximo permitido (300)"},
        {R"({"operaciones":[{"nombre":"Iniciar"}]})", "nombreImpresora o targetHost es requerido"},
        {R"({"operaciones":[{"nombre":"Iniciar"}],"nombreImpresora":"  ","targetHost":" "})",
         "nombreImpresora o targetHost es requerido"},
        {R"({"operaciones":[{"nombre":"NoExiste"},{"nombre":"TampocoExiste"}],"nombreImpresora":"P"})",
         "el payload crudo esta vacio"},
    };
    for (const auto& c : cases) {
        auto r = post(p.port(), "/print", c.body);
        EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
        std::string err = str(field(parse(r), "error"));
        // For a prefix row, some detail must follow the prefix, so a bare "json invalido: " would
        // fail.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(err.starts_with(c.error) && err.size() > c.error.size()) << err;
        } else {
            EXPECT_EQ(err, c.error) << c.body.substr(0, 80);
        }
    }
    auto r = get(p.port(), "/print");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "{\"error\":\"method not allowed\"}\n");
    // One count at the end covers every refused body above, since a single queued job would make
    // it non-zero.
    EXPECT_EQ(jobCount(p.port()), 0u);
}

TEST(PrintEndpointTest, KeysMatchWithoutRegardToCase) {
    Pipeline p;
    // The worker is held so that the two jobs stay unfinished while their answers are checked.
    p.print().SetMode(FakePrint::Mode::block);
    for (const char* body : {R"({"Operaciones":[{"Nombre":"Iniciar"}],"NombreImpresora":"A"})",
                             R"({"OPERACIONES":[{"NOMBRE":"Iniciar"}],"NOMBREIMPRESORA":"B","REQUESTID":"r"})"}) {
        auto r = post(p.port(), "/print", body);
        EXPECT_EQ(r.status, 202) << body;
        auto job = field(parse(r), "job");
        // Both printer names are one character long. An unrecognised key would give the marker
        // text from str(), which has 14 characters.
        EXPECT_EQ(str(field(job, "printerName")).size(), 1u);
    }
}

// The configured text encoding applies to every request; "codificacion" overrides it for one.
TEST(PrintEndpointTest, TextEncodingFromSettingAndRequest) {
    auto cfg = TestConfig();
    cfg.TextEncoding = "cp858";
    Pipeline p(cfg);
    p.print().SetMode(FakePrint::Mode::block);
    auto printed = [&](std::string_view extra) {
        std::string body = R"({"operaciones":[{"nombre":"EscribirTexto","argumentos":["A\u00f1o \u2014"]}],)"
                           R"("nombreImpresora":"P")" + std::string(extra) + "}";
        auto r = post(p.port(), "/print", body);
        EXPECT_EQ(r.status, 202) << r.body;
        auto job = field(parse(r), "job");
        auto raw = base64::Decode(str(field(job, "rawBase64")));
        std::vector<std::string> warnings;
        if (field(job, "warnings").isArray())
            for (const auto& w : std::get<json::Array>(field(job, "warnings").v)) warnings.push_back(str(w));
        return std::pair{raw ? std::string(raw->begin(), raw->end()) : std::string(), warnings};
    };
    auto [page, pageWarnings] = printed("");
    // ESC t 0x13 selects the printer's character table, then the n with tilde becomes the single
    // byte A4, and the long dash, which cp858 lacks, becomes "-". The literal is split after \x13
    // because the following A would otherwise be read as part of the hex escape.
    EXPECT_EQ(page, "\x1Bt\x13" "A\xA4o -");
    EXPECT_EQ(pageWarnings, std::vector<std::string>{
                                "caracter \"\u2014\" (U+2014) no disponible en cp858: impreso como \"-\""});
    // With utf-8 no table is selected, so the payload is just the text's own bytes.
    EXPECT_EQ(printed(R"(,"codificacion":"utf-8")").first, "A\u00f1o \u2014");
    EXPECT_EQ(printed(R"(,"codificacion":"")").first, page);
    // The key and the encoding name both match in another case. cp1252 does have the long dash, as
    // byte 97, so it is printed and not replaced.
    EXPECT_EQ(printed(R"(,"Codificacion":"CP1252")").first, "\x1Bt\x10" "A\xF1o \x97");

    auto unknown = post(p.port(), "/print", R"({"operaciones":[{"nombre":"Iniciar"}],"nombreImpresora":"P","codificacion":"latin9"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(str(field(parse(unknown), "error")), "codificacion no soportada: \"latin9\"");
    auto wrongType = post(p.port(), "/print", R"({"operaciones":[{"nombre":"Iniciar"}],"nombreImpresora":"P","codificacion":1})");
    EXPECT_TRUE(str(field(parse(wrongType), "error")).starts_with("json invalido: "));
    // The four calls to printed() each filed a job; the unknown encoding and the wrong type filed
    // none.
    EXPECT_EQ(jobCount(p.port()), 4u);
}

// QVX_CODES_AS_IMAGES reaches the compiler: the same QR operation becomes a raster image, and
// its own flag still wins.
TEST(PrintEndpointTest, CodesAsImagesSettingDecidesTheSymbolForm) {
    // Two settings times two flag forms give four cases. The image is expected in one of them:
    // setting on and no flag in the operation.
    for (bool setting : {false, true}) {
        auto cfg = TestConfig();
        cfg.CodesAsImages = setting;
        Pipeline p(cfg);
        p.print().SetMode(FakePrint::Mode::block);
        // The second form appends three more arguments after the text. Its last one, false, is the
        // operation's own flag and turns the image off even when the setting is on.
        for (const char* flag : {"", ", 6, \"M\", false"}) {
            std::string body = std::string(R"({"nombreImpresora":"A","operaciones":[{"nombre":"ImprimirCodigoQR","argumentos":["hola")") +
                               flag + "]}]}";
            auto r = post(p.port(), "/print", body);
            ASSERT_EQ(r.status, 202) << r.body;
            auto raw = base64::Decode(str(field(field(parse(r), "job"), "rawBase64")));
            // The size is checked with a fatal assertion because the next line indexes the first
            // two bytes.
            ASSERT_TRUE(raw && raw->size() > 4);
            // 1D 76 is GS v, the start of the raster image command.
            bool image = (*raw)[0] == 0x1D && (*raw)[1] == 0x76;
            EXPECT_EQ(image, setting && *flag == '\0') << setting << flag;
        }
    }
}

TEST(PrintEndpointTest, RepeatedRequestIdAnswersTheFirstJob) {
    Pipeline p;
    p.print().SetMode(FakePrint::Mode::block);
    auto first = post(p.port(), "/print", ticket("A"));
    ASSERT_EQ(first.status, 202);
    auto v1 = parse(first);
    EXPECT_TRUE(isTrue(field(v1, "created")));
    // The worker may already have taken the job by now, so this relies on the answer carrying the
    // job as it was filed.
    EXPECT_EQ(str(field(field(v1, "job"), "status")), "pending");
    // The raw text is compared because the parsed value would not show the order of the keys.
    EXPECT_TRUE(first.body.starts_with("{\"created\":true,\"job\":{")) << first.body;

    // The repeat names another printer on purpose. The stored job keeps "Caja 1", so the second
    // request has changed nothing.
    auto second = post(p.port(), "/print", ticket("A", "Otra"));
    ASSERT_EQ(second.status, 202);
    auto v2 = parse(second);
    EXPECT_TRUE(isFalse(field(v2, "created")));
    EXPECT_EQ(str(field(field(v2, "job"), "id")), str(field(field(v1, "job"), "id")));
    EXPECT_EQ(str(field(field(v2, "job"), "printerName")), "Caja 1");

    // The repeat is still compiled and checked like any request.
    auto invalid = post(p.port(), "/print", R"({"requestId":"A","nombreImpresora":"P","operaciones":[]})");
    EXPECT_EQ(invalid.status, 400);
    auto noPrinter = post(p.port(), "/print", R"({"requestId":"A","operaciones":[{"nombre":"Iniciar"}]})");
    EXPECT_EQ(str(field(parse(noPrinter), "error")), "nombreImpresora o targetHost es requerido");
    // Still one job after four requests: one created it, one repeated it and two were refused.
    EXPECT_EQ(jobCount(p.port()), 1u);
}

// Waiting is asked for by the exact value "1", in the query or in the X-Wait header, and either is
// enough: the third row waits although its query says 0. A waiting caller gets 200 or 502 by the
// outcome, the others get 202 at once.
TEST(PrintEndpointTest, WaitDecidesTheStatus) {
    Pipeline p;
    struct Case {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        FakePrint::Mode mode;
        int status;
        const char* jobStatus;
    } cases[] = {
        {"/print?wait=1", {}, FakePrint::Mode::ok, 200, "done"},
        {"/print", {{"X-Wait", "1"}}, FakePrint::Mode::ok, 200, "done"},
        {"/print?wait=0", {{"x-wait", "1"}}, FakePrint::Mode::ok, 200, "done"},
        {"/print?wait=1", {}, FakePrint::Mode::fail, 502, "error"},
        {"/print?wait=true", {}, FakePrint::Mode::ok, 202, "pending"},
        {"/print?wait=0", {}, FakePrint::Mode::ok, 202, "pending"},
        {"/print", {{"X-Wait", "yes"}}, FakePrint::Mode::ok, 202, "pending"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The mode is shared by all jobs, so it may change only when no earlier job is left to
        // print. That holds around the failing row, because the rows before it and the row itself
        // wait for their job to end.
        p.print().SetMode(c.mode);
        // Each row gets its own request id, w1 to w7. A reused id would be answered with an
        // earlier row's job.
        auto r = post(p.port(), c.target, ticket("w" + std::to_string(++n)), c.headers);
        EXPECT_EQ(r.status, c.status) << c.target;
        auto job = field(parse(r), "job");
        EXPECT_EQ(str(field(job, "status")), c.jobStatus) << c.target;
        if (c.status == 502) {
            EXPECT_EQ(str(field(job, "error")), "impresora apagada");
        }
    }
}

TEST(PrintEndpointTest, WaitLimitAnswers202WithTheCurrentJob) {
    auto cfg = TestConfig();
    // Short enough to run out while the print is held, since FakePrint holds for up to 30 seconds.
    cfg.WaitResultTimeout = std::chrono::milliseconds(700);
    Pipeline p(cfg);
    p.print().SetMode(FakePrint::Mode::block);
    auto printing = post(p.port(), "/print?wait=1", ticket("slow"));
    EXPECT_EQ(printing.status, 202);
    // The answer shows the state when the limit ran out, "printing", and not the "pending" the job
    // was filed with.
    EXPECT_EQ(str(field(field(parse(printing), "job"), "status")), "printing");

    // A repeated id waits too, and stays 202 even though the job it finds has ended "done".
    p.print().Release();
    // Waiting for the job here makes sure it has ended before the id is repeated. Without this
    // step the repeat could find it still printing.
    EXPECT_EQ(str(field(field(parse(get(p.port(), "/jobs/" + str(field(field(parse(printing), "job"), "id")) + "?wait=1")),
                              "job"), "status")),
              "done");
    auto repeat = post(p.port(), "/print?wait=1", ticket("slow"));
    EXPECT_EQ(repeat.status, 202);
    auto v = parse(repeat);
    EXPECT_TRUE(isFalse(field(v, "created")));
    EXPECT_EQ(str(field(field(v, "job"), "status")), "done");
}

TEST(JobsEndpointTest, ListsTheFiftyNewest) {
    Pipeline p;
    // An empty store must give an empty array rather than null or a missing key.
    auto empty = get(p.port(), "/jobs?limit=5");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\"jobs\":[]}\n");

    p.print().SetMode(FakePrint::Mode::block);
    std::vector<std::string> ids;
    // The two bytes 1B 40 are 00011011 01000000. Cut into groups of six bits they read 6, 52 and
    // 0, which is "G0A" in base64, with one "=" as padding.
    const std::uint8_t raw[] = {0x1b, 0x40};
    for (int i = 0; i < 60; ++i) {
        // Jobs are put straight into the store, which spares sixty HTTP requests and gives the
        // test each id in the order of filing.
        auto e = p.store().Enqueue("", {"P", ""}, "", raw, {});
        ASSERT_TRUE(e.has_value());
        ids.push_back(e->job.ID);
    }
    auto r = get(p.port(), "/jobs");
    ASSERT_EQ(r.status, 200);
    auto list = std::get<json::Array>(field(parse(r), "jobs").v);
    ASSERT_EQ(list.size(), 50u);
    // The newest comes first: list[0] is ids[59] and list[49] is ids[10], so the ten oldest are
    // left out.
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(str(field(list[i], "id")), ids[59 - i]);
    EXPECT_EQ(str(field(list[0], "rawBase64")), "G0A=");
    EXPECT_EQ(post(p.port(), "/jobs", "").status, 405);
}

TEST(JobByIDEndpointTest, DecisionTable) {
    Pipeline p;
    p.print().SetMode(FakePrint::Mode::block);
    auto created = parse(post(p.port(), "/print", ticket("t1")));
    std::string id = str(field(field(created, "job"), "id"));
    // No row cancels or changes the real job, so the rows can share one id. An unknown id is 404
    // when fetched but 409 when canceled, a trailing slash is tolerated on a fetch, and action
    // names are case-sensitive.
    struct Case {
        std::string method, target;
        int status;
        std::string error;  // empty: a job answer
    } cases[] = {
        {"GET", "/jobs/", 404, "trabajo no especificado"},
        {"DELETE", "/jobs/", 404, "trabajo no especificado"},
        {"GET", "/jobs/" + id, 200, ""},
        {"GET", "/jobs/" + id + "/", 200, ""},
        {"GET", "/jobs/" + id + "/cancel", 405, "method not allowed"},
        {"POST", "/jobs/" + id, 404, "ruta no encontrada"},
        {"DELETE", "/jobs/" + id, 404, "ruta no encontrada"},
        {"GET", "/jobs/" + id + "/other", 404, "ruta no encontrada"},
        {"POST", "/jobs/" + id + "/cancel/x", 404, "ruta no encontrada"},
        {"POST", "/jobs/" + id + "/Cancel", 404, "ruta no encontrada"},
        {"GET", "/jobs/nope", 404, "trabajo no encontrado"},
        {"POST", "/jobs/nope/cancel", 409, "trabajo no encontrado"},
        {"GET", "/jobs/%6Eope", 404, "trabajo no encontrado"},
    };
    for (const auto& c : cases) {
        auto r = HttpDo(p.port(), c.method, c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
        auto v = parse(*r);
        if (c.error.empty()) {
            EXPECT_EQ(str(field(field(v, "job"), "id")), id);
        } else {
            EXPECT_EQ(str(field(v, "error")), c.error) << c.method << " " << c.target;
        }
    }
}

TEST(JobByIDEndpointTest, CancelAndWaiters) {
    Pipeline p;
    p.print().SetMode(FakePrint::Mode::block);
    std::string busy = str(field(field(parse(post(p.port(), "/print", ticket("busy"))), "job"), "id"));
    // Without this the cancel could arrive while the job is still pending, and it would succeed
    // instead of being refused.
    ASSERT_TRUE(p.print().WaitStarted(1));
    auto refused = post(p.port(), "/jobs/" + busy + "/cancel", "");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(str(field(parse(refused), "error")), "solo se pueden cancelar trabajos pendientes (estado actual: printing)");

    // A second job waits behind the busy one; its waiters are answered as soon as it is canceled.
    std::string queued = str(field(field(parse(post(p.port(), "/print", ticket("queued"))), "job"), "id"));
    // Raw connections are used so that both requests can be sent and left unanswered while the
    // test goes on to cancel the job. Reading either answer at this point would block.
    HttpConn getWaiter(p.port());
    ASSERT_TRUE(getWaiter.Send("GET /jobs/" + queued + "?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    HttpConn printWaiter(p.port());
    std::string body = ticket("queued");
    ASSERT_TRUE(printWaiter.Send("POST /print?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
    // The worker is still held by the first job, so the second one is certain to be pending when
    // the cancel arrives.
    auto canceled = post(p.port(), "/jobs/" + queued + "/cancel", "");
    EXPECT_EQ(canceled.status, 200);
    EXPECT_EQ(str(field(field(parse(canceled), "job"), "status")), "canceled");

    auto waited = getWaiter.Read();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status, 200);
    EXPECT_EQ(str(field(field(parse(*waited), "job"), "status")), "canceled");
    auto repeatWaited = printWaiter.Read();
    ASSERT_TRUE(repeatWaited);
    EXPECT_EQ(repeatWaited->status, 202);  // not created by that request

    // Fetching a finished job with ?wait=1 answers at once; "X-Wait" plays no part here.
    EXPECT_EQ(get(p.port(), "/jobs/" + queued + "?wait=1").status, 200);
    auto noWait = get(p.port(), "/jobs/" + busy, {{"X-Wait", "1"}});
    EXPECT_EQ(str(field(field(parse(noWait), "job"), "status")), "printing");
}

TEST(JobByIDEndpointTest, WaiterThatDisconnectsLeavesTheJobAlone) {
    auto cfg = TestConfig();
    // Bounds the later wait below, which is meant to run into this limit while the worker is held.
    cfg.WaitResultTimeout = std::chrono::milliseconds(500);
    Pipeline p(cfg);
    p.print().SetMode(FakePrint::Mode::block);
    std::string busy = str(field(field(parse(post(p.port(), "/print", ticket("busy"))), "job"), "id"));
    std::string queued = str(field(field(parse(post(p.port(), "/print", ticket("q"))), "job"), "id"));
    {
        // Neither answer is read. Both connections close at the end of this block, while their
        // requests may still be waiting on the job.
        HttpConn c(p.port());
        ASSERT_TRUE(c.Send("GET /jobs/" + queued + "?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        HttpConn d(p.port());
        std::string body = ticket("q");
        ASSERT_TRUE(d.Send("POST /print?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    // A later waiter outlives the ones that left and sees the job still pending.
    auto later = get(p.port(), "/jobs/" + queued + "?wait=1");
    // The wait ran its full 500 ms and found the job untouched: a caller that leaves neither
    // cancels it nor marks it finished.
    EXPECT_EQ(str(field(field(parse(later), "job"), "status")), "pending");
    p.print().Release();
    // The job being printed when the callers left still ends normally once the worker is released.
    auto done = get(p.port(), "/jobs/" + busy + "?wait=1");
    EXPECT_EQ(str(field(field(parse(done), "job"), "status")), "done");
}

TEST(PrintersEndpointTest, StubModeAnswersTheFixedRecord) {
    auto cfg = TestConfig();
    // The directory does not exist, so the listing has to work without opening it. Naming it is
    // what turns stub mode on.
    cfg.StubDir = "/nonexistent/tickets";
    Pipeline p(cfg);
    auto r = get(p.port(), "/printers");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"printers\":[{\"name\":\"QVX_STUB_PRINTER\",\"driverName\":\"stub\",\"portName\":\"FILE:\"}],"
              "\"stubMode\":true}\n");
    EXPECT_EQ(post(p.port(), "/printers", "").status, 405);
}

TEST(AccessOverHttpTest, GuardedRoutesOnlyAndNothingQueuedWhenRefused) {
    auto cfg = TestConfig();
    cfg.Token = "s3cret";
    Pipeline p(cfg);
    // Every route is tried with POST, even those that take only GET. Getting 403 and 401 rather
    // than 405 shows that access is decided before the method is looked at.
    for (const char* target : {"/print", "/jobs", "/jobs/x", "/printers"}) {
        // This request has neither a token nor an accepted origin, and the origin refusal is the
        // one reported, so the origin is checked first. The second request drops the origin and
        // meets the token check.
        auto r = HttpDo(p.port(), "POST", target, {{"Origin", "http://evil.example"}}, ticket());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << target;
        // Access refusals are plain text, not JSON, so the body is compared directly instead of
        // going through parse().
        EXPECT_EQ(r->body, "origin not allowed\n");
        auto u = HttpDo(p.port(), "POST", target, {}, ticket());
        ASSERT_TRUE(u);
        EXPECT_EQ(u->status, 401) << target;
        EXPECT_EQ(u->body, "unauthorized\n");
        EXPECT_EQ(u->Header("X-Content-Type-Options"), "nosniff");
    }
    // /health stays open without a token and even to a foreign origin.
    EXPECT_EQ(get(p.port(), "/health").status, 200);
    EXPECT_EQ(get(p.port(), "/health", {{"Origin", "http://evil.example"}}).status, 200);
    EXPECT_EQ(get(p.port(), "/jobs?token=s3cret").status, 200);
    // A page on a localhost name is let in by its origin alone, with no token in the request.
    EXPECT_EQ(get(p.port(), "/jobs", {{"Origin", "http://app.localhost:8080"}}).status, 200);
    // The store is asked directly, as GET /jobs would itself need the token here.
    EXPECT_TRUE(p.store().Recent(10).empty());
}

TEST(HostHeaderTest, ForeignNamesAreRefusedWhileOnLoopback) {
    Pipeline p;
    // The list holds names that merely contain a loopback name at the start, real non-loopback
    // addresses, and an IPv6 loopback address without its brackets. A check by prefix would let
    // some of them pass.
    for (const char* host : {"evil.example", "evil.example:17891", "localhost.evil.com", "0.0.0.0", "10.1.2.3", "[::2]",
                             "::1", "127.0.0.1.nip.io"}) {
        // The paths include an unclean one and one with no route. All of them get the same
        // refusal, so the host is checked before routing or any path redirect.
        for (const char* target : {"/health", "/jobs", "//health", "/nothing"}) {
            HttpConn c(p.port());
            ASSERT_TRUE(c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: " + host +
                               "\r\nOrigin: http://localhost:3000\r\n\r\n"));
            auto r = c.Read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 403) << host << target;
            EXPECT_EQ(r->body, "host not allowed\n");
            // An accepted origin gets its CORS header even on the refusal, which lets a browser
            // page read why it was turned down.
            EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "http://localhost:3000");
        }
    }
    // Accepted forms: any port or none, any letter case, bracketed IPv6, the far end of the IPv4
    // loopback range, and an IPv4 loopback address mapped into IPv6.
    for (const char* host : {"127.0.0.1:80", "localhost", "LocalHost:1", "[::1]:9", "127.255.255.254", "[::ffff:127.0.0.1]"}) {
        HttpConn c(p.port());
        ASSERT_TRUE(c.Send(std::string("GET /jobs HTTP/1.1\r\nHost: ") + host + "\r\n\r\n"));
        auto r = c.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << host;
    }
    // Without a Host header (an HTTP/1.0 program) there is no name to check.
    HttpConn old(p.port());
    ASSERT_TRUE(old.Send("GET /health HTTP/1.0\r\n\r\n"));
    auto r = old.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(HostHeaderTest, NotCheckedWhenListeningBeyondLoopback) {
    auto cfg = TestConfig();
    // The check hangs on the configured listening address. Once other machines may connect, they
    // reach the agent under names it cannot know beforehand.
    cfg.Host = "0.0.0.0";
    Pipeline p(cfg);
    EXPECT_EQ(get(p.port(), "/health", {{"Host", "printer-pc.lan"}}).status, 200);
    EXPECT_EQ(get(p.port(), "/jobs", {{"Host", "printer-pc.lan"}}).status, 200);
}

TEST(ReprintEndpointTest, QueuesACopyOfAnyJob) {
    Pipeline p;
    p.print().SetMode(FakePrint::Mode::fail);
    // Waiting makes the first job end in "error" before the mode changes. The copy is then made
    // from a finished, failed job.
    auto failed = parse(post(p.port(), "/print?wait=1", ticket("r1")));
    auto original = field(failed, "job");
    std::string id = str(field(original, "id"));
    ASSERT_EQ(str(field(original, "status")), "error");

    // From here prints are held. The failed print was call 1, which is why WaitStarted(2) below
    // means that the copy has reached the printer.
    p.print().SetMode(FakePrint::Mode::block);
    auto r = post(p.port(), "/jobs/" + id + "/reprint", "");
    EXPECT_EQ(r.status, 200);
    auto v = parse(r);
    auto copy = field(v, "job");
    EXPECT_TRUE(r.body.starts_with("{\"job\":{")) << r.body;
    EXPECT_NE(str(field(copy, "id")), id);
    // The request id may be absent or empty, but the copy must not carry the original's.
    EXPECT_FALSE(field(copy, "requestId").isString() && !str(field(copy, "requestId")).empty()) << r.body;
    for (const char* key : {"printerName", "source", "rawBase64"})
        EXPECT_EQ(str(field(copy, key)), str(field(original, key))) << key;
    EXPECT_EQ(str(field(copy, "status")), "pending");
    EXPECT_EQ(jobCount(p.port()), 2u);

    // A job still printing is copied too; the request id stays with the original.
    ASSERT_TRUE(p.print().WaitStarted(2));
    auto again = post(p.port(), "/jobs/" + str(field(copy, "id")) + "/reprint", "");
    EXPECT_EQ(again.status, 200);
    // Repeating r1 still finds the original and not one of its copies, and files nothing, so the
    // count stays at three: the original, its copy and the copy of that copy.
    EXPECT_EQ(str(field(field(parse(post(p.port(), "/print", ticket("r1"))), "job"), "id")), id);
    EXPECT_EQ(jobCount(p.port()), 3u);

    // An unknown id is 404 here, unlike cancel, which answers 409.
    struct Case {
        std::string method, target;
        int status;
        std::string error;
    } cases[] = {
        {"POST", "/jobs/nope/reprint", 404, "trabajo no encontrado"},
        {"GET", "/jobs/" + id + "/reprint", 405, "method not allowed"},
        {"POST", "/jobs/" + id + "/Reprint", 404, "ruta no encontrada"},
        {"POST", "/jobs/" + id + "/reprint/x", 404, "ruta no encontrada"},
    };
    for (const auto& c : cases) {
        auto res = HttpDo(p.port(), c.method, c.target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(str(field(parse(*res), "error")), c.error) << c.method << " " << c.target;
    }
    EXPECT_EQ(jobCount(p.port()), 3u);
}

TEST(ReprintEndpointTest, GuardedLikeTheOtherJobRoutes) {
    auto cfg = TestConfig();
    cfg.Token = "s3cret";
    Pipeline p(cfg);
    // Filed directly in the store, so the setup does not need the token that the test is about.
    auto queued = p.store().Enqueue("", {"Caja 1", ""}, "", std::vector<std::uint8_t>{1, 2}, {});
    ASSERT_TRUE(queued.has_value());
    std::string target = "/jobs/" + queued->job.ID + "/reprint";
    EXPECT_EQ(HttpDo(p.port(), "POST", target)->body, "unauthorized\n");
    EXPECT_EQ(HttpDo(p.port(), "POST", target, {{"Origin", "http://evil.example"}})->body, "origin not allowed\n");
    // Recent(0) is expected to give every job, not an empty list. One entry means that both
    // refused requests made no copy.
    EXPECT_EQ(p.store().Recent(0).size(), 1u);
    // With the token in its header the same request goes through and adds the one copy counted
    // below.
    EXPECT_EQ(HttpDo(p.port(), "POST", target, {{"X-Agent-Token", "s3cret"}})->status, 200);
    EXPECT_EQ(p.store().Recent(0).size(), 2u);
}

// Every file the page names is served from the executable with its type and the page's
// headers; the files are open to anyone who reaches the agent, the API behind them is not.
TEST(StatusPageTest, ServesTheEmbeddedFilesWithStrictHeaders) {
    auto cfg = TestConfig();
    cfg.Token = "s3cret";
    Pipeline p(cfg);
    auto page = HttpDo(p.port(), "GET", "/ui", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(page->body.starts_with("<!doctype html>")) << page->body.substr(0, 40);
    // The page is served to a foreign origin but without permission for that origin's scripts to
    // read it.
    EXPECT_FALSE(page->HasHeader("Access-Control-Allow-Origin"));
    EXPECT_EQ(HttpDo(p.port(), "GET", "/ui/")->body, page->body);

    // The files the page loads, as its own markup names them.
    std::vector<std::string> named;
    // at is the opening quote. For "/ui/app.js" with at = 10 the closing quote is at 21, so 21 -
    // 10 - 1 = 10 characters are taken, from position 11.
    for (std::size_t at = 0; (at = page->body.find("\"/ui/", at)) != std::string::npos; ++at)
        named.push_back(page->body.substr(at + 1, page->body.find('"', at + 1) - at - 1));
    ASSERT_FALSE(named.empty());
    // By index, and the name copied: the imports found below grow the list while it is walked.
    for (std::size_t k = 0; k < named.size(); ++k) {
        const std::string target = named[k];
        auto r = HttpDo(p.port(), "GET", target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << target;
        if (target.ends_with(".js")) {
            EXPECT_EQ(r->Header("Content-Type"), "text/javascript; charset=utf-8") << target;
        } else if (target.ends_with(".css")) {
            EXPECT_EQ(r->Header("Content-Type"), "text/css; charset=utf-8") << target;
        }
        // Modules the page imports are fetched the same way.
        for (std::size_t at = 0; (at = r->body.find("from \"./", at)) != std::string::npos; ++at) {
            // The search text is 8 characters long, so at + 8 is where the module's name starts:
            // from "./api.js" becomes /ui/api.js.
            std::string mod = "/ui/" + r->body.substr(at + 8, r->body.find('"', at + 8) - at - 8);
            // Skipping names already listed keeps two modules that import each other from making
            // the walk endless.
            if (std::find(named.begin(), named.end(), mod) == named.end()) named.push_back(mod);
        }
    }
    // These two names must have been reached by following the markup and its imports, which shows
    // that the walk really found modules.
    EXPECT_NE(std::find(named.begin(), named.end(), "/ui/api.js"), named.end());
    EXPECT_NE(std::find(named.begin(), named.end(), "/ui/client.js"), named.end());

    // Found and missing paths are mixed on purpose: a 404 below /ui/ must carry the same headers
    // as the page.
    for (const char* target : {"/ui", "/ui/app.js", "/ui/nope.js", "/ui/a/b"}) {
        auto r = HttpDo(p.port(), "GET", target);
        ASSERT_TRUE(r);
        std::string csp = r->Header("Content-Security-Policy");
        EXPECT_TRUE(csp.starts_with("default-src 'self';")) << target << " " << csp;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << target;
        // Rules out the whole family of "unsafe-" keywords, such as unsafe-inline, in any
        // directive.
        EXPECT_EQ(csp.find("unsafe"), std::string::npos) << target;
        EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff") << target;
        EXPECT_EQ(r->Header("X-Frame-Options"), "DENY") << target;
    }
    // The percent-encoded dots must not lead out of /ui/ to the health route, and /uix must not
    // match just because it begins with the same letters.
    for (const char* target : {"/ui/nope.js", "/ui/a/b", "/ui/%2e%2e%2fhealth", "/uix"}) {
        auto r = HttpDo(p.port(), "GET", target);
        EXPECT_EQ(r->status, 404) << target;
        EXPECT_EQ(r->body, "404 page not found\n") << target;
    }
    // Plain dots, unlike the encoded ones above, are answered with a redirect.
    EXPECT_EQ(HttpDo(p.port(), "GET", "/ui/../jobs")->status, 301);
    EXPECT_EQ(HttpDo(p.port(), "POST", "/ui")->status, 405);
    // The page does not open the API, and keeps the DNS-rebinding defence.
    EXPECT_EQ(HttpDo(p.port(), "GET", "/jobs")->status, 401);
    EXPECT_EQ(HttpDo(p.port(), "GET", "/ui", {{"Host", "rebound.example:17891"}})->body, "host not allowed\n");
}

// The designer is a page like the status page; the API's description is open like the pages,
// and is the document the build embedded.
TEST(StatusPageTest, ServesTheDesignerAndTheAPIDescription) {
    auto cfg = TestConfig();
    cfg.Token = "s3cret";
    Pipeline p(cfg);
    auto designer = HttpDo(p.port(), "GET", "/ui/designer");
    ASSERT_TRUE(designer);
    EXPECT_EQ(designer->status, 200);
    EXPECT_EQ(designer->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(designer->body.find("/ui/designer.js"), std::string::npos);
    EXPECT_TRUE(designer->Header("Content-Security-Policy").starts_with("default-src 'self';"));
    EXPECT_EQ(designer->Header("X-Frame-Options"), "DENY");
    // Both spellings must give the same bytes, so one document answers for both.
    EXPECT_EQ(HttpDo(p.port(), "GET", "/ui/designer.html")->body, designer->body);
    EXPECT_EQ(HttpDo(p.port(), "GET", "/ui/client.js")->Header("Content-Type"), "text/javascript; charset=utf-8");

    auto doc = HttpDo(p.port(), "GET", "/openapi.json", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->status, 200);
    EXPECT_EQ(doc->Header("Content-Type"), "application/json; charset=utf-8");
    // Decoded directly and not with parse(), so nothing is asked about how the document's text
    // ends.
    auto v = json::Parse(doc->body);
    ASSERT_TRUE(v && v->isObject());
    // The string pointer is taken into v, which lives until the end of the test.
    const json::Value* version = json::FindField(std::get<json::Object>(v->v), "openapi");
    ASSERT_TRUE(version && version->isString());
    EXPECT_EQ(std::get<std::string>(version->v), "3.1.0");
    EXPECT_EQ(HttpDo(p.port(), "POST", "/openapi.json")->status, 405);
}

}  // namespace
}  // namespace qvx::httpapi

namespace qvx::httpapi {
namespace {

// The process's thread count (0 where it cannot be read).
int threadCount() {
    // On Linux the line reads like "Threads:", a tab and a number. The label has 8 characters, and
    // stoi skips the blank that follows it. Elsewhere the file does not open, no line is read, and
    // the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

// Waiting callers and stalled uploads hold sockets, not threads: with a crowd of idle
// keep-alive connections, a thousand callers waiting on jobs and hundreds of bodies that
// never finish, GET /health, GET /jobs and POST /print still answer.
TEST(HttpLoadTest, IdleCrowdAndWaitingCallersLeaveHealthAnswering) {
    auto cfg = TestConfig();
    // Long enough that no waiter should be answered by the limit, so an early answer would point
    // to a real fault in the waiting.
    cfg.WaitResultTimeout = std::chrono::seconds(90);
    Pipeline p(cfg);
    p.print().SetMode(FakePrint::Mode::block);
    std::string busy = str(field(field(parse(post(p.port(), "/print", ticket("busy"))), "job"), "id"));
    ASSERT_TRUE(p.print().WaitStarted(1));
    std::string queued = str(field(field(parse(post(p.port(), "/print", ticket("queued"))), "job"), "id"));

    std::vector<std::unique_ptr<HttpConn>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<HttpConn>(p.port()));
        ASSERT_TRUE(idle.back()->ok());
        // Each connection sends one request and then stays open. All are sent before the first is
        // read, so the thousand requests overlap.
        ASSERT_TRUE(idle.back()->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    for (auto& c : idle) {
        auto r = c->Read();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }

    // Measured after the idle crowd is connected, so the difference taken later reflects the
    // waiting callers and the stalled uploads.
    int threadsBefore = threadCount();
    // 1200 callers wait on the queued job: half fetch it, half repeat its request id.
    std::vector<std::unique_ptr<HttpConn>> waiters;
    std::string body = ticket("queued");
    for (int i = 0; i < 1200; ++i) {
        waiters.push_back(std::make_unique<HttpConn>(p.port(), std::chrono::seconds(60)));
        // Even positions fetch the job and odd ones repeat its request id. The check after the
        // release relies on this pattern to know which status to expect.
        std::string req = i % 2 == 0 ? "GET /jobs/" + queued + "?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                     : "POST /print?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(waiters.back()->Send(req));
    }
    // 200 uploads send their headers and half a body, then nothing.
    std::vector<std::unique_ptr<HttpConn>> stalled;
    // The declared length is the whole body but half of it is sent, so the server has to keep each
    // of these requests open.
    for (int i = 0; i < 200; ++i) {
        stalled.push_back(std::make_unique<HttpConn>(p.port()));
        ASSERT_TRUE(stalled.back()->Send("POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2)));
    }
    for (int i = 0; i < 10; ++i) EXPECT_EQ(get(p.port(), "/health").status, 200);
    EXPECT_EQ(get(p.port(), "/jobs").status, 200);
    EXPECT_EQ(post(p.port(), "/print", ticket("third")).status, 202);
    // Skipped where the count cannot be read. Fewer than 16 extra threads against 1,400 open
    // requests rules out a thread for each.
    if (threadsBefore > 0) {
        EXPECT_LT(threadCount() - threadsBefore, 16) << "waiters or uploads hold threads";
    }
    // Connections from the idle crowd must still be served while the others wait, not just new
    // ones.
    for (int i = 0; i < 20; ++i) {
        auto r = idle[static_cast<std::size_t>(i)]->Do("GET", "/health");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    for (auto& w : waiters) EXPECT_FALSE(w->Pending()) << "a waiter was answered before its job ended";

    // The latch stays open, so the held job ends and the ones queued behind it print without
    // further help.
    p.print().Release();
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        auto r = waiters[i]->Read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->status, i % 2 == 0 ? 200 : 202) << i;  // a repeated id is never "created"
        EXPECT_EQ(str(field(field(parse(*r), "job"), "status")), "done");
    }
    for (auto& c : idle) {
        auto r = c->Do("GET", "/health");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // Three jobs: busy, queued and third. The 600 repeated requests and the 200 unfinished uploads
    // added none.
    EXPECT_EQ(p.store().Recent(10).size(), 3u);
    (void)busy;
}

// Bodies over real sockets: the 4 MiB cut, 100-continue, chunked transfer.
TEST(PrintBodyTest, BodiesAreReadAsSent) {
    Pipeline p;
    p.print().SetMode(FakePrint::Mode::block);
    // 4 << 20 is 4,194,304 bytes.
    const std::size_t limit = 4 << 20;

    // A document padded to the limit followed by garbage: the cut drops the garbage.
    std::string doc = ticket("padded");
    // JSON allows blanks after the document, so the first 4,194,304 bytes are valid on their own.
    // If the rest were read too, the answer would be 400, as for any text after the closing brace.
    std::string padded = doc + std::string(limit - doc.size(), ' ') + "garbage beyond the limit";
    EXPECT_EQ(post(p.port(), "/print", padded).status, 202);

    // A 5 MiB document is cut inside itself and no longer decodes.
    std::string big = R"({"nombreImpresora":"P","operaciones":[{"nombre":"EscribirTexto","argumentos":[")" +
                      std::string(5 << 20, 'x') + R"("]}]})";
    // The cut falls inside the long text, which leaves an unclosed string. The size is thus
    // reported as bad JSON and not with a status of its own.
    auto cut = post(p.port(), "/print", big);
    EXPECT_EQ(cut.status, 400);
    EXPECT_TRUE(str(field(parse(cut), "error")).starts_with("json invalido: "));

    // A body of many reads arrives byte for byte, whatever falls on the seams between them.
    std::string text;
    // Pieces such as "0-" and "9e3779b1-" hardly repeat, so a block that is lost, doubled or moved
    // changes the result. Hex digits and dashes need no escaping in JSON and are the same bytes in
    // the payload.
    for (std::size_t i = 0; text.size() < 300'007; ++i) text += fmt::format("{:x}-", i * 2654435761u);
    auto whole = post(p.port(), "/print",
                      R"({"nombreImpresora":"P","operaciones":[{"nombre":"EscribirTexto","argumentos":[")" + text +
                          R"("]}]})");
    ASSERT_EQ(whole.status, 202);
    auto raw = base64::Decode(str(field(field(parse(whole), "job"), "rawBase64")));
    ASSERT_TRUE(raw);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 300 KB each.
    EXPECT_TRUE(std::string(raw->begin(), raw->end()) == text);

    // Expect: 100-continue gets its interim answer before the body is sent.
    HttpConn c(p.port());
    std::string body = ticket("continue");
    ASSERT_TRUE(c.Send("POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
    // ReadAny() hands over the interim 100 answer. The body is sent only after it has come, as the
    // Expect header promises.
    auto interim = c.ReadAny();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send(body));
    // The final answer arrives on the same connection, after the interim one has been taken off
    // it.
    auto final = c.Read();
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status, 202);

    // A chunked body arrives whole.
    std::string chunked = ticket("chunked", "Chunky");
    // With an odd length the second chunk is one byte longer, which is why its size is computed as
    // the rest and not as half again.
    std::size_t half = chunked.size() / 2;
    auto hex = [](std::size_t n) { return fmt::format("{:x}", n); };
    HttpConn k(p.port());
    // Each chunk is its size in hex, a line break, the data and another line break. A chunk of
    // size 0 and an empty line end the body.
    ASSERT_TRUE(k.Send("POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       hex(half) + "\r\n" + chunked.substr(0, half) + "\r\n" + hex(chunked.size() - half) + "\r\n" +
                       chunked.substr(half) + "\r\n0\r\n\r\n"));
    auto kr = k.Read();
    ASSERT_TRUE(kr);
    EXPECT_EQ(kr->status, 202);
    EXPECT_EQ(str(field(field(parse(*kr), "job"), "printerName")), "Chunky");
    // The connection stays usable after a body that was read to its end.
    auto next = k.Do("GET", "/health");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}


// A payload that does not decode gives a marker text, so it cannot be mistaken for an empty one.
std::string rawOf(const json::Value& job) {
    auto raw = base64::Decode(str(field(job, "rawBase64")));
    return raw ? std::string(raw->begin(), raw->end()) : std::string("<no payload>");
}

// A job without the key and a job with an empty list look the same here.
std::vector<std::string> warningsOf(const json::Value& job) {
    std::vector<std::string> out;
    if (field(job, "warnings").isArray())
        for (const auto& w : std::get<json::Array>(field(job, "warnings").v)) out.push_back(str(w));
    return out;
}

// A pipeline whose configuration names a printers file with the given text.
struct NamedPrinters {
    // The file is written and named in cfg before the Pipeline is built from that configuration.
    // Prints are held from the start, before a test can send its first request.
    explicit NamedPrinters(const std::string& profiles, config::Config cfg = TestConfig()) {
        testing::WriteFile(dir.path() / "printers.json", profiles);
        cfg.PrintersFile = (dir.path() / "printers.json").string();
        pipeline = std::make_unique<Pipeline>(cfg);
        pipeline->print().SetMode(FakePrint::Mode::block);
    }
    std::uint16_t port() const { return pipeline->port(); }
    // Declared before the pipeline, so the directory and its file are removed after the server has
    // gone.
    testing::TempDir dir;
    std::unique_ptr<Pipeline> pipeline;
};

// The three profiles differ in what they set: a network host with encoding and paper width, a
// system printer with the control filter, and a bare host that falls back on the defaults for the
// rest.
const char* const kProfiles = R"([
    {"nombre": "Cocina", "targetHost": "127.0.0.9", "codificacion": "cp858", "anchoPapel": 384},
    {"nombre": "Caja 1", "impresoraSistema": "EPSON TM-T20", "filtrarControles": true},
    {"nombre": "Barra", "targetHost": "10.0.0.7"}
])";

std::string textTo(std::string_view printer, std::string_view text, std::string_view extra = "") {
    return R"({"operaciones":[{"nombre":"EscribirTexto","argumentos":[")" + std::string(text) +
           R"("]}],"nombreImpresora":")" + std::string(printer) + "\"" + std::string(extra) + "}";
}

TEST(NamedPrinterTest, ARequestByNameTakesTheProfilesDestinationAndSettings) {
    NamedPrinters p(kProfiles);
    auto cocina = field(parse(post(p.port(), "/print", textTo("Cocina", "A\\u00f1o"))), "job");
    EXPECT_EQ(str(field(cocina, "printerName")), "Cocina");
    EXPECT_EQ(str(field(cocina, "targetHost")), "127.0.0.9");
    // field() gives null for an absent key too, so this accepts a job that leaves the key out.
    EXPECT_TRUE(field(cocina, "impresoraSistema").isNull());
    EXPECT_EQ(rawOf(cocina), "\x1Bt\x13" "A\xA4o");

    auto caja = field(parse(post(p.port(), "/print", textTo("Caja 1", "a\\u001bp\\u0000b"))), "job");
    EXPECT_EQ(str(field(caja, "printerName")), "Caja 1");
    EXPECT_EQ(str(field(caja, "impresoraSistema")), "EPSON TM-T20");
    EXPECT_TRUE(field(caja, "targetHost").isNull());
    // The request held ESC and a NUL between the letters. Both are removed, which makes the 2 in
    // the warning, and the letters stay in order.
    EXPECT_EQ(rawOf(caja), "apb");
    EXPECT_EQ(warningsOf(caja), std::vector<std::string>{"caracteres de control eliminados del texto (2)"});

    // The request's own keys win over the profile's.
    auto own = field(parse(post(p.port(), "/print",
                                textTo("Cocina", "A\\u00f1o", R"(,"codificacion":"utf-8","targetHost":" 127.0.0.10 ")"))),
                     "job");
    // The host in the request has blanks around it, so this shows trimming as well as precedence
    // over the profile.
    EXPECT_EQ(str(field(own, "targetHost")), "127.0.0.10");
    EXPECT_EQ(rawOf(own), "A\xC3\xB1o");
    auto unfiltered = field(parse(post(p.port(), "/print", textTo("Caja 1", "a\\u001bb", R"(,"filtrarControles":false)"))), "job");
    // The literal is split because b is a hex digit and would otherwise be taken into \x1B.
    EXPECT_EQ(rawOf(unfiltered), "a\x1B" "b");
    EXPECT_TRUE(warningsOf(unfiltered).empty());

    // Names match exactly; anything else is an installed printer's name as before.
    for (const char* name : {"cocina", " Cocina", "Cocina "}) {
        // These names differ from "Cocina" by case or a blank. The job keeps the name as sent and
        // gets neither the profile's host nor its encoding, so the text stays UTF-8.
        auto other = field(parse(post(p.port(), "/print", textTo(name, "A\\u00f1o"))), "job");
        EXPECT_EQ(str(field(other, "printerName")), name);
        EXPECT_TRUE(field(other, "targetHost").isNull()) << name;
        EXPECT_TRUE(field(other, "impresoraSistema").isNull()) << name;
        EXPECT_EQ(rawOf(other), "A\xC3\xB1o") << name;
    }
}

TEST(NamedPrinterTest, PrintersListsTheProfilesFirstAndPreviewsUseTheirPaper) {
    auto cfg = TestConfig();
    cfg.StubDir = "/nonexistent/tickets";
    NamedPrinters p(kProfiles, cfg);
    auto r = get(p.port(), "/printers");
    EXPECT_EQ(r.status, 200);
    // Profiles come in file order, ahead of the installed printers. A profile without a width is
    // listed with 576, and one with a codificacion shows it.
    EXPECT_EQ(r.body,
              R"({"printers":[{"anchoPapel":384,"codificacion":"cp858","name":"Cocina","targetHost":"127.0.0.9"},)"
              R"({"anchoPapel":576,"impresoraSistema":"EPSON TM-T20","name":"Caja 1"},)"
              R"({"anchoPapel":576,"name":"Barra","targetHost":"10.0.0.7"},)"
              R"({"name":"QVX_STUB_PRINTER","driverName":"stub","portName":"FILE:"}],"stubMode":true})"
              "\n");

    // A PNG's width is in its header: bytes 16..19, big-endian.
    auto width = [](const HttpResponse& png) {
        // The 8-byte signature and the 8 bytes of chunk length and type come first, then width and
        // height at 4 bytes each, 24 in all. Anything shorter gives 0, which matches no expected
        // width.
        if (png.body.size() < 24) return 0u;
        // Going through unsigned char keeps bytes from 80 up from being sign-extended. A width of
        // 384 is 00 00 01 80, so 1 << 8 | 128 needs it.
        auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(png.body[static_cast<std::size_t>(i)])); };
        return b(16) << 24 | b(17) << 16 | b(18) << 8 | b(19);
    };
    EXPECT_EQ(width(post(p.port(), "/preview", textTo("Cocina", "x"))), 384u);
    // A width in the query wins over the one in the profile.
    EXPECT_EQ(width(post(p.port(), "/preview?width=576", textTo("Cocina", "x"))), 576u);
    EXPECT_EQ(width(post(p.port(), "/preview", textTo("Barra", "x"))), 576u);
    auto job = field(parse(post(p.port(), "/print", textTo("Cocina", "x"))), "job");
    // The stored job is drawn at the profile's width as well, although this request names just the
    // job.
    EXPECT_EQ(width(get(p.port(), "/jobs/" + str(field(job, "id")) + "/preview")), 384u);
}

TEST(TextControlsTest, SettingAndRequestKey) {
    auto cfg = TestConfig();
    cfg.StripTextControls = true;
    Pipeline p(cfg);
    p.print().SetMode(FakePrint::Mode::block);
    // The text holds five control characters: 1B, 10, 14, 01 and a line feed. The filter removes
    // the first four, as the warning counts, and keeps the line feed, which ends the line.
    auto job = [&](std::string_view extra) {
        return field(parse(post(p.port(), "/print", textTo("P", "\\u001b@x\\u0010\\u0014\\u0001\\n", extra))), "job");
    };
    auto stripped = job("");
    EXPECT_EQ(rawOf(stripped), "@x\n");
    EXPECT_EQ(warningsOf(stripped), std::vector<std::string>{"caracteres de control eliminados del texto (4)"});
    EXPECT_EQ(rawOf(job(R"(,"filtrarControles":false)")), "\x1B@x\x10\x14\x01\n");
    // null counts as not given, so the setting still applies.
    EXPECT_EQ(rawOf(job(R"(,"FiltrarControles":null)")), "@x\n");
    auto wrong = post(p.port(), "/print", textTo("P", "x", R"(,"filtrarControles":"false")"));
    EXPECT_EQ(wrong.status, 400);
    // A quoted "false" is refused and not converted, so a client's mistake cannot silently choose
    // a filter mode.
    EXPECT_EQ(str(field(parse(wrong), "error")), "json invalido: field filtrarControles: expected a bool, got string");

    // Off by default: the request's bytes as they came.
    Pipeline plain;
    plain.print().SetMode(FakePrint::Mode::block);
    auto kept = field(parse(post(plain.port(), "/print", textTo("P", "\\u001b@x"))), "job");
    EXPECT_EQ(rawOf(kept), "\x1B@x");
    // The request key can also switch the filter on where the setting leaves it off.
    EXPECT_EQ(rawOf(field(parse(post(plain.port(), "/print", textTo("P", "\\u001b@x", R"(,"filtrarControles":true)"))), "job")), "@x");
}

TEST(ReprintEndpointTest, TheCopyLeavesTheDrawerShutUnlessAsked) {
    Pipeline p;
    p.print().SetMode(FakePrint::Mode::block);
    // A raster row that holds 1B 70 is image data, not a pulse.
    const std::string raster("\x1Dv0\x00\x05\x00\x01\x00\x1B\x70\x00\x19\xFA", 13);
    // The length is passed because the bytes include a NUL, where a plain literal would end. These
    // five bytes are the same as the raster's data: its 13 bytes are 8 of header, for 5 bytes by 1
    // row, and then these 5.
    const std::string pulse("\x1Bp\x00\x19\xFA", 5);
    const std::string realtime("\x10\x14\x01\x00\x05", 5);
    // Both drawer commands, the pulse and the real-time one, stand between the text and the cut,
    // so removing them must leave what is on either side in place.
    const std::string original = "\x1B@" + raster + "Total 8,70\n" + pulse + realtime + "\x1DV\x01";
    auto queued = p.store().Enqueue("", {"Caja 1", ""}, "pos", std::vector<std::uint8_t>(original.begin(), original.end()),
                                    {"w1"});
    ASSERT_TRUE(queued.has_value());
    const std::string target = "/jobs/" + queued->job.ID + "/reprint";
    // The expected copy with both drawer commands gone, hence the 2 in the warnings, and the
    // raster kept whole.
    const std::string safe = "\x1B@" + raster + "Total 8,70\n" + "\x1DV\x01";
    // Centres a line, prints it and returns to left alignment. The last command ends in a NUL,
    // which is added as a one-character string because a literal would stop before it.
    const std::string mark = "\x1B" "a\x01*** COPIA ***\n\x1B" "a" + std::string(1, '\0');

    // The mark goes right after the two bytes of ESC @, since that reset would undo an alignment
    // set before it; substr(2) is the rest of the payload. The original's own warnings come first,
    // then the one about the drawer.
    struct Case {
        std::string body;
        std::string bytes;
        std::vector<std::string> warnings;
    } cases[] = {
        {"", safe, {"w1", "apertura del cajon omitida en la copia (2)"}},
        {"null", safe, {"w1", "apertura del cajon omitida en la copia (2)"}},
        {R"({"abrirCajon":false})", safe, {"w1", "apertura del cajon omitida en la copia (2)"}},
        {R"({"abrirCajon":true})", original, {"w1"}},
        {R"({"marcarCopia":true})", "\x1B@" + mark + safe.substr(2), {"w1", "apertura del cajon omitida en la copia (2)"}},
        {R"({"AbrirCajon":true,"marcarCopia":true})", "\x1B@" + mark + original.substr(2), {"w1"}},
    };
    // All six rows copy the same original and give no request id, so each makes a new job.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post(p.port(), target, c.body);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.body.starts_with("{\"job\":{")) << r.body;
        auto copy = field(parse(r), "job");
        EXPECT_EQ(rawOf(copy), c.bytes);
        EXPECT_EQ(warningsOf(copy), c.warnings);
        EXPECT_EQ(str(field(copy, "printerName")), "Caja 1");
    }

    struct Refusal {
        std::string body;
        std::string error;
    } refusals[] = {
        {"[1]", "json invalido: cannot decode array into a reprint request"},
        {R"({"abrirCajon":"yes"})", "json invalido: field abrirCajon: expected a bool, got string"},
        {R"({"requestId":7})", "json invalido: field requestId: expected a string, got number"},
        {"{", "json invalido: "},
    };
    // Seven jobs at this point: the original and its six copies. None of the refusals may change
    // that.
    const std::size_t before = p.store().Recent(0).size();
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.body);
        auto r = post(p.port(), target, c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(str(field(parse(r), "error")).starts_with(c.error)) << r.body;
    }
    // A job that did nothing but open the drawer has nothing to copy.
    auto onlyPulse = p.store().Enqueue("", {"Caja 1", ""}, "", std::vector<std::uint8_t>(pulse.begin(), pulse.end()), {});
    ASSERT_TRUE(onlyPulse.has_value());
    auto empty = post(p.port(), "/jobs/" + onlyPulse->job.ID + "/reprint", "");
    // Once the pulse is removed nothing is left to print, so the request conflicts with the job
    // itself and gets 409, not the 400 of a malformed body.
    EXPECT_EQ(empty.status, 409);
    EXPECT_EQ(str(field(parse(empty), "error")), "la copia no tiene nada que imprimir");
    // The one extra job is the pulse filed by the test. Neither the refusals nor the empty copy
    // added another.
    EXPECT_EQ(p.store().Recent(0).size(), before + 1);
}

TEST(ReprintEndpointTest, ARequestIdGivesOneCopy) {
    Pipeline p;
    p.print().SetMode(FakePrint::Mode::block);
    auto queued = p.store().Enqueue("orig", {"Caja 1", ""}, "", std::vector<std::uint8_t>{'h', 'i'}, {});
    ASSERT_TRUE(queued.has_value());
    const std::string target = "/jobs/" + queued->job.ID + "/reprint";
    auto first = post(p.port(), target, R"({"requestId":"copia-1","marcarCopia":true})");
    EXPECT_EQ(first.status, 200) << first.body;
    auto v1 = parse(first);
    // When a request id is given the answer says whether this request made the copy. Without one,
    // the tests above expect the body to start directly with the job.
    EXPECT_TRUE(isTrue(field(v1, "created")));
    auto copy = field(v1, "job");
    // The copy carries the id sent with the reprint, not the original's "orig".
    EXPECT_EQ(str(field(copy, "requestId")), "copia-1");

    // The repeat, even with other options, answers the copy filed first.
    auto again = post(p.port(), target, R"({"requestId":" copia-1 "})");
    // The id was sent with blanks around it and still matched, so it is trimmed before the lookup.
    EXPECT_EQ(again.status, 200) << again.body;
    auto v2 = parse(again);
    EXPECT_TRUE(isFalse(field(v2, "created")));
    EXPECT_EQ(str(field(field(v2, "job"), "id")), str(field(copy, "id")));
    // The repeat did not ask for the copy mark, yet its payload equals the first one's, so the
    // stored copy is returned and nothing is compiled anew.
    EXPECT_EQ(rawOf(field(v2, "job")), rawOf(copy));
    EXPECT_EQ(p.store().Recent(0).size(), 2u);

    // Another id is another copy.
    auto other = parse(post(p.port(), target, R"({"requestId":"copia-2"})"));
    EXPECT_TRUE(isTrue(field(other, "created")));
    // The original and one copy for each of the two ids.
    EXPECT_EQ(p.store().Recent(0).size(), 3u);
}
}  // namespace
}  // namespace qvx::httpapi
