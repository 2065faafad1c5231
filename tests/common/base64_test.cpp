/*
 * Checks base64 encoding and decoding from both sides: byte strings must survive a round trip, and
 * a table of awkward inputs pins what Decode accepts and where it reports the first error. Both
 * tests go through decodeText, so a decoded value and a failure compare as plain strings.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace qvx::base64 {
namespace {

// Folds a failure into an "ERR " string, so one table column can hold either outcome.
std::string decodeText(std::string_view in) {
    auto r = Decode(in);
    if (!r) return "ERR " + r.error().message();
    return std::string(r->begin(), r->end());
}

TEST(Base64, RoundTrip) {
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        std::vector<std::uint8_t> b(s.begin(), s.end());
        EXPECT_EQ(decodeText(Encode(b)), s);
    }
    // Four bytes leave one over after a block of three, hence two padding signs.
    EXPECT_EQ(Encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
    // Every byte value, at every length past the blocks of six and three.
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
    // Bytes 255 down to 247 reach both '/' and '+', the two symbols outside letters and digits.
    EXPECT_EQ(Encode(std::span(all).first(9)), "//79/Pv6+fj3");
    for (std::size_t n = 0; n <= all.size(); ++n) {
        auto back = Decode(Encode(std::span(all).first(n)));
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_TRUE(std::equal(back->begin(), back->end(), all.begin(), all.begin() + static_cast<long>(n))) << n;
        EXPECT_EQ(back->size(), n);
    }
}

TEST(Base64, StrictDecoding) {
    // Offsets are exact: without padding the error names the start of the unfinished group (4),
    // with one sign missing the end of input (7).
    struct Case {
        std::string in, want;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {"Zm9vYg==\n", "foob"},
        {"Zm9vYg=\n=", "foob"},
        {"Zm9vYg", "ERR illegal base64 data at input byte 4"},
        {"Zm9vYg=", "ERR illegal base64 data at input byte 7"},
        {"Zm9v Yg==", "ERR illegal base64 data at input byte 4"},
        {"Zm9vY===", "ERR illegal base64 data at input byte 5"},
        {"Zm9vYg==x", "ERR illegal base64 data at input byte 8"},
        {"Z", "ERR illegal base64 data at input byte 0"},
        {"Zm9vYgx=", "foob\f"},  // trailing bits are not checked
        {"Zm-v", "ERR illegal base64 data at input byte 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qvx::base64
