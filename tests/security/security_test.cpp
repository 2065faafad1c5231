/*
 * Checks how a caller is judged by origin and token. OriginAllowed compares the host inside an
 * origin with a list of bare host names, and Decide combines that verdict with the token check
 * into one Access value. The tables list accepted and refused forms side by side, so a change to
 * the matching shows up as a single named row.
 */
#include "security/security.h"

#include <gtest/gtest.h>

namespace qvx::security {
namespace {

// Entries are bare hosts: no scheme, no port, and no brackets around the IPv6 address, although an
// origin writes it as [::1].
const std::vector<std::string> kDefaultOrigins = {"app.quorvex.com", "pos.quorvex.com", "admin.quorvex.com",
                                                  "localhost",       "127.0.0.1",       "::1"};

TEST(OriginAllowedTest, DefaultList) {
    // The port is dropped and the host must equal an entry or end in a dot plus the entry:
    // app.localhost passes, evil-localhost does not.
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://localhost", true},
        {"https://localhost:3000", true},
        {"http://LocalHost:8080", true},
        {"http://app.localhost:5173", true},
        {"http://[::1]:8080", true},
        {"http://127.0.0.1:9999", true},
        {"https://app.quorvex.com", true},
        {"https://eu.pos.quorvex.com", true},
        {"ftp://localhost", true},               // scheme plays no part
        {"//localhost:3000", true},              // a reference with an authority still names a host
        {"http://evil-localhost", false},
        {"http://evil%2elocalhost", false},      // judged as sent, never decoded
        {"http://%6cocalhost", false},
        {"http://localhost.example", false},
        {"http://quorvex.com", false},           // parent of an entry is not below it
        {"null", false},
        {"localhost:3000", false},               // no scheme and double slash: no authority
        {"http://localhost:abc", false},         // port not a number: does not parse
        {"", false},
        {"http://", false},
        {"http://[::2]", false},
        {" http://localhost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(OriginAllowed(c.origin, kDefaultOrigins), c.allowed) << c.origin;
}

TEST(OriginAllowedTest, EntriesAreTrimmedLoweredAndNeverFullOrigins) {
    EXPECT_TRUE(OriginAllowed("http://shop.example", {"  Shop.Example\t"}));
    // An entry with a scheme or a port never equals a bare host, so it admits nothing.
    EXPECT_FALSE(OriginAllowed("http://shop.example", {"http://shop.example"}));
    EXPECT_FALSE(OriginAllowed("http://shop.example:80", {"shop.example:80"}));
    // Blank entries match nothing; they do not act as a wildcard.
    EXPECT_FALSE(OriginAllowed("http://shop.example", {"", "   "}));
    EXPECT_FALSE(OriginAllowed("http://shop.example", {}));
}

TEST(DecideTest, TokenThenOriginThenWhetherATokenIsConfigured) {
    using enum Access;
    // A matching token admits even a foreign origin. Otherwise a refused origin decides before the
    // token does: "x" from evil.example gives originRefused, while "s3creT" with no origin gives
    // unauthorized.
    struct Case {
        const char* token;
        const char* presented;
        const char* origin;
        Access want;
    } cases[] = {
        {"", "", "", admitted},
        {"", "anything", "", admitted},
        {"s3cret", "s3cret", "http://evil.example", admitted},
        {"s3cret", "s3creT", "", unauthorized},
        {"s3cret", "s3cret2", "", unauthorized},
        {"s3cret", "", "http://localhost", admitted},
        {"s3cret", "x", "http://evil.example", originRefused},
        {"", "", "null", originRefused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Decide(c.token, c.presented, c.origin, kDefaultOrigins), c.want) << c.token << "/" << c.presented;
    // Two empty strings are equal but do not count as a match; with no token configured, admission
    // comes from Decide.
    EXPECT_FALSE(TokenMatches("", ""));
}

}  // namespace
}  // namespace qvx::security
