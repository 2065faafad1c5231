#include "common/base64.h"

#include <gtest/gtest.h>

namespace qvx::base64 {
namespace {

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
    EXPECT_EQ(Encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
}

TEST(Base64, StrictDecoding) {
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
