/*
 * Checks address parsing, network parsing and network membership against tables of texts. An
 * address is compared as an IPv4 flag plus sixteen bytes, with IPv4 in the first four. The later
 * tests build on the earlier ones: ParseCIDR results are compared with addresses from ParseIP, and
 * Contains is given the results of both. A fault in ParseIP can therefore show up in all three
 * groups, and its own tests are the ones to look at first.
 */
#include "printout/ipnet.h"

#include <gtest/gtest.h>

namespace qvx::printout {
namespace {

TEST(ParseIP, AcceptsCanonicalForms) {
    struct Case {
        const char* text;
        bool v4;
        // In network order. Bytes left out of an initializer are zero and are compared too, so an
        // IPv4 address must leave the last twelve at zero.
        std::array<std::uint8_t, 16> bytes;
    };
    const Case cases[] = {
        {"0.0.0.0", true, {}},
        {"192.168.1.50", true, {192, 168, 1, 50}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"::", false, {}},
        {"::1", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"fe80::", false, {0xfe, 0x80}},
        {"2001:DB8::8:800:200C:417A", false, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0x08, 0x08, 0, 0x20, 0x0c, 0x41, 0x7a}},
        {"1:2:3:4:5:6:7:8", false, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1::8", false, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}},
        {"0:0:0:0:0:0:13.1.68.3", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 13, 1, 68, 3}},
        {"::13.1.68.3", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 13, 1, 68, 3}},
        // IPv4-mapped addresses in any spelling are their IPv4 address.
        {"::ffff:10.0.0.5", true, {10, 0, 0, 5}},
        {"::FFFF:0a00:0005", true, {10, 0, 0, 5}},
        {"0:0:0:0:0:ffff:127.0.0.1", true, {127, 0, 0, 1}},
        // Zero-padded groups of four digits are a canonical IPv6 spelling; "::" may stand for
        // one group at either end.
        {"0000:0000:0000:0000:0000:0000:0000:0001", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"1:2:3:4:5:6:7::", false, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
        {"::2:3:4:5:6:7:8", false, {0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"1:2:3:4:5::1.2.3.4", false, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 1, 2, 3, 4}},
        // Only ::ffff:0:0/96 is mapped: the translated and compatible forms stay IPv6.
        {"::ffff:0:10.0.0.5", false, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 10, 0, 0, 5}},
        {"::fffe:10.0.0.5", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 10, 0, 0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ip = ParseIP(c.text);
        ASSERT_TRUE(ip.has_value());
        EXPECT_EQ(ip->v4, c.v4);
        EXPECT_EQ(ip->bytes, c.bytes);
    }
}

TEST(ParseIP, RefusesLooseForms) {
    const char* cases[] = {
        "", " ", "printer.local", "localhost",
        "010.0.0.5", "10.0.0.05", "00.0.0.0", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.-4", "+1.2.3.4",
        "1.2.3.4 ", " 1.2.3.4", "1..2.3", "1.2.3.", "0x7f.0.0.1", "127.1", "4294967295",
        "fe80::1%3", "fe80::1%eth0", "::1%lo",
        ":", ":::", "1:::2", "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8", "12345::", "1:", ":1", "1::2:", "g::1", "[::1]",
        "::ffff:010.0.0.5", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5", "::ffff:1.2.3.4.5",
        // Further spellings that a resolver or a general-purpose parser reads as an address.
        "0.0.0.00", "256.0.0.0", "999.1.1.1", "1.2.3.4.", ".1.2.3.4", "1,2,3,4", "1.2.3.4\n", "1.2.3.4\t",
        "1.2.3.0x4", "0177.0.0.1", "2130706433", "0x7f000001", "1.2.3.4/", "1.2.3.4:80",
        "00000::1", "::00001", "1:2:3:4:5:6:7:8:", ":1:2:3:4:5:6:7:8", "1::2::", "::-1", "::+1", "::0x1",
        "fe80::1%", "[::1]:80", "::ffff:10.0.0.5%1", "::ffff:1.2.3.04", "::ffff:a.b.c.d", "1.2.3.4::",
        "1:2:3:4:5:6::1.2.3.4", "::ffff:1.2.3.4:1", "::ffff:256.0.0.1", "::ffff:1.2.3", " ::1", "::1 ",
    };
    for (const char* text : cases) EXPECT_FALSE(ParseIP(text).has_value()) << '"' << text << '"';
    // A NUL inside the text is not the end of it.
    EXPECT_FALSE(ParseIP(std::string_view("1.2.3.4\0", 8)).has_value());
    // The explicit length of 4 takes in the NUL after the three characters. The table above cannot
    // hold such a text, because a plain char pointer ends at its first NUL.
    EXPECT_FALSE(ParseIP(std::string_view("::1\0", 4)).has_value());
}

TEST(ParseCIDR, NetworksAndErrors) {
    auto net = ParseCIDR("192.168.1.77/16");
    ASSERT_TRUE(net.has_value());
    EXPECT_EQ(net->prefix, 16);
    EXPECT_EQ(net->address, *ParseIP("192.168.0.0"));  // host bits cleared

    auto v6 = ParseCIDR("2001:db8::ff/32");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->address, *ParseIP("2001:db8::"));

    auto mapped = ParseCIDR("::ffff:10.0.0.0/104");
    ASSERT_TRUE(mapped.has_value());
    EXPECT_TRUE(mapped->address.v4);
    EXPECT_EQ(mapped->prefix, 8);

    // The prefix must be plain decimal without leading zeros, at most 32 for IPv4 and 128 for
    // IPv6. So /00 is refused although /0 is a valid network in the Contains cases.
    const char* bad[] = {"10.0.0.5", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/-1", "10.0.0.0/+8",
                         "10.0.0.0/8/8", "/8", "010.0.0.0/8", "::/129", "fe80::%1/64", "host/24", "10.0.0.0 /8",
                         "10.0.0.0/8 ", "10.0.0.0/ 8", "10.0.0.0/1000", "10.0.0.0/0x8", "10.0.0.0/8.0", "::/0129",
                         "::ffff:10.0.0.0/129", "0.0.0.0/00", "10.0.0.0\\8"};
    for (const char* text : bad) {
        auto r = ParseCIDR(text);
        ASSERT_FALSE(r.has_value()) << text;
        // The message repeats the whole input unchanged, blanks included.
        EXPECT_EQ(r.error().message(), std::string("invalid CIDR address: ") + text);
    }
}

TEST(IPNetwork, Contains) {
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"127.0.0.1/32", "127.0.0.2", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"192.168.0.0/23", "192.168.1.200", true},
        {"192.168.0.0/23", "192.168.2.1", false},
        // Families never cross, except that a mapped address is its IPv4 address.
        {"0.0.0.0/0", "::1", false},
        {"::/0", "10.0.0.1", false},
        {"::/0", "::ffff:10.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", true},
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::1/128", "::1", true},
        {"::1/128", "::2", false},
        {"fd00::/8", "fdab:cd::1", true},
        {"fd00::/8", "fe00::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        auto net = ParseCIDR(c.network);
        auto ip = ParseIP(c.address);
        // Both results are checked before they are dereferenced, so a text that does not parse
        // fails here under its trace and not as a wrong answer from Contains.
        ASSERT_TRUE(net.has_value());
        ASSERT_TRUE(ip.has_value());
        EXPECT_EQ(net->Contains(*ip), c.inside);
    }
}

}  // namespace
}  // namespace qvx::printout
