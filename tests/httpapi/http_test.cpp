// The server over real loopback sockets: routing, the CORS layer, health, bad input and the
// listener's lifecycle.
#include <gtest/gtest.h>

#include <thread>

#include "httpapi/http_client.h"
#include "service/service.h"

namespace qvx::httpapi {
namespace {

using testing::HttpConn;
using testing::HttpDo;
using testing::TestConfig;
using testing::TestServer;

TEST(HttpRoutingTest, HealthAnswersAndMethodsAreChecked) {
    TestServer srv(TestConfig(), nullptr);
    // The query takes no part in routing, so both targets must reach the same handler and give the
    // same body.
    for (const char* target : {"/health", "/health?x=1"}) {
        auto r = HttpDo(srv.port(), "GET", target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
        // The body is compared whole, which fixes the key order and the trailing newline. It also
        // needs uptimeSec to still read 0 when the second request is answered.
        EXPECT_EQ(r->body,
                  "{\"service\":\"quorvex_printing_service\",\"status\":\"ok\",\"stubMode\":false,"
                  "\"uptimeSec\":0,\"version\":\"1.0.0\"}\n");
    }
    // Method names are compared with regard to case, so "get" is refused just like POST. HEAD is
    // not served as a GET without a body; it gets 405 too.
    for (const char* method : {"POST", "HEAD", "PUT", "get"}) {
        auto r = HttpDo(srv.port(), method, "/health");
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(r->status, 405) << method;
        // A HEAD answer carries no body, so there is no error text to compare for it.
        if (std::string_view(method) != "HEAD") {
            EXPECT_EQ(r->body, "{\"error\":\"method not allowed\"}\n");
        }
        EXPECT_FALSE(r->HasHeader("Allow"));
    }
}

TEST(HttpRoutingTest, StubModeShowsInHealth) {
    auto cfg = TestConfig();
    // Setting StubDir is what turns stubMode to true here; with plain TestConfig() the health test
    // above sees false.
    cfg.StubDir = "/tmp/tickets";
    TestServer srv(cfg, nullptr);
    auto r = HttpDo(srv.port(), "GET", "/health");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("\"stubMode\":true"), std::string::npos);
}

TEST(HttpRoutingTest, UncleanPathsRedirectWithQueryKept) {
    TestServer srv(TestConfig(), nullptr);
    struct Case {
        const char* target;
        const char* location;
    } cases[] = {
        {"//health", "/health"},
        {"/jobs/../health", "/health"},
        {"/jobs/../health?x=1&y=2", "/health?x=1&y=2"},
        {"/./print", "/print"},
        {"/jobs//abc/", "/jobs/abc/"},
        {"/health/../nope", "/nope"},
    };
    // The path is cleaned before it is matched, so even "/health/../nope" is redirected to
    // "/nope", which has no route of its own. In "/jobs/../health?x=1&y=2" the ".." cancels "jobs"
    // and the query is carried over untouched. A trailing slash survives: "/jobs//abc/" becomes
    // "/jobs/abc/".
    for (const auto& c : cases) {
        auto r = HttpDo(srv.port(), "GET", c.target);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, 301) << c.target;
        EXPECT_EQ(r->Header("Location"), c.location) << c.target;
        // The CORS layer sits outside the redirect, so a 301 carries its headers as well.
        EXPECT_EQ(r->Header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
    }
}

TEST(HttpRoutingTest, UnknownPathsGetThePlainTextNotFound) {
    TestServer srv(TestConfig(), nullptr);
    // These paths are already clean, so none is redirected. They show that a route matches whole
    // and with regard to case: "/health/" and "/HEALTH" are not "/health", and "/printer" does not
    // count as "/print".
    for (const char* target : {"/", "/health/", "/print/x", "/printer", "/HEALTH", "/nothing?x=1"}) {
        auto r = HttpDo(srv.port(), "GET", target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 404) << target;
        EXPECT_EQ(r->body, "404 page not found\n");
        EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
    }
}

TEST(HttpCorsTest, HeadersOnEveryAnswerOriginOnlyWhenAllowed) {
    TestServer srv(TestConfig(), nullptr);
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://localhost:3000", true},   {"https://LocalHost", true},      {"http://app.localhost", true},
        {"http://[::1]:8080", true},       {"http://evil-localhost", false}, {"http://localhost.example", false},
        {"null", false},                   {"localhost:3000", false},
    };
    // The host part decides, whatever its case, scheme or port, and subdomains of localhost count.
    // A match needs a dot in front of "localhost" and nothing after it, so "evil-localhost" and
    // "localhost.example" both fail. An Origin without a scheme is refused, as is the literal
    // "null".
    for (const auto& c : cases) {
        // One target answers 200 and the other 404, to show that the headers do not depend on the
        // route.
        for (const char* target : {"/health", "/nothing"}) {
            auto r = HttpDo(srv.port(), "GET", target, {{"Origin", c.origin}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->Header("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
            EXPECT_EQ(r->Header("Access-Control-Allow-Headers"), "Content-Type,X-Agent-Token,X-Wait");
            EXPECT_FALSE(r->HasHeader("Access-Control-Allow-Credentials"));
            if (c.allowed) {
                EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), c.origin);
                EXPECT_EQ(r->Header("Vary"), "Origin");
            } else {
                EXPECT_FALSE(r->HasHeader("Access-Control-Allow-Origin")) << c.origin;
                EXPECT_FALSE(r->HasHeader("Vary")) << c.origin;
            }
        }
    }
}

TEST(HttpCorsTest, OptionsIsAnsweredBeforeRoutingAndAccess) {
    auto cfg = TestConfig();
    // No request below sends this token. A browser's preflight cannot carry it, so the 204 has to
    // come before the token check.
    cfg.Token = "s3cret";
    TestServer srv(cfg, nullptr);
    // Without the early answer these targets would part ways: "/nothing" would be a 404 and
    // "//jobs/../x" a redirect to "/x".
    for (const char* target : {"/print", "/health", "/nothing", "//jobs/../x"}) {
        for (const char* origin : {"http://localhost:5173", "http://evil.example"}) {
            auto r = HttpDo(srv.port(), "OPTIONS", target, {{"Origin", origin}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 204) << target;
            EXPECT_EQ(r->body, "");
            // HTTP forbids Content-Length on a 204, so the header must be absent rather than "0".
            EXPECT_FALSE(r->HasHeader("Content-Length"));
            EXPECT_EQ(r->Header("Access-Control-Allow-Headers"), "Content-Type,X-Agent-Token,X-Wait");
            // The expected value is worked out from the origin itself: true for localhost:5173,
            // false for evil.example. The refused origin still gets its 204, only without the
            // header that would let a browser go on.
            EXPECT_EQ(r->HasHeader("Access-Control-Allow-Origin"), std::string_view(origin).find("evil") == std::string_view::npos);
        }
    }
}

TEST(HttpConnTest, KeepAliveAndPipelining) {
    TestServer srv(TestConfig(), nullptr);
    HttpConn c(srv.port());
    ASSERT_TRUE(c.ok());
    // All three rounds use the same socket, so the second and third succeed only if the server
    // kept it open.
    for (int i = 0; i < 3; ++i) {
        auto r = c.Do("GET", "/health");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // Three requests in one write are answered in order.
    ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\nGET /nope HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"
                       "OPTIONS /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The declarators are evaluated from left to right, so a, b and d hold the answers in the
    // order they arrived. The answers may arrive together, so bytes beyond the first have to stay
    // buffered for the next Read.
    auto a = c.Read(), b = c.Read(), d = c.Read();
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(b->status, 404);
    EXPECT_EQ(d->status, 204);
    // Connection: close is honoured.
    auto last = c.Do("GET", "/health", {{"Connection", "close"}});
    // The server has to announce the close in its answer and then carry it out; the next two
    // checks cover one half each.
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
}

TEST(HttpBadInputTest, MalformedRequestsGet400AndTheServerLivesOn) {
    TestServer srv(TestConfig(), nullptr);
    // The inputs cover the request line (missing parts, an unknown version, a broken percent
    // escape, a target without its leading slash), the header lines (no colon, a length that is
    // not a number) and bytes that are no HTTP at all.
    const char* inputs[] = {
        "GARBAGE\r\n\r\n",
        "GET /health\r\n\r\n",
        "GET /health HTTP/9.9\r\n\r\n",
        "GET /he%zzalth HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET health HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
        "\x01\x02\x03\r\n\r\n",
    };
    for (const char* in : inputs) {
        HttpConn c(srv.port());
        ASSERT_TRUE(c.Send(in));
        auto r = c.Read();
        ASSERT_TRUE(r) << in;
        EXPECT_EQ(r->status, 400) << in;
        // After a parse error there is no telling where the next request would begin, so the
        // connection has to be closed and not reused.
        EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
    }
    // A fresh connection shows that the bad inputs harmed only their own connections.
    auto ok = HttpDo(srv.port(), "GET", "/health");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
}

TEST(HttpBadInputTest, OversizedHeadersGet431) {
    httpapi::Listener::Options opts;
    // The limit is 8192 bytes, so the 9000-byte X-Big value below exceeds it on its own, while the
    // later 6000-byte value leaves room for the request line and the other headers.
    opts.maxHeaderBytes = 8 * 1024;
    TestServer srv(TestConfig(), nullptr, opts);
    HttpConn c(srv.port());
    std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n";
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));

    // Just under the limit is fine.
    auto fine = HttpDo(srv.port(), "GET", "/health", {{"X-Big", std::string(6000, 'a')}});
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200);
}

TEST(HttpTimeoutTest, TricklingHeadersAreCutOffIdleKeepAliveIsNot) {
    httpapi::Listener::Options opts;
    // The limit is short to keep the test quick. The idle wait below is three times as long, so a
    // timer wrongly running between requests would show up there.
    opts.readHeaderTimeout = std::chrono::milliseconds(300);
    TestServer srv(TestConfig(), nullptr, opts);

    // A client that sends part of a header and stops is closed once the limit runs out.
    HttpConn slow(srv.port());
    // The request stops in the middle of a header name, so the header block never ends and only
    // the timeout can finish this connection.
    ASSERT_TRUE(slow.Send("GET /health HTTP/1.1\r\nHo"));
    EXPECT_TRUE(slow.WaitClosed(std::chrono::seconds(10)));

    // A connection that stays idle after an answer is kept, however long it waits, and its
    // next request gets a fresh limit that starts with its first byte.
    HttpConn idle(srv.port());
    ASSERT_TRUE(idle.Do("GET", "/health"));
    // WaitClosed returns false once its 900 ms have passed without a close, so this line is also
    // the idle period itself.
    EXPECT_FALSE(idle.WaitClosed(std::chrono::milliseconds(900)));
    auto again = idle.Do("GET", "/health");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST(HttpLifecycleTest, ShutdownBeforeListenMakesListenReturnServerClosed) {
    Listener l(NewServer(service::ServerOptionsFor(TestConfig()), nullptr));
    // Nothing is listening yet, so the listener has to remember the shutdown. Otherwise the
    // ListenAndServe below would block and the test would hang.
    l.Shutdown(std::chrono::seconds(1));
    auto st = l.ListenAndServe("127.0.0.1:0");
    // An orderly shutdown is also reported through the error side of the result; ServerClosed() is
    // what tells it from a real failure.
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ServerClosed()));
}

TEST(HttpLifecycleTest, PortInUseIsAnError) {
    TestServer first(TestConfig(), nullptr);
    Listener second(NewServer(service::ServerOptionsFor(TestConfig()), nullptr));
    // The first server holds this port for the whole test, so the second bind to the same address
    // must fail.
    auto st = second.ListenAndServe("127.0.0.1:" + std::to_string(first.port()));
    ASSERT_FALSE(st.has_value());
    // A failed start must not look like an orderly shutdown, or a caller would take it for a
    // normal exit.
    EXPECT_FALSE(st.error().Is(ServerClosed()));
    EXPECT_NE(st.error().message().find("bind"), std::string::npos) << st.error().message();
}

TEST(HttpLifecycleTest, ShutdownStopsAcceptingAndClosesIdleConnections) {
    TestServer srv(TestConfig(), nullptr);
    HttpConn idle(srv.port());
    ASSERT_TRUE(idle.Do("GET", "/health"));
    // The idle connection has no request under way, so it must be closed rather than waited for
    // until the limit runs out.
    srv.listener().Shutdown(std::chrono::seconds(5));
    auto served = srv.WaitServeResult(std::chrono::seconds(5));
    // The two checks differ: an empty optional means ListenAndServe did not return in time, while
    // the Status inside it holds the outcome.
    ASSERT_TRUE(served);
    ASSERT_FALSE(served->has_value());
    EXPECT_TRUE(served->error().Is(ServerClosed()));
    EXPECT_TRUE(idle.WaitClosed(std::chrono::seconds(5)));
    HttpConn late(srv.port());
    // Either outcome will do: the connection is refused, or it is made and then gets no answer.
    EXPECT_TRUE(!late.ok() || !late.Do("GET", "/health"));
}

}  // namespace
}  // namespace qvx::httpapi

namespace qvx::httpapi {
namespace {

using testing::HttpConn;
using testing::TestConfig;
using testing::TestServer;

// What a hostile client may try on framing, redirects and the Host check, answered as a
// careful server would: never a second request hidden in a body, never a redirect off this
// origin, never a foreign name through the loopback listener.
TEST(HttpHostileInputTest, Table) {
    // The redirect cases guard the Location value. Browsers read a backslash as a slash, so
    // "/\evil.example" would lead to another host; as "/%5Cevil.example" it stays a path. Valid
    // escapes such as %41 are kept, while the stray percent in "%zz" becomes "%25zz".
    TestServer srv(TestConfig(), nullptr);
    struct Case {
        const char* name;
        std::string raw;
        int status;
        std::string location;  // expected Location when not empty
        bool closes;
    } cases[] = {
        {"backslash redirect", "GET //\\evil.example HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 301, "/%5Cevil.example", false},
        {"non-ASCII and controls", "GET /a/../caf\xc3\xa9/./x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 301,
         "/caf%C3%A9/x", false},
        {"escapes kept, bare percent in query encoded", "GET //x/%41?a=%zz&b=%41 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         301, "/x/%41?a=%25zz&b=%41", false},
        {"gzip body", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /jobs HTTP/1.1\r\n\r\n",
         501, "", true},
        {"chunked then gzip", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
         501, "", true},
        {"two encodings", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400, "", true},  // the parser itself refuses a repeated "chunked"
        {"plain chunked", "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked \r\n\r\n0\r\n\r\n", 405, "",
         false},
        {"two Host headers", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400, "", true},
        {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400, "", true},
        {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200, "", true},
        {"absolute-form foreign", "GET http://evil.example/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, "", false},
        {"absolute-form loopback", "GET http://localhost:1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "", false},
    };
    // A body's end can be found only when chunked is the last encoding, so "gzip" and "chunked,
    // gzip" get 501 and a close, and the "GET /jobs" behind the first is never answered. For an
    // absolute-form target its own host is judged, not the Host header, and the port is ignored.
    for (const auto& c : cases) {
        HttpConn conn(srv.port(), std::chrono::seconds(10));
        ASSERT_TRUE(conn.Send(c.raw)) << c.name;
        auto r = conn.Read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        if (!c.location.empty()) {
            EXPECT_EQ(r->Header("Location"), c.location) << c.name;
        }
        if (c.closes) {
            EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(5))) << c.name;
        } else {
            // Nothing of the request was taken for a second one, and the connection still serves.
            EXPECT_FALSE(conn.Pending()) << c.name;
            // Reusing the connection also proves that the body was read to its end, since leftover
            // bytes would spoil this request line.
            auto again = conn.Do("GET", "/health");
            ASSERT_TRUE(again) << c.name;
            EXPECT_EQ(again->status, 200) << c.name;
        }
    }
}

TEST(HttpHostileInputTest, Http10KeepAliveIsAnsweredAsSuch) {
    TestServer srv(TestConfig(), nullptr);
    HttpConn conn(srv.port(), std::chrono::seconds(10));
    // HTTP/1.0 closes by default, so the server has to confirm keep-alive in its answer. The
    // second round proves that it did keep the connection. No Host is needed in this version.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(conn.Send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        auto r = conn.Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->Header("Connection"), "keep-alive");
    }
}

// The Host check follows the address the listener is bound to, however it was written.
TEST(HttpHostileInputTest, HostCheckedWhateverTheLoopbackSpelling) {
    for (const char* host : {"127.1", "localhost", "127.0.0.1"}) {
        auto cfg = TestConfig();
        cfg.Host = host;
        TestServer srv(cfg, nullptr);
        HttpConn conn(srv.port(), std::chrono::seconds(10));
        // This Host has to replace the one Do adds, since two would give 400 as in the table
        // above. A foreign name can be made to resolve to loopback, which is why the address alone
        // is not enough.
        auto r = conn.Do("GET", "/health", {{"Host", "rebound.example"}});
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, 403) << host;
        EXPECT_EQ(r->body, "host not allowed\n");
    }
}

}  // namespace
}  // namespace qvx::httpapi
