/*
 * Turns the bytes of a CODE128 command into a one-row picture of its bars, in two steps.
 * Code128Values reads the "{" sequences and data bytes into symbol values, start code first, and
 * stops with an error at the first byte it cannot accept. EncodeCode128Command adds the check
 * value to that list and draws each value from the pattern table. The first step yields values
 * from 0 to 105 only, which keeps the table lookup in range.
 */
#include <array>

#include <fmt/format.h>

#include "codes/codes.h"

// CODE128 drawn from a printer's command form, with the code sets and function codes exactly
// as the stream chose them: what the printer prints, not what an encoder would choose.
namespace qvx::codes {
namespace {

// Bar and space widths of symbol values 0..105 (bar first), and the stop pattern.
constexpr std::array<const char*, 106> kPatterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313", "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321", "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121", "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421", "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232"};
constexpr const char* kStop = "2331112";

// The start codes of sets B and C are 104 and 105, directly after kStartA; the parser relies on
// this when it adds the letter's offset.
constexpr int kStartA = 103, kCodeA = 101, kCodeB = 100, kCodeC = 99, kShift = 98;
constexpr int kFnc1 = 102, kFnc2 = 97, kFnc3 = 96;

}  // namespace

Result<std::vector<int>> Code128Values(std::string_view cmd) {
    auto bad = [&](std::size_t i, std::string_view why) {
        return Fail(fmt::format("CODE128: {} en el byte {}", why, i + 1));
    };
    std::vector<int> v;
    char set = 0;
    bool shifted = false;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        auto c = static_cast<unsigned char>(cmd[i]);
        if (c == '{' && i + 1 < cmd.size()) {
            const char next = cmd[++i];
            if (next == 'A' || next == 'B' || next == 'C') {
                // The first set letter gives a start code and a later, different one a switch
                // code; naming the current set again adds nothing. "{B" followed by "{C" gives
                // 104, 99.
                if (set == 0) v.push_back(kStartA + (next - 'A'));
                else if (next != set) v.push_back(next == 'A' ? kCodeA : next == 'B' ? kCodeB : kCodeC);
                set = next;
                continue;
            }
            // i already stands on the byte after the brace, so i - 1 makes the message point at
            // the brace.
            if (set == 0) return bad(i - 1, "falta el juego de caracteres");
            if (next == '{' && set != 'C') {
                c = '{';
            } else if (next == '1') {
                v.push_back(kFnc1);
                continue;
            } else if (set != 'C' && (next == '2' || next == '3')) {
                v.push_back(next == '2' ? kFnc2 : kFnc3);
                continue;
            } else if (set != 'C' && next == '4') {
                v.push_back(set == 'A' ? kCodeA : kCodeB);  // FNC4 shares the value of its own set's code
                continue;
            } else if (set != 'C' && next == 'S') {
                v.push_back(kShift);
                shifted = true;
                continue;
            } else {
                return bad(i - 1, "secuencia { desconocida");
            }
        } else if (c == '{') {
            return bad(i, "secuencia { incompleta");
        }
        if (set == 0) return bad(i, "falta el juego de caracteres");
        // A shift borrows the other one of sets A and B for a single data byte; set itself stays
        // as it was.
        const char in = shifted ? (set == 'A' ? 'B' : 'A') : set;
        shifted = false;
        if (in == 'C') {
            if (c > 99) return bad(i, "valor fuera del juego C");
            v.push_back(c);
        } else if (in == 'A') {
            if (c >= 0x60) return bad(i, "caracter fuera del juego A");
            // In set A the control bytes come after the printable ones: "A" (65) gives 33 and a
            // line feed (10) gives 74.
            v.push_back(c < 0x20 ? c + 64 : c - 32);
        } else {
            if (c < 0x20 || c >= 0x80) return bad(i, "caracter fuera del juego B");
            v.push_back(c - 32);
        }
    }
    if (v.size() < 2) return Fail("CODE128 sin datos");
    return v;
}

Result<Bitmap> EncodeCode128Command(std::string_view cmd) {
    auto values = Code128Values(cmd);
    if (!values) return std::unexpected(values.error());
    // The start code has weight 1, the same as the first value after it. "{BA" gives 104 and 33,
    // so the sum is 137 and the check value 34.
    int check = (*values)[0];
    for (std::size_t i = 1; i < values->size(); ++i) check += static_cast<int>(i) * (*values)[i];
    values->push_back(check % 103);
    Bitmap b;
    // Each value takes 11 modules and the stop pattern 13: "{BA" with its check value is 3 * 11 +
    // 13 = 46 wide.
    b.width = static_cast<int>(values->size()) * 11 + 13;
    b.height = 1;
    b.cells.reserve(static_cast<std::size_t>(b.width));
    auto draw = [&](const char* widths) {
        // Even positions are bars. A six-width pattern ends on a space, so the next can start with
        // a bar; the stop pattern's seventh width closes the symbol with one.
        for (int k = 0; widths[k] != 0; ++k) b.cells.insert(b.cells.end(), static_cast<std::size_t>(widths[k] - '0'), k % 2 == 0);
    };
    for (int value : *values) draw(kPatterns[static_cast<std::size_t>(value)]);
    draw(kStop);
    return b;
}

}  // namespace qvx::codes
