/*
 * Writes Code 128 data in the form a receipt printer expects, where {A, {B and {C mark changes of
 * code set, and reads that form back into data. The encoder scans once from left to right,
 * choosing each set from the characters ahead and remembering the one in force; the decoder
 * replays the marks and refuses bytes that the current set cannot hold. Two small mappings convert
 * between symbologies and the printer's barcode numbers.
 */
#include "codes/codes.h"

// The forms in which receipt printers take barcodes in their own command (GS k, function B).
namespace qvx::codes {
namespace {

// Code set A holds 00..5F, code set B 20..7F.
bool inSetA(unsigned char c) { return c < 0x60; }
bool inSetB(unsigned char c) { return c >= 0x20 && c < 0x80; }

size_t digitRun(std::string_view d, size_t i) {
    size_t j = i;
    while (j < d.size() && d[j] >= '0' && d[j] <= '9') ++j;
    return j - i;
}

// The set that the first character belonging to only one of A and B asks for.
char setForRest(std::string_view d, size_t i) {
    for (; i < d.size(); ++i) {
        auto c = static_cast<unsigned char>(d[i]);
        // In ASCII data a control character exists only in A, and 60..7F only in B. Characters in
        // both sets decide nothing, so plain capitals and digits end up with B.
        if (!inSetB(c)) return 'A';
        if (!inSetA(c)) return 'B';
    }
    return 'B';
}

}  // namespace

std::string Code128ForPrinter(std::string_view d) {
    std::string out;
    char set = 0;
    // Each change of set goes through here, so that the mark written and the remembered set cannot
    // differ.
    auto select = [&](char s) {
        out += '{';
        out += s;
        set = s;
    };
    size_t i = 0;
    const size_t n = d.size();
    while (i < n) {
        size_t run = digitRun(d, i);
        if (set == 'C') {
            if (run >= 2) {
                // Set C packs two digits into one byte holding their value: "47" becomes the byte
                // 47.
                out.push_back(static_cast<char>((d[i] - '0') * 10 + (d[i + 1] - '0')));
                i += 2;
                continue;
            }
            select(setForRest(d, i));
        } else {
            bool start = set == 0;
            // C has to save more symbols than its switches cost. In mid-data six digits take three
            // symbols and two switches, five instead of six; at the end no switch back is needed,
            // so four digits are enough. At the start a set must be named anyway.
            bool worth = start ? run >= 4 || (run == n && n % 2 == 0) : run >= 6 || (run >= 4 && i + run == n);
            if (worth) {
                // An odd run keeps its first digit in the current set, so that C gets pairs.
                if (!start && run % 2 == 1) out.push_back(d[i++]);
                select('C');
                continue;
            }
            if (start) select(setForRest(d, i));
        }
        auto c = static_cast<unsigned char>(d[i]);
        if ((set == 'A' && !inSetA(c)) || (set == 'B' && !inSetB(c))) select(set == 'A' ? 'B' : 'A');
        // A brace introduces a mark, so a literal one is doubled. It lies in B only, so B is in
        // force by now.
        if (c == '{') out += '{';
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

std::uint8_t FunctionB(Symbology s) {
    switch (s) {
        case Symbology::UPCA: return 65;
        case Symbology::UPCE: return 66;
        case Symbology::EAN13: return 67;
        case Symbology::EAN8: return 68;
        case Symbology::CODE39: return 69;
        case Symbology::ITF: return 70;
        case Symbology::CODABAR: return 71;
        case Symbology::CODE93: return 72;
        case Symbology::CODE128: return 73;
    }
    return 0;
}

std::optional<Symbology> FromFunctionB(std::uint8_t m) {
    // Searches through FunctionB, so the numbers stand in one place; a new symbology has to join
    // this list too.
    for (Symbology s : {Symbology::UPCA, Symbology::UPCE, Symbology::EAN13, Symbology::EAN8, Symbology::CODE39,
                        Symbology::ITF, Symbology::CODABAR, Symbology::CODE93, Symbology::CODE128})
        if (FunctionB(s) == m) return s;
    return std::nullopt;
}

std::optional<std::string> Code128FromPrinter(std::string_view cmd) {
    std::string out;
    char set = 0;
    for (size_t i = 0; i < cmd.size(); ++i) {
        auto c = static_cast<unsigned char>(cmd[i]);
        if (c == '{') {
            if (++i >= cmd.size()) return std::nullopt;
            char next = cmd[i];
            if (next == 'A' || next == 'B' || next == 'C') {
                set = next;
                continue;
            }
            if (next != '{' || set != 'B') return std::nullopt;
            out.push_back('{');
            continue;
        }
        if (set == 0) return std::nullopt;
        if (set == 'C') {
            // Digit pairs end at 99 and '{' is 123, so the brace test above cannot take a pair for
            // a mark.
            if (c > 99) return std::nullopt;
            out.push_back(static_cast<char>('0' + c / 10));
            out.push_back(static_cast<char>('0' + c % 10));
        } else {
            if ((set == 'A' && c >= 0x60) || (set == 'B' && (c < 0x20 || c >= 0x80))) return std::nullopt;
            out.push_back(static_cast<char>(c));
        }
    }
    if (set == 0) return std::nullopt;
    return out;
}

}  // namespace qvx::codes
