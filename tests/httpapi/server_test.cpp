// The pieces of the server that need no socket: path cleaning, JSON encoding, body decoding.
#include "httpapi/detail/print_request.h"
#include "httpapi/detail/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qvx::httpapi {
namespace {

// Repeated slashes collapse, dot segments are resolved and ".." stops at the root. A trailing
// slash is kept, so "/a/b/../" gives "/a/", while "/a/b/.." has none to keep and gives "/a".
TEST(CleanPathTest, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/health", "/health"},
        {"//health", "/health"},
        {"/jobs/../health", "/health"},
        {"/jobs/./abc", "/jobs/abc"},
        {"/jobs/abc/", "/jobs/abc/"},
        {"/jobs//abc//", "/jobs/abc/"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/./", "/"},
        {"health", "/health"},
        {"/jobs/%2e%2e/x", "/jobs/%2e%2e/x"},  // escaped dots are not segments to resolve
        {"/...", "/..."},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(JSONObjectTest, KeysInByteOrderAndStringsEscaped) {
    JSONObject o;
    // Added out of order on purpose. By byte value the keys sort as Z (0x5A), _ (0x5F), a, b, then
    // é, whose UTF-8 form starts with 0xC3. Raw puts its text in unquoted, so "[]" comes out as an
    // array.
    o.Str("b", "x").Int("a", -7).Bool("Z", true).Raw("_", "[]").Str("é", "1");
    EXPECT_EQ(o.Encode(), R"({"Z":true,"_":[],"a":-7,"b":"x","é":"1"})");

    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"<b>&", R"("\u003cb\u003e\u0026")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\"\\\n", R"("\"\\\n")"},
        {"Café", R"("Café")"},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONObject().Str("k", c.in).Encode(), std::string("{\"k\":") + c.out + "}");
}

TEST(WriteJSONTest, ReplacesContentTypeKeepsOtherHeadersEndsWithNewline) {
    ResponseWriter w;
    w.SetHeader("Content-Type", "text/html");
    w.SetHeader("Vary", "Origin");
    writeJSON(w, 418, JSONObject().Str("error", "x"));
    EXPECT_EQ(w.status(), 418);
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.GetHeader("Vary"), "Origin");
    EXPECT_EQ(w.body(), "{\"error\":\"x\"}\n");
}

// The fake reader honours the limit by cutting the body, and reports the limit through asked when
// it is given. That pointer is kept in the request's reader, so its target must live as long as
// the request.
Request requestWithBody(std::string body, std::size_t* asked = nullptr) {
    Request r;
    r.bodyReader = [body = std::move(body), asked](std::size_t limit) -> Result<std::string> {
        if (asked) *asked = limit;
        return body.substr(0, limit);
    };
    return r;
}

// Valid UTF-8 passes unchanged; anything else is read as Latin-1, byte by byte. In the fourth row
// C3 becomes C3 83, A9 becomes C2 A9 and FF becomes C3 BF, although the first two bytes alone were
// a valid é.
TEST(ReadBodyUTF8Test, Table) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"{\"a\":1}", "{\"a\":1}"},
        {"Caf\xe9", "Caf\xc3\xa9"},                     // Latin-1 é
        {"\xc3\xa9\xff", "\xc3\x83\xc2\xa9\xc3\xbf"},  // one bad byte converts the whole body
        {"Café", "Café"},
    };
    for (const auto& c : cases) {
        Request r = requestWithBody(c.in);
        auto got = readBodyUTF8(r);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.out);
    }
}

TEST(ReadBodyUTF8Test, ReadsAtMostFourMiBAndWrapsReadErrors) {
    std::size_t asked = 0;
    // 5 MiB against a limit of 4 MiB (4 << 20 = 4194304): the excess is cut off without an error.
    Request r = requestWithBody(std::string(5 << 20, 'a'), &asked);
    auto got = readBodyUTF8(r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(asked, 4194304u);
    EXPECT_EQ(got->size(), 4194304u);

    Error cause("unexpected EOF");
    Request broken;
    broken.bodyReader = [&](std::size_t) -> Result<std::string> { return std::unexpected(cause); };
    auto failed = readBodyUTF8(broken);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "no se pudo leer el body: unexpected EOF");
    // The added prefix must not hide the cause: callers can still match the original error with
    // Is.
    EXPECT_TRUE(failed.error().Is(cause));
}

TEST(OperationLimitScanTest, Table) {
    // Each body starts with a nested "operaciones" of two elements that must not be taken for the
    // top-level one. Each operation also holds a "]" inside a string and a nested array, so a scan
    // that merely counted brackets or commas would go wrong.
    auto ops = [](int n, std::string_view key = "operaciones") {
        std::string s = "{\"x\":{\"operaciones\":[1,2]},\"" + std::string(key) + "\": [";
        for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"nombre":"Feed","argumentos":["]",{"a":[1]}]})";
        return s + "]}";
    };
    // 300 operations pass and 301 do not, and the key matches whatever its letter case. The 400
    // digits are a single element, and empty or truncated input is reported as within the limit.
    struct Case {
        std::string body;
        bool exceeds;
    } cases[] = {
        {ops(300), false},
        {ops(301), true},
        {ops(301, "OperacioneS"), true},
        {ops(301, "oper\\u0061ciones"), false},  // escaped keys are the decoder's to judge
        {ops(301, "operacion"), false},
        {"[" + ops(301) + "]", false},         // not an object
        {"{\"operaciones\":[" + std::string(400, '1') + "]}", false},
        {"", false},
        {"{\"operaciones\":[1,2,", false},
    };
    for (const auto& c : cases) EXPECT_EQ(exceedsOperationLimit(c.body), c.exceeds) << c.body.substr(0, 60);
}

}  // namespace
}  // namespace qvx::httpapi

namespace qvx::httpapi {
namespace {

TEST(LoopbackNameTest, EverySpellingInetAtonReadsIsJudgedByTheAddress) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},       {"127.1", true},          {"127.0.1", true},        {"2130706433", true},
        {"0x7f.1", true},          {"0X7F.0.0.1", true},     {"0177.0.0.01", true},    {"0x7f000001", true},
        {"127.16777215", true},    {"127.255.65535", true},  {"localhost", true},      {"::1", true},
        {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},    {"2147483649", false},    {"4294967296", false},
        {"127.16777216", false},   {"127.256.0.1", false},   {"127.0.0.256", false},   {"127.0.0.1.2", false},
        {"127..1", false},         {"127.", false},          {".127.1", false},        {"08.1", false},
        {"0x7g.1", false},         {"127.1 ", false},        {"", false},              {"127.1.evil.example", false},
        {"99999999999999999999", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLoopbackName(c.host), c.loopback) << c.host;
}

// A listing that blocks until released, counting its runs.
struct GatedLister {
    // Guards open and runs. The one condition variable serves both directions, the test waiting
    // for a run and the run waiting for release, hence notify_all.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int runs = 0;
    // The run is counted and announced before it blocks, so a test can tell that a listing is in
    // progress. Waiting gives up the mutex, which lets release() take it.
    PrinterListing::Listing operator()() {
        std::unique_lock lock(mu);
        ++runs;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        return std::vector<printout::Printer>{printout::Printer{"Caja", "drv", "USB001"}};
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(PrinterListingTest, CallersShareOneListingAndItsResultIsReused) {
    // Shared with the listing's function, so the gate stays alive for as long as that function
    // does.
    auto gate = std::make_shared<GatedLister>();
    auto listing = std::make_shared<PrinterListing>([gate] { return (*gate)(); }, std::chrono::seconds(30));
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    std::uint64_t forgotten = 0;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] {
            // The gate is closed, so no result exists yet: Get returns a nonzero ticket and the
            // callback is left for later.
            auto ticket = listing->Get([&](const PrinterListing::Listing& l) {
                EXPECT_TRUE(l.has_value());
                answered.fetch_add(1);
            });
            EXPECT_NE(ticket, 0u);
            // Only the first thread writes this, and it is read after the joins, so it needs no
            // lock.
            if (i == 0) forgotten = ticket;
        });
    }
    for (auto& t : callers) t.join();
    // Must come before the release, while no callback can have run. Of the eight callers, seven
    // are left to be answered.
    listing->Forget(forgotten);  // its deadline passed: it is not called
    {
        // The lock lives in its own block because release() takes the same mutex and would
        // otherwise deadlock.
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->runs > 0; });
    }
    gate->release();
    // Polls for up to 5 seconds (500 times 10 ms).
    for (int i = 0; i < 500 && answered.load() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered.load(), 7);
    // Fresh: answered at once, without another run.
    bool now = false;
    // The result is within its 30 seconds, so the callback runs inside Get, and the returned 0
    // means there is no ticket to forget.
    EXPECT_EQ(listing->Get([&](const PrinterListing::Listing&) { now = true; }), 0u);
    EXPECT_TRUE(now);
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->runs, 1);
}

TEST(PrinterListingTest, AStaleResultStartsANewListingAndFailuresAreShared) {
    std::atomic<int> runs{0};
    auto listing = std::make_shared<PrinterListing>(
        [&]() -> PrinterListing::Listing {
            runs.fetch_add(1);
            return Fail("cannot query printers from cups: no answer");
        },
        std::chrono::milliseconds(0));
    for (int round = 1; round <= 2; ++round) {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<PrinterListing::Listing> got;
        // The result is copied out under the lock, and the notification is sent while it is held,
        // so the waiting test cannot leave the round and destroy cv first.
        listing->Get([&](const PrinterListing::Listing& l) {
            std::lock_guard lock(mu);
            got = l;
            cv.notify_all();
        });
        // Locked only after Get returns: the callback takes the same mutex and may run inside Get.
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }));
        EXPECT_FALSE(got->has_value());
        EXPECT_EQ(runs.load(), round);
    }
}

}  // namespace
}  // namespace qvx::httpapi
