#include "printout/ipnet.h"

#include <algorithm>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

namespace qvx::printout {
namespace {

namespace ip = boost::asio::ip;

// A prefix length: decimal without sign or leading zero, at most 128. The address's own
// length is checked once the family is known.
std::optional<int> parsePrefix(std::string_view s) {
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > 128) return std::nullopt;
    return v;
}

IPAddress fromV4(const ip::address_v4::bytes_type& b) {
    IPAddress a;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    a.v4 = true;
    return a;
}

ip::address_v4 toV4(const IPAddress& a) {
    ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), b.size(), b.begin());
    return ip::address_v4(b);
}

ip::address_v6 toV6(const IPAddress& a) {
    ip::address_v6::bytes_type b;
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return ip::address_v6(b);
}

// The network number of `a` under `prefix` (host bits cleared); `prefix` fits the family.
IPAddress networkOf(const IPAddress& a, int prefix) {
    const auto len = static_cast<unsigned short>(prefix);
    if (a.v4) return fromV4(ip::network_v4(toV4(a), len).network().to_bytes());
    IPAddress n;
    const auto b = ip::network_v6(toV6(a), len).network().to_bytes();
    std::copy(b.begin(), b.end(), n.bytes.begin());
    return n;
}

}  // namespace

// The URI grammar's address rules are the strict ones: dotted decimal without leading zeros
// and exactly four fields, IPv6 groups of at most four hex digits with one "::" at most, and
// no zone (a zone is not part of the address rule). Both parsers must consume the whole text.
std::optional<IPAddress> ParseIP(std::string_view text) {
    const boost::urls::string_view s(text.data(), text.size());
    if (text.find(':') == std::string_view::npos) {
        auto v4 = boost::urls::parse_ipv4_address(s);
        if (!v4) return std::nullopt;
        return fromV4(v4->to_bytes());
    }
    auto v6 = boost::urls::parse_ipv6_address(s);
    if (!v6) return std::nullopt;
    const auto b = v6->to_bytes();
    if (v6->is_v4_mapped()) return fromV4({b[12], b[13], b[14], b[15]});
    IPAddress a;
    std::copy(b.begin(), b.end(), a.bytes.begin());
    return a;
}

bool IPNetwork::Contains(const IPAddress& a) const {
    return a.v4 == address.v4 && networkOf(a, prefix) == address;
}

Result<IPNetwork> ParseCIDR(std::string_view text) {
    auto invalid = [&] { return Fail(fmt::format("invalid CIDR address: {}", text)); };
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return invalid();
    std::string_view addrText = text.substr(0, slash);
    auto addr = ParseIP(addrText);
    auto prefix = parsePrefix(text.substr(slash + 1));
    if (!addr || !prefix) return invalid();
    IPNetwork net{*addr, *prefix};
    // A mapped network (::ffff:10.0.0.0/104) is the IPv4 network it covers; a shorter prefix
    // reaches beyond the mapped range and stays an IPv6 network.
    bool writtenAsV6 = addrText.find(':') != std::string_view::npos;
    if (writtenAsV6 && addr->v4) {
        if (net.prefix >= 96) {
            net.prefix -= 96;
        } else {
            IPAddress v6;
            v6.bytes[10] = v6.bytes[11] = 0xFF;
            std::copy_n(addr->bytes.begin(), 4, v6.bytes.begin() + 12);
            net.address = v6;
        }
    }
    if (net.prefix > net.address.bitLength()) return invalid();
    net.address = networkOf(net.address, net.prefix);
    return net;
}

}  // namespace qvx::printout
