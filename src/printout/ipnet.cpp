#include "printout/ipnet.h"

#include <fmt/format.h>

namespace qvx::printout {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A decimal number without sign or leading zero, at most `max`.
std::optional<int> parseDecimal(std::string_view s, int max) {
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (!isDigit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

bool parseIPv4(std::string_view s, std::uint8_t* out) {
    for (int i = 0; i < 4; ++i) {
        std::size_t dot = s.find('.');
        if ((i < 3) != (dot != std::string_view::npos)) return false;
        auto field = parseDecimal(s.substr(0, dot), 255);
        if (!field) return false;
        out[i] = static_cast<std::uint8_t>(*field);
        s = i < 3 ? s.substr(dot + 1) : std::string_view{};
    }
    return true;
}

bool parseIPv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
    int ellipsis = -1;  // byte offset where "::" stands
    int n = 0;          // bytes filled so far
    if (s.starts_with("::")) {
        ellipsis = 0;
        s.remove_prefix(2);
    }
    while (!s.empty()) {
        if (n == 16) return false;
        std::size_t len = 0;
        unsigned group = 0;
        while (len < s.size() && len < 5 && hexValue(s[len]) >= 0) {
            group = group * 16 + static_cast<unsigned>(hexValue(s[len]));
            ++len;
        }
        if (len < s.size() && s[len] == '.') {
            // A dotted IPv4 tail fills the last four bytes and ends the text.
            if (n > 12 || !parseIPv4(s, out.data() + n)) return false;
            n += 4;
            break;
        }
        if (len == 0 || len > 4) return false;
        out[n++] = static_cast<std::uint8_t>(group >> 8);
        out[n++] = static_cast<std::uint8_t>(group & 0xFF);
        s.remove_prefix(len);
        if (s.empty()) break;
        if (s[0] != ':') return false;
        s.remove_prefix(1);
        if (s.empty()) return false;  // a single trailing colon
        if (s[0] == ':') {
            if (ellipsis >= 0) return false;
            ellipsis = n;
            s.remove_prefix(1);
        }
    }
    if (ellipsis < 0) return n == 16;
    if (n == 16) return false;  // "::" stands for at least one group
    int tail = n - ellipsis;
    for (int i = 0; i < tail; ++i) out[15 - i] = out[n - 1 - i];
    for (int i = ellipsis; i < 16 - tail; ++i) out[i] = 0;
    return true;
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xFF && b[11] == 0xFF;
}

}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) {
    IPAddress a;
    if (text.find(':') == std::string_view::npos) {
        if (!parseIPv4(text, a.bytes.data())) return std::nullopt;
        a.v4 = true;
        return a;
    }
    if (!parseIPv6(text, a.bytes)) return std::nullopt;
    if (isV4Mapped(a.bytes)) {
        std::array<std::uint8_t, 16> v4{};
        for (int i = 0; i < 4; ++i) v4[i] = a.bytes[12 + i];
        a.bytes = v4;
        a.v4 = true;
    }
    return a;
}

bool IPNetwork::Contains(const IPAddress& a) const {
    if (a.v4 != address.v4) return false;
    int bits = prefix;
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((a.bytes[i] & mask) != address.bytes[i]) return false;
    }
    return true;
}

Result<IPNetwork> ParseCIDR(std::string_view text) {
    auto invalid = [&] { return Fail(fmt::format("invalid CIDR address: {}", text)); };
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return invalid();
    std::string_view addrText = text.substr(0, slash);
    auto addr = ParseIP(addrText);
    auto prefix = parseDecimal(text.substr(slash + 1), 128);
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
            for (int i = 0; i < 4; ++i) v6.bytes[12 + i] = addr->bytes[i];
            net.address = v6;
        }
    }
    if (net.prefix > net.address.bitLength()) return invalid();
    int bits = net.prefix;
    for (auto& b : net.address.bytes) {
        if (bits <= 0) b = 0;
        else if (bits < 8) b &= static_cast<std::uint8_t>(0xFF << (8 - bits));
        bits -= 8;
    }
    return net;
}

}  // namespace qvx::printout
