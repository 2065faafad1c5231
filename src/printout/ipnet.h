#pragma once
// Strict IP address and CIDR network parsing for the network printer whitelist. Only the
// canonical text forms are accepted: dotted decimal IPv4 without leading zeros, IPv6 in any
// of its RFC 4291 forms (an embedded dotted IPv4 tail included) and never with a zone.
// General-purpose parsers also take octal-looking fields, short IPv4 forms or zones, any of
// which would let a target slip past the whitelist under a different spelling.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace qvx::printout {

struct IPAddress {
    // IPv4 addresses use the first four bytes. An IPv4-mapped IPv6 address (::ffff:a.b.c.d)
    // is stored as its IPv4 address: it reaches the same host, so it must meet the same rules.
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;

    int bitLength() const { return v4 ? 32 : 128; }
    friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

std::optional<IPAddress> ParseIP(std::string_view text);

struct IPNetwork {
    IPAddress address;  // the network number: host bits are cleared
    int prefix = 0;

    // An IPv4 address matches only IPv4 networks, an IPv6 address only IPv6 networks.
    bool Contains(const IPAddress& a) const;
};

// "address/prefix"; a bare address, a prefix with a sign or a leading zero, or one beyond
// the address's length fails with "invalid CIDR address: <text>".
Result<IPNetwork> ParseCIDR(std::string_view text);

}  // namespace qvx::printout
