// The access layer around a protected handler, on requests built by hand.
#include <gtest/gtest.h>

#include "httpapi/detail/server.h"

namespace qvx::httpapi {
namespace {

// Bare host names, without scheme, port or the brackets of an IPv6 address. The port in an Origin
// plays no part, and a name also admits its sub-domains.
const std::vector<std::string> kDefaultOrigins = {"app.quorvex.com", "pos.quorvex.com", "admin.quorvex.com",
                                                  "localhost",       "127.0.0.1",       "::1"};

// Runs the check for one request and reports what happened.
struct Outcome {
    // Set inside the wrapped handler alone, so it shows whether the request got through
    // independently of the status.
    bool reached = false;
    int status = 0;
    std::string body;
    ResponseWriter w;
};

// Sends one hand-made request through the check. The inner handler writes to `o` by reference, so
// it must not be called after this function returns.
Outcome run(const std::string& token, std::vector<HeaderField> headers, std::string query = "") {
    Outcome o;
    auto h = withAccessCheck(token, kDefaultOrigins, [&o](ResponseWriter& w, Request&) {
        o.reached = true;
        w.WriteHeader(200);
    });
    Request r;
    r.method = "GET";
    r.path = "/jobs";
    r.rawQuery = std::move(query);
    r.headers = std::move(headers);
    // These headers stand for what outer layers set before the check runs. A refusal must keep the
    // first and drop the second, whose length would not match the refusal's body.
    o.w.SetHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
    o.w.SetHeader("Content-Length", "99");
    h(o.w, r);
    o.status = o.w.status();
    o.body = o.w.body();
    return o;
}

// A right token passes whatever the origin is. Otherwise a refused origin answers 403 before a
// wrong token can answer 401, and an allowed origin passes even when a token is configured but not
// sent. A header token beats the query even when it is wrong, but a blank header counts as absent.
// Names match whole labels: app.localhost passes, evil-localhost does not. An origin without a
// scheme is refused.
TEST(AccessCheckTest, DecisionTable) {
    struct Case {
        const char* name;
        std::string token;
        std::vector<HeaderField> headers;
        std::string query;
        int status;  // 200: the handler ran
    } cases[] = {
        {"no token, no origin", "", {}, "", 200},
        {"no token, allowed origin", "", {{"Origin", "http://localhost:3000"}}, "", 200},
        {"no token, sub-domain origin", "", {{"Origin", "http://app.localhost"}}, "", 200},
        {"no token, ipv6 origin", "", {{"Origin", "http://[::1]:8080"}}, "", 200},
        {"no token, refused origin", "", {{"Origin", "http://evil-localhost"}}, "", 403},
        {"no token, null origin", "", {{"Origin", "null"}}, "", 403},
        {"no token, host-port origin", "", {{"Origin", "localhost:3000"}}, "", 403},
        {"no token, blank origin", "", {{"Origin", "   "}}, "", 200},
        {"right header token, refused origin", "s3cret", {{"X-Agent-Token", "s3cret"}, {"Origin", "http://evil.example"}}, "", 200},
        {"right query token", "s3cret", {}, "token=s3cret", 200},
        {"header token with spaces", "s3cret", {{"X-Agent-Token", "  s3cret "}}, "", 200},
        {"blank header falls back to query", "s3cret", {{"X-Agent-Token", "  "}}, "token=s3cret", 200},
        {"wrong header wins over right query", "s3cret", {{"X-Agent-Token", "nope"}}, "token=s3cret", 401},
        {"wrong token same length", "s3cret", {{"X-Agent-Token", "s3creT"}}, "", 401},
        {"token of another length", "s3cret", {{"X-Agent-Token", "s3cret2"}}, "", 401},
        {"token configured, none sent", "s3cret", {}, "", 401},
        {"token configured, allowed origin", "s3cret", {{"Origin", "http://localhost"}}, "", 200},
        {"token configured, wrong token, refused origin", "s3cret", {{"X-Agent-Token", "x"}, {"Origin", "http://evil.example"}}, "", 403},
        {"header name case", "s3cret", {{"x-agent-token", "s3cret"}}, "", 200},
    };
    for (const auto& c : cases) {
        Outcome o = run(c.token, c.headers, c.query);
        EXPECT_EQ(o.status, c.status) << c.name;
        // The handler must run exactly when the answer is 200, so a refusal cannot let it run and
        // then replace its status.
        EXPECT_EQ(o.reached, c.status == 200) << c.name;
    }
}

// Covers both refusals: a missing token gives 401, and a foreign origin with no token configured
// gives 403.
TEST(AccessCheckTest, RefusalsArePlainTextAndKeepEarlierHeaders) {
    for (auto [token, headers, status, body] : {
             std::tuple{std::string("t"), std::vector<HeaderField>{}, 401, "unauthorized\n"},
             std::tuple{std::string(""), std::vector<HeaderField>{{"Origin", "http://evil.example"}}, 403,
                        "origin not allowed\n"},
         }) {
        Outcome o = run(token, headers);
        EXPECT_EQ(o.status, status);
        EXPECT_EQ(o.body, body);
        EXPECT_EQ(o.w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(o.w.GetHeader("X-Content-Type-Options"), "nosniff");
        // `run` set this to 99; an empty string here means the header was removed.
        EXPECT_EQ(o.w.GetHeader("Content-Length"), "");
        EXPECT_EQ(o.w.GetHeader("Access-Control-Allow-Methods"), "GET,POST,OPTIONS");
    }
}

// "+" becomes a space and %21 becomes "!". A pair with a broken escape or a semicolon is dropped,
// which leaves the pairs around it readable. Dropped, empty and missing keys all give an empty
// string, so a caller cannot tell them apart.
TEST(RequestTest, QueryValueTakesTheFirstDecodedValue) {
    Request r;
    r.rawQuery = "a=1&wait=1&wait=0&sp=a+b%21&bad=%zz&k;x=1&empty=&=v";
    EXPECT_EQ(r.QueryValue("wait"), "1");
    EXPECT_EQ(r.QueryValue("sp"), "a b!");
    EXPECT_EQ(r.QueryValue("bad"), "");
    EXPECT_EQ(r.QueryValue("k;x"), "");
    EXPECT_EQ(r.QueryValue("empty"), "");
    EXPECT_EQ(r.QueryValue("missing"), "");
    EXPECT_EQ(r.QueryValue(""), "v");
}

}  // namespace
}  // namespace qvx::httpapi
