// Reading a stream command by command, and the reprint's edits made that way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escpos/escpos.h"

namespace qvx::escpos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Commands here often hold NULs, so callers build a std::string with its length; the view then
// carries every byte across.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The stream cut where the walk says commands begin.
std::vector<Bytes> commands(const Bytes& s) {
    // Joining the pieces gives back the input, since each one starts where the one before ended.
    std::vector<Bytes> out;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t n = CommandLength(s, pos);
        EXPECT_GT(n, 0u);
        // A length of zero would never move the position on, so the loop has to stop after
        // reporting it.
        if (n == 0) break;
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(pos), s.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    }
    return out;
}

TEST(CommandLength, EachCommandWithItsParametersAndData) {
    // Lengths come from each command's own fields. GS v 0 has 8 header bytes and 2 x 2 of rows, 12
    // in all; ESC * in mode 33 has 5 and two columns of 3, 11 in all; ESC & has 5, then a width
    // byte and its data for each of two characters, 3 + 2 more. Several payloads hold 1B 70 or 10
    // 14, which must be passed over as data and not taken for the start of a command.
    struct Case {
        const char* what;
        std::string command;
    } cases[] = {
        {"text byte", "A"},
        {"ESC @", "\x1B@"},
        {"ESC a n", "\x1B" "a\x01"},
        {"ESC ! n", "\x1B!\x38"},
        {"ESC $ nL nH", std::string("\x1B$\x10\x00", 4)},
        {"ESC p m t1 t2", std::string("\x1Bp\x00\x19\xFA", 5)},
        {"ESC c 5 n", std::string("\x1B" "c5\x00", 4)},
        {"ESC W (eight bytes)", std::string("\x1BW\x00\x00\x00\x00\x40\x02\x00\x01", 10)},
        {"ESC * 33, two columns", std::string("\x1B*\x21\x02\x00\x1B\x70\x00\x19\xFA\x00", 11)},
        {"ESC D tabs NUL", std::string("\x1B" "D\x08\x10\x00", 5)},
        {"ESC & y c1 c2 x data", std::string("\x1B&\x01\x41\x42\x02\x1B\x70\x01\x10", 10)},
        {"ESC ( A pL pH ...", std::string("\x1B(A\x02\x00\x1B\x70", 7)},
        {"GS v 0 with 1B 70 in the rows", std::string("\x1Dv0\x00\x02\x00\x02\x00\x1B\x70\x10\x14", 12)},
        {"GS ( k store QR data", std::string("\x1D(k\x06\x00" "1P0\x1Bp\x00", 11)},
        {"GS 8 L, 32-bit length", std::string("\x1D" "8L\x03\x00\x00\x00\x1B\x70\x00", 10)},
        {"GS k m data NUL", std::string("\x1Dk\x04" "AB\x00", 6)},
        {"GS k m n data", std::string("\x1Dk\x49\x03\x1Bp\x00", 7)},
        {"GS V 65 n", std::string("\x1DV\x41\x00", 4)},
        {"GS V 1", "\x1DV\x01"},
        {"GS * x y data", std::string("\x1D*\x01\x01") + std::string(8, '\x70')},
        {"FS p n m", std::string("\x1Cp\x01\x00", 4)},
        {"FS 2 (74 bytes)", "\x1C" "2" + std::string(74, '\x1B')},
        {"DLE EOT 1", "\x10\x04\x01"},
        {"DLE EOT 7 a", "\x10\x04\x07\x01"},
        {"DLE DC4 1 m t", std::string("\x10\x14\x01\x00\x05", 5)},
        {"DLE DC4 8 (seven bytes)", std::string("\x10\x14\x08\x01\x03\x14\x01\x06\x02\x08", 10)},
        {"a lone DLE", "\x10"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Followed by a byte of text, which must be the next command.
        Bytes s = bytesOf(tc.command + "Z");
        EXPECT_EQ(CommandLength(s, 0), tc.command.size());
        EXPECT_EQ(CommandLength(s, tc.command.size()), 1u);
    }
    // The header announces 16 rows of 16 bytes but only one byte follows. The length is cut to
    // what the stream holds, 9, so a walk still lands exactly on the end, where the answer is 0.
    Bytes cut = bytesOf(std::string("\x1Dv0\x00\x10\x00\x10\x00\xFF", 9));
    EXPECT_EQ(CommandLength(cut, 0), cut.size());
    EXPECT_EQ(CommandLength(cut, cut.size()), 0u);
    // ESC D ends at the first value not above the one before, which is not part of it.
    Bytes tabs = bytesOf("\x1B" "D\x08\x10\x04");
    EXPECT_EQ(commands(tabs), (std::vector<Bytes>{bytesOf("\x1B" "D\x08\x10"), bytesOf("\x04")}));
}

TEST(DrawerPulses, RemovedWhereverTheyAreCommandsOnly) {
    // The five data bytes of this raster are exactly a drawer pulse, and the QR data below ends in
    // a real-time one. Both must survive, which a plain search for the byte pattern would not
    // manage.
    const std::string raster = std::string("\x1Dv0\x00\x05\x00\x01\x00\x1B\x70\x00\x19\xFA", 13);
    const std::string qr = std::string("\x1D(k\x08\x00" "1P0\x10\x14\x01\x00\x05", 13);
    const std::string pulse = std::string("\x1Bp\x00\x19\xFA", 5);
    const std::string rtPulse = std::string("\x10\x14\x01\x00\x05", 5);
    const std::string status = "\x10\x04\x01";
    const std::string power = std::string("\x10\x14\x02\x01\x08", 5);  // not a pulse: stays
    Bytes stream = bytesOf("\x1B@" + raster + pulse + "Hola\n" + qr + rtPulse + status + power + "\x1DV\x41" +
                           std::string(1, '\0') + pulse);
    std::size_t removed = 0;
    Bytes safe = WithoutDrawerPulses(stream, &removed);
    EXPECT_EQ(safe, bytesOf("\x1B@" + raster + "Hola\n" + qr + status + power + "\x1DV\x41" + std::string(1, '\0')));
    // Two ESC p pulses and one DLE DC4 pulse; the status request and the other DLE DC4 command are
    // not counted.
    EXPECT_EQ(removed, 3u);

    // A pulse cut short at the end would be completed by the next job's first bytes.
    for (const std::string& tail : {std::string("\x1Bp\x00", 3), std::string("\x1Bp"), std::string("\x10\x14"),
                                   std::string("\x10\x14\x01\x00", 4)}) {
        SCOPED_TRACE(testing::PrintToString(bytesOf(tail)));
        // Even the bare prefix 10 14 goes, although its next byte, which would tell a pulse from
        // another function, has not arrived.
        EXPECT_EQ(WithoutDrawerPulses(bytesOf("ok" + tail)), bytesOf("ok"));
    }
    Bytes none = bytesOf("\x1B@Hola\n\x1B" "a\x01" "Total\n");
    // The counter still holds 3 from the first call, so the 0 below shows that each call sets it
    // and does not add to it.
    EXPECT_EQ(WithoutDrawerPulses(none, &removed), none);
    EXPECT_EQ(removed, 0u);
    EXPECT_TRUE(WithoutDrawerPulses(Bytes{}).empty());
}

TEST(CopyMark, CentredLineAtTheTop) {
    // Alignment goes to centre for the mark and back to 0 after it, or the rest of the ticket
    // would be centred too. The mark follows a leading ESC @ when there is one; otherwise it comes
    // first, even in an empty stream.
    const std::string line = "\x1B" "a\x01*** COPIA ***\n\x1B" "a" + std::string(1, '\0');
    EXPECT_EQ(MarkedAsCopy(bytesOf("\x1B@Hola\n")), bytesOf("\x1B@" + line + "Hola\n"));
    EXPECT_EQ(MarkedAsCopy(bytesOf("Hola\n")), bytesOf(line + "Hola\n"));
    EXPECT_EQ(MarkedAsCopy(Bytes{}), bytesOf(line));
}

}  // namespace
}  // namespace qvx::escpos
