/*
 * Holds the data rules of the barcodes and QR codes, and the scaling of finished pictures.
 * CheckBarcode refuses empty or overlong data, then hands it to the rule of its symbology, which
 * answers the full form or an error naming the problem. The EAN and UPC rules share one check
 * digit routine, and UPC-E reaches it by first expanding its digits to the UPC-A number. The two
 * printer conversions for UPC-E use that same expansion, one to write the long form and the other
 * to test which short form fits it.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "codes/codes.h"
#include "common/text.h"

namespace qvx::codes {
namespace {

struct NamedSymbology {
    std::string_view name;
    Symbology s;
};

// Serves both directions, ParseSymbology from name to value and Name from value to name. A
// symbology without a row here could not be parsed and would show as "?" in messages.
constexpr NamedSymbology kSymbologies[] = {
    {"EAN13", Symbology::EAN13},   {"EAN8", Symbology::EAN8},     {"UPCA", Symbology::UPCA},
    {"UPCE", Symbology::UPCE},     {"CODE39", Symbology::CODE39}, {"ITF", Symbology::ITF},
    {"CODABAR", Symbology::CODABAR}, {"CODE93", Symbology::CODE93}, {"CODE128", Symbology::CODE128},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole UTF-8 character at data[i], quoted, so that a message names what the caller sent.
std::string charAt(std::string_view data, size_t i) {
    // The callers scan from the left and stop at the first refused byte, so for a non-ASCII
    // character in valid UTF-8, i is its first byte. The fallback to 1 keeps the quoted part from
    // being empty.
    auto r = text::DecodeRune(data.substr(i));
    return text::Quote(data.substr(i, static_cast<size_t>(r.size > 0 ? r.size : 1)));
}

Result<std::string> badChar(Symbology s, std::string_view data, size_t i) {
    return Fail(fmt::format("{} no admite el caracter {}", Name(s), charAt(data, i)));
}

// Modulo-10 check digit of EAN and UPC: weights 3 and 1 from the rightmost data digit.
char checkDigit(std::string_view digits) {
    // Counting weights from the right lets the same loop serve 7, 11 and 12 digits. For "1234567"
    // the sum is 21 + 6 + 15 + 4 + 9 + 2 + 3 = 60, and the outer % 10 turns the resulting 10 into
    // 0. The input must be digits only.
    int sum = 0;
    bool three = true;
    for (size_t i = digits.size(); i-- > 0;) {
        sum += (digits[i] - '0') * (three ? 3 : 1);
        three = !three;
    }
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// UPC-E's six digits stand for an eleven-digit UPC-A number; its check digit is that number's.
std::string upcEToA(char ns, std::string_view d) {
    // The last of the six digits picks where the zeros go, and each case yields eleven digits.
    // With number system 0, "425261" ends in 1, so it becomes 0, 42, 1, 0000, 526: "04210000526".
    // d must hold six digits.
    std::string a(1, ns);
    switch (d[5]) {
        case '0': case '1': case '2':
            a += d.substr(0, 2); a += d[5]; a += "0000"; a += d.substr(2, 3);
            break;
        case '3':
            a += d.substr(0, 3); a += "00000"; a += d.substr(3, 2);
            break;
        case '4':
            a += d.substr(0, 4); a += "00000"; a += d[4];
            break;
        default:
            a += d.substr(0, 5); a += "0000"; a += d[5];
            break;
    }
    return a;
}

Result<std::string> checkEanUpc(Symbology s, std::string_view data, size_t bare) {
    for (size_t i = 0; i < data.size(); ++i)
        if (!isDigit(data[i])) return badChar(s, data, i);
    if (data.size() != bare && data.size() != bare + 1)
        return Fail(fmt::format("{} necesita {} o {} digitos, no {}", Name(s), bare, bare + 1, data.size()));
    // bare is the length without the check digit. The tests above guarantee that many digits, so
    // the sum is meaningful and data[bare] exists whenever the length is not bare.
    char want = checkDigit(data.substr(0, bare));
    if (data.size() == bare) return std::string(data) + want;
    if (data[bare] != want)
        return Fail(fmt::format("{}: digito de control {} incorrecto, deberia ser {}", Name(s), data[bare], want));
    return std::string(data);
}

Result<std::string> checkUpcE(std::string_view data) {
    constexpr auto s = Symbology::UPCE;
    for (size_t i = 0; i < data.size(); ++i)
        if (!isDigit(data[i])) return badChar(s, data, i);
    if (data.size() < 6 || data.size() > 8)
        return Fail(fmt::format("UPCE necesita 6, 7 u 8 digitos, no {}", data.size()));
    // Six digits get number system 0 in front; seven are read as number system plus six digits,
    // not as six digits plus a check digit. "425261" and "0425261" both end up as "04252614".
    std::string full = data.size() == 6 ? "0" + std::string(data) : std::string(data);
    // Printers take UPC-E with number system 0 only.
    if (full[0] != '0') return Fail(fmt::format("UPCE: sistema de numeracion {} no admitido, debe ser 0", full[0]));
    char want = checkDigit(upcEToA(full[0], std::string_view(full).substr(1, 6)));
    if (full.size() == 7) return full + want;
    if (full[7] != want)
        return Fail(fmt::format("UPCE: digito de control {} incorrecto, deberia ser {}", full[7], want));
    return full;
}

}  // namespace

std::string UpcEForPrinter(std::string_view full) {
    if (full.size() != 8) return std::string(full);
    std::string a = upcEToA(full[0], full.substr(1, 6));
    // The check digit carries over unchanged because it was computed from the expanded number:
    // "04252614" becomes "042100005264".
    return a + full[7];
}

std::optional<std::string> UpcEFromPrinter(std::string_view cmd) {
    for (char c : cmd)
        if (!isDigit(c)) return std::nullopt;
    if (cmd.size() >= 6 && cmd.size() <= 8) {
        // Short forms pass the same rule as request data, so a wrong check digit or another number
        // system is refused here too; the error text is dropped.
        auto full = checkUpcE(cmd);
        return full ? std::optional(*full) : std::nullopt;
    }
    if (cmd.size() != 11 && cmd.size() != 12) return std::nullopt;
    if (cmd[0] != '0') return std::nullopt;
    const char check = checkDigit(cmd.substr(0, 11));
    if (cmd.size() == 12 && cmd[11] != check) return std::nullopt;
    // The six digits whose expansion gives this number, if any: each expansion rule leaves
    // its zeros in fixed places, so trying each rule's digits and expanding again decides.
    const std::string_view m = cmd.substr(1, 5), p = cmd.substr(6, 5);
    // One candidate for each expansion rule. For "04210000526", m is "42100" and p is "00526", so
    // the first candidate is "425261", which expands back to the same number. A number with many
    // zeros can fit several rules, and then the first match in this order is the answer.
    const std::string candidates[] = {
        std::string(m.substr(0, 2)) + std::string(p.substr(2, 3)) + m[2],
        std::string(m.substr(0, 3)) + std::string(p.substr(3, 2)) + "3",
        std::string(m.substr(0, 4)) + p[4] + "4",
        std::string(m) + p[4],
    };
    for (const auto& e : candidates)
        if (upcEToA('0', e) == cmd.substr(0, 11)) return "0" + e + check;
    return std::nullopt;
}

namespace {

// Lower case letters are refused, not converted. So is "*", which CODE39 reserves for its start
// and stop.
bool code39Char(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'Z') || std::string_view(" -.$/+%").find(c) != std::string_view::npos;
}

bool codabarInner(char c) { return isDigit(c) || std::string_view("-$:/.+").find(c) != std::string_view::npos; }
bool codabarEnd(char c) { return (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd'); }

}  // namespace

std::optional<Symbology> ParseSymbology(std::string_view name) {
    name = text::TrimSpace(name);
    for (const auto& n : kSymbologies)
        if (text::EqualFoldASCII(n.name, name)) return n.s;
    return std::nullopt;
}

std::string_view Name(Symbology s) {
    for (const auto& n : kSymbologies)
        if (n.s == s) return n.name;
    return "?";
}

std::optional<QrLevel> ParseQrLevel(std::string_view name) {
    name = text::TrimSpace(name);
    if (name.size() != 1) return std::nullopt;
    switch (name[0]) {
        case 'L': case 'l': return QrLevel::L;
        case 'M': case 'm': return QrLevel::M;
        case 'Q': case 'q': return QrLevel::Q;
        case 'H': case 'h': return QrLevel::H;
        default: return std::nullopt;
    }
}

std::int64_t QrByteCapacity(QrLevel level) {
    // Data capacity of version 40 in byte mode, from the capacity table of the QR code standard
    // (ISO/IEC 18004:2015, table 7); the encoder library agrees, accepting exactly these many
    // bytes and refusing one more (the tests check it).
    switch (level) {
        case QrLevel::L: return 2953;
        case QrLevel::M: return 2331;
        case QrLevel::Q: return 1663;
        case QrLevel::H: return 1273;
    }
    // Reached only with a value outside the enum; a capacity of 0 then makes EncodeQR refuse the
    // data.
    return 0;
}

Result<std::string> CheckBarcode(Symbology s, std::string_view data) {
    if (data.empty()) return Fail(fmt::format("{} sin datos", Name(s)));
    // The limit applies to the data as given, before a check digit is added.
    if (data.size() > kMaxBarcodeData)
        return Fail(fmt::format("{}: datos demasiado largos ({} > {} bytes)", Name(s), data.size(), kMaxBarcodeData));
    switch (s) {
        case Symbology::EAN13: return checkEanUpc(s, data, 12);
        case Symbology::EAN8: return checkEanUpc(s, data, 7);
        case Symbology::UPCA: return checkEanUpc(s, data, 11);
        case Symbology::UPCE: return checkUpcE(data);
        case Symbology::CODE39:
            for (size_t i = 0; i < data.size(); ++i)
                if (!code39Char(data[i])) return badChar(s, data, i);
            return std::string(data);
        case Symbology::ITF:
            for (size_t i = 0; i < data.size(); ++i)
                if (!isDigit(data[i])) return badChar(s, data, i);
            // An odd count is refused instead of padded, because ITF encodes digits in pairs and a
            // leading zero would change the number.
            if (data.size() % 2 != 0)
                return Fail(fmt::format("ITF necesita un numero par de digitos, no {}", data.size()));
            return std::string(data);
        case Symbology::CODABAR: {
            // The length test comes first, so the start and stop letters are separate characters
            // with at least one between them.
            if (data.size() < 3 || !codabarEnd(data.front()) || !codabarEnd(data.back()))
                return Fail("CODABAR debe empezar y terminar con A, B, C o D y llevar datos entre ellas");
            for (size_t i = 1; i + 1 < data.size(); ++i)
                if (!codabarInner(data[i])) return badChar(s, data, i);
            std::string out(data);
            // Both ends are known to be A to D in either case, so comparing with 'a' is enough to
            // find the lower case ones.
            for (size_t i : {size_t{0}, out.size() - 1})
                if (out[i] >= 'a') out[i] = static_cast<char>(out[i] - 'a' + 'A');
            return out;
        }
        // The byte is compared as unsigned: where char is signed, bytes above 0x7F would be
        // negative and pass the test.
        case Symbology::CODE93:
        case Symbology::CODE128:
            // Both carry the whole ASCII set; CODE128 through its code sets A and B.
            for (size_t i = 0; i < data.size(); ++i)
                if (static_cast<unsigned char>(data[i]) > 0x7F) return badChar(s, data, i);
            return std::string(data);
    }
    return Fail("simbologia desconocida");
}

// Factors below 1 count as 1. Each source row is written once, widened, and then copied for the
// remaining yDots - 1 rows: cells 1 0 at 3 by 2 give 111000 twice. The buffer gets its full size
// beforehand, so the row pointers stay valid throughout.
Bitmap Scale(const Bitmap& b, int xDots, int yDots) {
    Bitmap out;
    if (xDots < 1) xDots = 1;
    if (yDots < 1) yDots = 1;
    out.width = b.width * xDots;
    out.height = b.height * yDots;
    out.cells.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
    auto* row = out.cells.data();
    for (int y = 0; y < b.height; ++y) {
        auto* first = row;
        for (int x = 0; x < b.width; ++x)
            for (int k = 0; k < xDots; ++k) *row++ = b.dark(x, y) ? 1 : 0;
        for (int k = 1; k < yDots; ++k) {
            std::copy(first, first + out.width, row);
            row += out.width;
        }
    }
    return out;
}

}  // namespace qvx::codes
