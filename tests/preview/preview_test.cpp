// The preview renderer against pictures a person has looked at (tests/preview/golden), and
// its bounds on streams it cannot follow.
//
// To redraw the goldens after a deliberate change: scripts/update-preview-goldens.sh, then
// look at every changed picture before committing it.

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "escpos/detail/codepage.h"
#include "escpos/escpos.h"
#include "preview/detail/font.h"
#include "preview/preview.h"
#include "support/test_support.h"

namespace qvx::preview {
namespace {

const std::string ESC = "\x1b", GS = "\x1d", LF = "\n";

// Low byte first, as the commands take their numbers: u16(300) gives 2C 01.
std::string u16(int n) { return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF)}; }
// Built by count, so that byte(0) is one NUL byte; a literal "\0" added to a string would add
// nothing.
std::string byte(int n) { return std::string(1, static_cast<char>(n)); }

// GS v 0 of a `w` x `h` picture whose dot (x, y) is `ink(x, y)`.
template <class F>
std::string raster(int w, int h, F ink, int mode = 0) {
    // Rounded up to whole bytes: a picture 100 dots wide takes 13 bytes a row, whose last four
    // bits are padding.
    int bytesPerRow = (w + 7) / 8;
    std::string out = GS + "v0" + byte(mode) + u16(bytesPerRow) + u16(h);
    for (int y = 0; y < h; ++y) {
        for (int j = 0; j < bytesPerRow; ++j) {
            // The leftmost dot is the highest bit. Dots at or past `w` stay clear whatever `ink`
            // says, so a row of 20 solid dots ends in F0.
            int b = 0;
            for (int k = 0; k < 8; ++k)
                if (8 * j + k < w && ink(8 * j + k, y)) b |= 0x80 >> k;
            out += byte(b);
        }
    }
    return out;
}

// ESC * m of `columns` columns, a diagonal stripe pattern.
std::string bitImage(int m, int columns) {
    // Modes from 32 on are 24 dots tall and take three bytes a column; the lower ones take one. A
    // wrong count here would make the renderer read picture data as commands.
    bool tall = m >= 32;
    std::string out = ESC + "*" + byte(m) + u16(columns);
    for (int c = 0; c < columns; ++c) {
        // Every eighth column is solid, the others have one dot per byte, a step lower each time:
        // column 3 gives 10 hex. In tall modes the same byte is repeated three times down the
        // column.
        for (int k = 0; k < (tall ? 3 : 1); ++k) out += byte(c % 8 == 0 ? 0xFF : 0x80 >> (c % 8));
    }
    return out;
}

// A view, not a copy: the string must live until Render has returned.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One stream and the limits it is drawn under. The name is both the picture's file name and the
// suffix of the test's name, so it must be unique and hold only letters, digits and underscores.
struct GoldenCase {
    const char* name;
    std::string stream;
    int width = kWidth80mm;
    int maxRows = kMaxRows;
    std::string stopped;  // expected end marker text, empty when the stream is followed
};

// Read in binary mode, since a ticket holds control bytes and NULs. A file that cannot be opened
// gives an empty string here, not an error.
std::string outsideTicket(const char* name) {
    std::ifstream f(std::string(QVX_SOURCE_DIR) + "/tests/preview/outside/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The table behind the Golden tests. A new entry needs a picture of the same name, which a run
// with QVX_UPDATE_GOLDENS set writes. Changing a stream here calls for its picture to be redrawn
// too.
std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> cases;
    // GS ! holds the width in its high half and the height in its low half, so 11, 10 and 01 hex
    // double both, only the width and only the height. ESC ! then reaches double size through its
    // own bits, by another path.
    cases.push_back({"text_sizes",
                     ESC + "@" + "Normal 12x24" + LF + GS + "!" + byte(0x11) + "Doble" + LF + GS + "!" + byte(0x10) +
                         "Ancho" + LF + GS + "!" + byte(0x01) + "Alto" + LF + GS + "!" + byte(0x00) + ESC + "M" +
                         byte(1) + "Fuente B: 9x17, 64 columnas" + LF + ESC + "M" + byte(0) + ESC + "!" + byte(0x30) +
                         "ESC ! 30" + LF});
    // Each style is switched on and off by its own command, then ESC ! sets emphasis and underline
    // together with the single byte 88 hex.
    cases.push_back({"text_styles",
                     ESC + "@" + ESC + "E" + byte(1) + "Enfatizado" + ESC + "E" + byte(0) + " normal" + LF + ESC + "-" +
                         byte(1) + "Subrayado 1" + ESC + "-" + byte(2) + " y 2" + ESC + "-" + byte(0) + LF + GS + "B" +
                         byte(1) + " Inverso " + GS + "B" + byte(0) + LF + ESC + "!" + byte(0x88) +
                         "ESC ! enfatizado+subrayado" + LF});
    // Each ESC a comes at the start of a line. The last line combines centring with double size,
    // so its width must be measured in enlarged characters.
    cases.push_back({"alignment",
                     ESC + "@" + ESC + "a" + byte(0) + "Izquierda" + LF + ESC + "a" + byte(1) + "Centro" + LF + ESC + "a" +
                         byte(2) + "Derecha" + LF + ESC + "a" + byte(1) + GS + "!" + byte(0x11) + "TOTAL" + LF});
    // Some literals are split in two because a hex escape takes in every hex digit after it: the
    // "d" or "c" that follows would otherwise become part of the byte. The third line has a
    // character without a glyph and a byte that is not UTF-8.
    cases.push_back({"utf8_text",
                     ESC + "@" + "A\xc3\xb1o, cami\xc3\xb3n, \xc3\x9f\xc3\xa6\xc3\xb8 \xc5\x81\xc3\xb3" "d\xc5\xba" + LF +
                         "Total: 12,50 \xe2\x82\xac \xe2\x80\x94 \xe2\x80\x9c" "cita\xe2\x80\x9d" + LF +
                         "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x80\xe2\x94\xac\xe2\x94\x80\xe2\x94\x80\xe2\x94\x90 "
                         "sin glifo: \xe6\x97\xa5 mal: \xff" + LF +
                         "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80\xe2\x94\xb4\xe2\x94\x80\xe2\x94\x80\xe2\x94\x98" + LF});
    // Three pictures: one whose width is no multiple of eight, one centred, and one in mode 3,
    // which doubles the dots both ways, so 20 by 10 becomes 40 by 20.
    cases.push_back({"raster_image",
                     ESC + "@" + "Imagen:" + LF +
                         raster(100, 40, [](int x, int y) { return ((x / 10) + (y / 10)) % 2 == 0; }) + LF + ESC + "a" +
                         byte(1) + raster(64, 16, [](int x, int y) { return x == y * 4 || y == 0 || y == 15; }) + LF +
                         raster(20, 10, [](int, int) { return true; }, 3) + LF});
    cases.push_back({"cut", ESC + "@" + "Antes del corte" + LF + GS + "VA" + byte(0) + "Despues (parcial abajo)" + LF +
                                GS + "VB" + byte(20) + "Fin" + LF});
    // ESC J and ESC d follow text that has no line feed, so they must first print the waiting line
    // and then feed. ESC 2 takes back the spacing of 60 that ESC 3 set.
    cases.push_back({"feeds",
                     ESC + "@" + "a\tb\tc" + LF + ESC + "3" + byte(60) + "espaciado 60" + LF + "otra" + LF + ESC + "2" +
                         "ESC J 50" + ESC + "J" + byte(50) + "ESC d 2" + ESC + "d" + byte(2) + "fin" + LF});
    // The marker gives the offset of the command's first byte: ESC @ takes bytes 0 and 1, "Antes"
    // 2 to 6 and the line feed 7, so the unknown command is at 8. The text after it must not
    // appear.
    cases.push_back({"unknown_command", ESC + "@" + "Antes" + LF + ESC + "\x7f" + "nunca", kWidth80mm, kMaxRows,
                     "comando desconocido 1B 7F (byte 8)"});
    // The header promises 10 bytes by 10 rows, 100 bytes in all, but only five follow. The offset
    // is that of the command, not of the place where the data ran out.
    cases.push_back({"truncated_command", ESC + "@" + "Antes" + LF + GS + "v0" + byte(0) + u16(10) + u16(10) + "corto",
                     kWidth80mm, kMaxRows, "comando incompleto 1D 76 (byte 8)"});
    // A cap of 200 rows, which a feed of 255 lines passes in one command, so the limit must hold
    // within a command and not just between two.
    cases.push_back({"height_cap", ESC + "@" + "Muchas lineas" + LF + ESC + "d" + byte(255), kWidth80mm, 200,
                     "altura maxima alcanzada (200 filas)"});
    // The last text is longer than the 32 columns it names, so it must wrap at the narrower
    // paper's edge.
    cases.push_back({"paper_58mm",
                     ESC + "@" + ESC + "a" + byte(1) + GS + "!" + byte(0x11) + "58 mm" + LF + GS + "!" + byte(0) +
                         ESC + "a" + byte(0) + "32 columnas de fuente A, y una linea larga que se parte" + LF,
                     kWidth58mm});
    // All four pictures stand on one line, since the only line feed comes after the last. They mix
    // 8-dot and 24-dot modes in two densities, 40 columns each.
    cases.push_back({"bit_image",
                     ESC + "@" + ESC + "3" + byte(24) + bitImage(0, 40) + bitImage(1, 40) + bitImage(32, 40) +
                         bitImage(33, 40) + LF + "Texto tras ESC *" + LF});
    // Margin and area are set back to 0 before the tab line. ESC D's list ends at its NUL and has
    // two stops, while the text has three tabs, so the last tab finds no stop left.
    cases.push_back({"positions",
                     ESC + "@" + "col 0" + ESC + "$" + u16(300) + "x=300" + LF + GS + "L" + u16(48) + "margen 48" + LF +
                         GS + "W" + u16(240) + "area de 240 puntos que se parte" + LF + GS + "L" + u16(0) + GS + "W" +
                         u16(0) + ESC + "D" + byte(4) + byte(20) + byte(0) + "a\tb\tc\td" + LF + ESC + "\\" +
                         u16(100) + "ESC \\ +100" + LF});
    // GS k 73 gives its data's length, ten with the "{B" that selects the set; GS k 4 ends at a
    // NUL instead. The length in GS ( k counts what follows it, so the QR data is its 20
    // characters plus the three of "1P0".
    cases.push_back({"symbols",
                     ESC + "@" + ESC + "a" + byte(1) + GS + "h" + byte(80) + GS + "w" + byte(2) + GS + "k" + byte(73) +
                         byte(10) + "{B12345678" + "Codigo" + LF + GS + "k" + byte(4) + "ABC-123" + byte(0) + GS + "(k" +
                         u16(3) + "1C" + byte(6) + GS + "(k" + u16(3 + 20) + "1P0" + "https://example.com/" + GS + "(k" +
                         u16(3) + "1Q0" + "QR arriba" + LF});
    // After ESC t the bytes 80 and 81 are read as single characters of that page. ESC @ must bring
    // back UTF-8, or the two bytes of the last letter would print as two glyphs.
    cases.push_back({"drawer_and_code_page",
                     ESC + "@" + "Venta" + LF + ESC + "p" + byte(0) + byte(25) + byte(250) + ESC + "t" + byte(0) +
                         "PC437: \x80\x81 A" + LF + ESC + "@" + "UTF-8: \xc3\xa1" + LF});
    cases.push_back({"qr_code",
                     ESC + "@" + ESC + "a" + byte(1) + GS + "(k" + u16(3) + "1C" + byte(5) + GS + "(k" + u16(3) + "1E" +
                         byte(49) + GS + "(k" + u16(3 + 31) + "1P0" + "https://example.com/ticket/0042" + GS + "(k" +
                         u16(3) + "1Q0" + "Escanee el ticket" + LF});
    // Set B for the letters, then set C packs the digits in pairs.
    cases.push_back({"barcode_code128",
                     ESC + "@" + GS + "H" + byte(2) + GS + "h" + byte(60) + GS + "w" + byte(2) + GS + "k" + byte(73) +
                         byte(10) + "{BAB-{C" + byte(12) + byte(34) + byte(56) + ESC + "a" + byte(2) + GS + "H" +
                         byte(3) + GS + "k" + byte(73) + byte(5) + "{Bx{y" + "Fin" + LF});
    // Twelve digits gain their check digit; the NUL-ended form of function A.
    cases.push_back({"barcode_ean13",
                     ESC + "@" + ESC + "a" + byte(1) + GS + "H" + byte(2) + GS + "h" + byte(80) + GS + "w" + byte(3) +
                         GS + "k" + byte(67) + byte(12) + "590123412345" + GS + "k" + byte(2) + "4006381333931" +
                         byte(0) + "Fin" + LF});
    // Cyrillic of cp866 and the Greek and maths of cp437, a page the preview does not know
    // (boxes with its number), ESC R's national characters and ESC 4's italic.
    cases.push_back({"code_pages",
                     ESC + "@" + ESC + "t" + byte(17) + "cp866: \x8f\xe0\xa8\xa2\xa5\xe2 \x8c\xa8\xe0 \x9e\x9f" + LF +
                         ESC + "t" + byte(0) + "cp437: \xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef" +
                         "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe" + LF + ESC + "M" + byte(1) +
                         "font B: \xe0\xe2\xe3\xe4\xf7\xfb\xec\xf2\xf3" + ESC + "t" + byte(17) + " \x8f\xe0\xa8\xa2\xa5\xe2" +
                         ESC + "M" + byte(0) + LF + ESC + "t" + byte(13) + "ESC t 13: 2,50 \xd5 \x80" + ESC + "M" + byte(1) +
                         " \xd5" + ESC + "M" + byte(0) + LF + ESC + "t" + byte(0) + ESC + "R" + byte(2) + "ESC R 2: [\\]{|}~@" + LF +
                         ESC + "R" + byte(7) + "ESC R 7: #[\\]{|" + ESC + "R" + byte(0) + " #[\\]" + LF + ESC + "4" + byte(1) +
                         "Cursiva ESC 4" + ESC + "!" + byte(0x30) + " XL" + ESC + "!" + byte(0) + ESC + "4" + byte(0) + " recta" + LF});
    // GS ( L and GS 8 L: a graphic in the print buffer, printed; one stored under a key and
    // printed at twice its size; a key the stream never stored and FS p: the printer's own.
    cases.push_back({"graphics", [] {
                         // The packing of raster without its header, because the graphics commands
                         // carry their own sizes. Rows are padded to whole bytes, so 80 by 40 dots
                         // give 400 bytes.
                         auto rows = [](int w, int h, auto ink) {
                             std::string d;
                             for (int y = 0; y < h; ++y)
                                 for (int j = 0; j < (w + 7) / 8; ++j) {
                                     int b = 0;
                                     for (int k = 0; k < 8; ++k)
                                         if (8 * j + k < w && ink(8 * j + k, y)) b |= 0x80 >> k;
                                     d += byte(b);
                                 }
                             return d;
                         };
                         // The solid first and last rows make a lost or shifted row visible.
                         std::string diag = rows(80, 40, [](int x, int y) { return (x + y) % 10 < 3 || y == 0 || y == 39; });
                         // Ten bytes of parameters come before the dots, so the length sent is
                         // 410. It is taken from size() below, which keeps it right if the picture
                         // changes.
                         std::string store = "0p0" + byte(1) + byte(1) + "1" + u16(80) + u16(40) + diag;
                         std::string ring = rows(32, 16, [](int x, int y) { return (x / 4 + y / 4) % 2 == 0; });
                         // "A1" is the key, which the later "0EA1" must repeat to find this
                         // graphic; "0EZZ" names one that was not stored.
                         std::string keyed = "0C0A1" + byte(1) + u16(32) + u16(16) + "1" + ring;
                         // GS ( L has a length of two bytes and GS 8 L one of four, hence the
                         // extra u16(0) as its high half.
                         return ESC + "@" + "GS ( L 112 + 50:" + LF + GS + "(L" + u16(static_cast<int>(store.size())) + store +
                                GS + "(L" + u16(2) + "02" + ESC + "a" + byte(1) + GS + "8L" + u16(static_cast<int>(store.size())) +
                                u16(0) + store + GS + "8L" + u16(2) + u16(0) + "02" + ESC + "a" + byte(0) + "GS ( L 67 + 69, x2:" +
                                LF + GS + "(L" + u16(static_cast<int>(keyed.size())) + keyed + GS + "(L" + u16(6) + "0EA1" +
                                byte(2) + byte(2) + "Sin guardar:" + LF + GS + "(L" + u16(6) + "0EZZ" + byte(1) + byte(1) +
                                "FS p 1:" + LF + "\x1c" + "p" + byte(1) + byte(0) + "Fin" + LF;
                     }()});
    // What the printer leaves out: codes after text on the same line (GS k prints its data
    // as text), a picture mid-line, codes wider than the paper.
    cases.push_back({"not_printed",
                     ESC + "@" + "Total " + GS + "k" + byte(4) + "ABC-1" + byte(0) + " fin" + LF + "Imagen " +
                         raster(16, 16, [](int, int) { return true; }) + "y QR " + GS + "(k" + u16(3 + 4) + "1P0" + "hola" +
                         GS + "(k" + u16(3) + "1Q0" + "fin" + LF + GS + "w" + byte(3) + GS + "k" + byte(73) + byte(62) + "{B" +
                         std::string(60, 'a') + GS + "(k" + u16(3) + "1C" + byte(16) + GS + "(k" + u16(3 + 200) + "1P0" +
                         std::string(200, 'q') + GS + "(k" + u16(3) + "1Q0" + "Tras los codigos" + LF});
    // UPC-E as the compiler sends it (the UPC-A number), the short form, and GS f's font B.
    cases.push_back({"barcode_upce",
                     ESC + "@" + ESC + "a" + byte(1) + GS + "H" + byte(2) + GS + "h" + byte(60) + GS + "w" + byte(2) + GS +
                         "k" + byte(66) + byte(12) + "012345000065" + GS + "f" + byte(1) + GS + "k" + byte(1) + "0654323" +
                         byte(0) + GS + "f" + byte(0) + GS + "k" + byte(73) + byte(12) + "{BDEV-000123" + "Fin" + LF});
    // A ticket as an outside encoder writes it (scripts/gen_outside_stream.mjs).
    cases.push_back({"outside_encoder", outsideTicket("receipt-printer-encoder.bin")});
    // Two drawer pulses with different pins and times between two lines. Their five bytes must be
    // consumed whole, or the rest would show up as text before "Despues".
    cases.push_back({"drawer_kick", ESC + "@" + "Antes" + LF + ESC + "p" + byte(0) + byte(25) + byte(250) +
                                        ESC + "p" + byte(1) + byte(50) + byte(50) + "Despues" + LF});
    return cases;
}

// Points into the source tree and not the build directory, so redrawn pictures replace the ones
// kept with the tests.
std::filesystem::path goldenPath(const std::string& name) {
    return std::filesystem::path(QVX_SOURCE_DIR) / "tests/preview/golden" / (name + ".png");
}

// A PNG as one byte per dot (1 dark), through libpng's simplified reader.
bool readPNG(const std::filesystem::path& p, int& w, int& h, std::vector<std::uint8_t>& dots) {
    png_image img{};
    // libpng refuses a png_image whose version is not set before the first call.
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, p.string().c_str())) return false;
    // Set between the two calls: it makes libpng convert to one grey byte per dot whatever the
    // file holds. PNG_IMAGE_SIZE depends on it, so the buffer must be sized after this line.
    img.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> grey(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, grey.data(), 0, nullptr)) return false;
    w = static_cast<int>(img.width);
    h = static_cast<int>(img.height);
    dots.resize(grey.size());
    // Splits at the middle grey: 0 to 127 count as dark, 128 to 255 as paper. The outputs are set
    // only once the whole picture has been read.
    for (std::size_t i = 0; i < grey.size(); ++i) dots[i] = grey[i] < 128;
    return true;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// Renders the stream, checks the marker and the limits, then compares with the kept picture dot by
// dot. The dots are compared and not the PNG bytes, so another compression of the same picture
// still passes.
TEST_P(Golden, MatchesThePictureDotForDot) {
    const GoldenCase& c = GetParam();
    Page page = Render(bytes(c.stream), {c.width, c.maxRows});
    EXPECT_EQ(page.stopped, c.stopped);
    EXPECT_EQ(page.width, c.width);
    EXPECT_LE(page.height, c.maxRows);
    auto png = EncodePNG(page);
    ASSERT_TRUE(png) << png.error().message();

    const auto path = goldenPath(c.name);
    // Redrawing comes after the checks on marker and size, so those still report a bad render. The
    // test is skipped and not passed, since nothing was compared.
    if (std::getenv("QVX_UPDATE_GOLDENS") != nullptr) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
        GTEST_SKIP() << "wrote " << path;
    }
    int w = 0, h = 0;
    std::vector<std::uint8_t> want;
    ASSERT_TRUE(readPNG(path, w, h, want)) << "cannot read " << path;
    // Sizes must agree before the loop, which splits one index into x and y by this width and asks
    // the page for those dots.
    ASSERT_EQ(page.width, w);
    ASSERT_EQ(page.height, h);
    // Counts all differing dots but keeps the place of the first only. With a width of 576, index
    // 1000 is x=424, y=1.
    std::size_t differing = 0, first = want.size();
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (page.At(static_cast<int>(i % w), static_cast<int>(i / w)) != (want[i] != 0)) {
            if (differing++ == 0) first = i;
        }
    }
    EXPECT_EQ(differing, 0u) << "first at x=" << first % w << " y=" << first / w;
}

INSTANTIATE_TEST_SUITE_P(Preview, Golden, ::testing::ValuesIn(goldenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The PNG we write decodes to the page it was made from, at both widths and odd sizes.
TEST(EncodePNG, RoundTripsThroughADecoder) {
    // Width 13 leaves three unused bits in each row's last byte. The mask below shifts FF00 right
    // by 5 to 07F8 and keeps its low byte F8, the five dots that belong to the picture.
    for (int width : {kWidth80mm, kWidth58mm, 13}) {
        Page page;
        page.width = width;
        page.height = 37;
        page.bits.resize(static_cast<std::size_t>(page.Stride()) * 37);
        // A fixed seed, so that a failure repeats with the same dots.
        std::mt19937 rng(7);
        for (auto& b : page.bits) b = static_cast<std::uint8_t>(rng());
        // Bits past the width are not part of the picture.
        if (width % 8 != 0)
            for (int y = 0; y < 37; ++y) page.bits[static_cast<std::size_t>(y + 1) * page.Stride() - 1] &= static_cast<std::uint8_t>(0xFF00u >> (width % 8));
        auto png = EncodePNG(page);
        ASSERT_TRUE(png);
        testing::TempDir dir;  // from the shared test support
        auto p = dir.path() / "x.png";
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
        int w = 0, h = 0;
        std::vector<std::uint8_t> dots;
        ASSERT_TRUE(readPNG(p, w, h, dots));
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, 37);
        for (int y = 0; y < 37; ++y)
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(dots[static_cast<std::size_t>(y) * width + x] != 0, page.At(x, y)) << x << "," << y;
    }
}

TEST(EncodePNG, RefusesAnInconsistentPage) {
    Page page;
    page.width = 10;
    page.height = 2;
    // Five bytes cannot be two rows of equal length, whatever the row's size, so the page
    // contradicts itself and must be refused.
    page.bits.resize(5);
    EXPECT_FALSE(EncodePNG(page));
}

// Streams that ask for more than a picture may hold end with the marker, inside the bounds.
TEST(Bounds, HostileStreamsStopWithTheMarker) {
    struct Case {
        const char* what;
        std::string stream;
        std::string stopped;
    };
    // The largest character size, drawn 20000 times at position 0 of the same line. The page does
    // not grow, so the height limit cannot stop it; the limit on drawing work must.
    std::string overprint = GS + "!" + byte(0x77);
    for (int i = 0; i < 20000; ++i) overprint += ESC + "$" + u16(0) + "W";
    // All 72 x 65535 bytes are really there, about 4.7 million, so the stream is not cut short and
    // must end at the height limit instead.
    std::string tall = GS + "v0" + byte(3) + u16(72) + u16(65535) + std::string(72u * 65535u, '\xff');
    // A symbol too wide for the paper, printed again and again for eight bytes each time.
    std::string qrs = GS + "(k" + u16(3) + "1C" + byte(16) + GS + "(k" + u16(3 + 2000) + "1P0" + std::string(2000, 'q');
    for (int i = 0; i < 2000; ++i) qrs += GS + "(k" + u16(3) + "1Q0";
    std::string feeds;
    // 400 feeds of 255 lines ask for 102000 lines, far more than 20000 rows.
    for (int i = 0; i < 400; ++i) feeds += ESC + "d" + byte(255);
    // The offsets count from 0: the lone escape follows one character and so is at byte 1. The bar
    // code lacks the NUL that ends its form, which makes it incomplete, not unknown.
    const Case cases[] = {
        {"one character drawn over itself", overprint, "limite de dibujo alcanzado"},
        {"a picture taller than the limit", tall, "altura maxima alcanzada (20000 filas)"},
        {"feeds past the limit", feeds, "altura maxima alcanzada (20000 filas)"},
        {"a wide QR code printed over and over", qrs, "altura maxima alcanzada (20000 filas)"},
        {"an image mode that does not exist", GS + "v0" + byte(9) + u16(1) + u16(1) + "x", "comando desconocido 1D 76 30 09 (byte 0)"},
        {"a bar code without its end", GS + "k" + byte(4) + "ABC", "comando incompleto 1D 6B (byte 0)"},
        {"a lone escape", "x" + ESC, "comando incompleto 1B (byte 1)"},
    };
    for (const auto& c : cases) {
        Page page = Render(bytes(c.stream));
        EXPECT_EQ(page.stopped, c.stopped) << c.what;
        EXPECT_LE(page.height, kMaxRows) << c.what;
        // The dots must cover exactly the rows reported even after an early stop, since At and
        // EncodePNG rely on the two agreeing.
        EXPECT_EQ(page.bits.size(), static_cast<std::size_t>(page.Stride()) * page.height) << c.what;
    }
}

// Whatever the bytes, the renderer returns a consistent page inside its bounds.
TEST(Bounds, RandomStreamsGiveAConsistentPage) {
    std::mt19937 rng(12);
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 1999, so an empty stream may occur as well.
        std::string s(rng() % 2000, '\0');
        // Mostly command bytes and small parameters, so that commands are actually reached.
        for (auto& ch : s) {
            // One draw decides everything. A multiple of four picks one of six control bytes, so 8
            // gives index 2, the FS byte. Otherwise the value stays below 80, or below 256 when
            // the draw is a multiple of three.
            unsigned r = rng();
            ch = static_cast<char>(r % 4 == 0 ? "\x1b\x1d\x1c\x10\n\t"[r / 4 % 6] : r / 8 % (r % 3 == 0 ? 256 : 80));
        }
        for (int width : {kWidth80mm, kWidth58mm}) {
            // A limit of 2000 rows, lower than the default, so that feeds and pictures in short
            // streams can reach it.
            Page page = Render(bytes(s), {width, 2000});
            ASSERT_EQ(page.width, width);
            ASSERT_GE(page.height, 1);
            ASSERT_LE(page.height, 2000);
            ASSERT_EQ(page.bits.size(), static_cast<std::size_t>(page.Stride()) * page.height);
        }
    }
}

// A ticket written in a code page prints the same glyphs as the same ticket in UTF-8.
TEST(Render, TranscodedTextLooksLikeItsUtf8Twin) {
    // The texts use only characters that the encodings tried below can hold; the check for
    // warnings fails if one cannot be written.
    const std::string lines[] = {"\xc2\xa1Hola! \xc2\xbfQu\xc3\xa9 tal? A\xc3\xb1o, cami\xc3\xb3n, ping\xc3\xbcino\n",
                                 "Total: 12,50 \xe2\x82\xac  \xc3\x91" "and\xc3\xba \xc2\xba\xc2\xaa\n",
                                 "\xc3\x81\xc3\x89\xc3\x8d\xc3\x93\xc3\x9a \xc3\xa1\xc3\xa9\xc3\xad\xc3\xb3\xc3\xba\n"};
    std::string utf8 = ESC + "@";
    for (const auto& l : lines) utf8 += l;
    const Page want = Render(bytes(utf8));
    ASSERT_TRUE(want.stopped.empty());
    for (auto enc : {escpos::TextEncoding::Cp858, escpos::TextEncoding::Cp1252, escpos::TextEncoding::Auto}) {
        // Starts with the same reset as the UTF-8 twin. One transcoder writes all the lines into
        // one buffer, as for a whole ticket.
        std::vector<std::uint8_t> out = {0x1b, '@'};
        std::vector<std::string> warnings;
        escpos::TextTranscoder tx(enc);
        for (const auto& l : lines) tx.Write(l, out, warnings);
        ASSERT_TRUE(warnings.empty()) << escpos::TextEncodingName(enc);
        // Were the bytes the same as the UTF-8 ones, equal pictures would prove nothing.
        ASSERT_NE(std::string(out.begin(), out.end()), utf8);
        const Page got = Render(out);
        EXPECT_EQ(got.height, want.height) << escpos::TextEncodingName(enc);
        EXPECT_TRUE(got.bits == want.bits) << escpos::TextEncodingName(enc);
        EXPECT_TRUE(got.stopped.empty());
    }
}

// Every character an offered code page prints has its own glyph in both faces, so a ticket in
// any of them never previews as boxes.
TEST(Font, EveryCharacterOfEveryPageHasAGlyph) {
    for (const auto& page : escpos::CodePages()) {
        for (int b = 0x20; b <= 0xFF; ++b) {
            // 7F is a control character and has no glyph. Bytes the page leaves undefined give no
            // character and are passed over below.
            if (b == 0x7F) continue;
            auto cp = escpos::DecodeCodePageByte(page.escposNumber, static_cast<std::uint8_t>(b));
            if (!cp) continue;
            EXPECT_NE(detail::FindGlyph(detail::FontA(), *cp), nullptr)
                << page.name << " byte " << b << " U+" << std::hex << static_cast<unsigned>(*cp) << " font A";
            EXPECT_NE(detail::FindGlyph(detail::FontB(), *cp), nullptr)
                << page.name << " byte " << b << " U+" << std::hex << static_cast<unsigned>(*cp) << " font B";
        }
    }
}

// A barcode the compiler sends as an image looks as the printer's own: the same bars and the
// same line of text under and over them, whatever the text modes around.
TEST(Render, BarcodeImageMatchesThePrintersOwn) {
    // Builds the same ticket twice, with only the last argument changed: false leaves the bars to
    // the printer, true sends them as an image. Centring and inverse come before the code, so the
    // image must treat both as the printer does.
    auto compile = [](bool image) {
        escpos::Operacion code{"ImprimirCodigoBarras", {}};
        for (const char* a : {"EAN13", "590123412345", "50", "2", "ambos"}) code.argumentos.emplace_back(std::string(a));
        code.argumentos.emplace_back(image);
        escpos::Operacion inverse{"EstablecerInvertido", {json::Value(true)}};
        escpos::Operacion centre{"EstablecerAlineacion", {json::Value(std::string("centro"))}};
        auto built = escpos::Build({centre, inverse, code});
        EXPECT_TRUE(built) << built.error().message();
        return built ? Render(built->bytes) : Page{};
    };
    const Page native = compile(false), image = compile(true);
    ASSERT_TRUE(native.stopped.empty() && image.stopped.empty());
    // The 50 rows of bars and two further bands of 28, 106 in all, so text lines missing above or
    // below are noticed.
    ASSERT_GE(native.height, 50 + 2 * 28);
    ASSERT_GE(image.height, native.height);
    int ink = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // The image may be taller than the native code, but its extra rows must be blank.
            // Testing `y` first keeps At inside the shorter page.
            const bool want = y < native.height && native.At(x, y);
            ASSERT_EQ(image.At(x, y), want) << x << "," << y;
            ink += want;
        }
    // Two blank pages would match dot for dot; this makes sure bars were drawn.
    EXPECT_GT(ink, 1000);
}

// A graphic stored under a key outlives ESC @, as it does in the printer's memory; the print
// buffer's graphic does not.
TEST(Render, StoredGraphicsAndResets) {
    // Key K1 with a picture of 8 by 2 dots, one byte a row. Eleven bytes of parameters and two of
    // dots make the 13 that `store` sends as the length.
    const std::string keyed = "0C0K1" + byte(1) + u16(8) + u16(2) + "1" + "\xff\x81";
    const std::string store = GS + "(L" + u16(static_cast<int>(keyed.size())) + keyed;
    const std::string print = GS + "(L" + u16(6) + "0EK1" + byte(1) + byte(1);
    const std::string buffered = GS + "(L" + u16(14) + "0p0" + byte(1) + byte(1) + "1" + u16(8) + u16(2) + "\xff\x81";
    const std::string printBuffer = GS + "(L" + u16(2) + "02";
    // `same` says whether the two streams must give equal pages. The cases that must differ show
    // that the comparison can tell a graphic from its absence.
    struct Case {
        const char* what;
        std::string a, b;
        bool same;
    } cases[] = {
        {"keyed graphic after a reset", store + print, store + ESC + "@" + print, true},
        {"keyed graphic is not a logo box", store + print, print, false},
        {"buffer graphic after a reset", buffered + printBuffer, buffered + ESC + "@" + printBuffer, false},
        {"the long form is the short form", buffered + printBuffer,
         GS + "8L" + u16(14) + u16(0) + buffered.substr(5) + printBuffer, true},
    };
    for (const auto& c : cases) {
        const Page a = Render(bytes(c.a)), b = Render(bytes(c.b));
        // Both streams must be followed to their end first, or two pages that stopped early could
        // pass as equal.
        EXPECT_TRUE(a.stopped.empty() && b.stopped.empty()) << c.what;
        EXPECT_EQ(a.height == b.height && a.bits == b.bits, c.same) << c.what;
    }
}

// A CODE128's text line shows its characters only: no set selections, function codes or
// shifts, set C pairs as their two digits.
TEST(Render, Code128TextLeavesOutItsCodes) {
    // The ink of the rows below 40 rows of bars, cropped to its bounding box.
    auto textLine = [](const std::string& data) {
        const std::string s = GS + "H" + byte(2) + GS + "h" + byte(40) + GS + "w" + byte(2) + GS + "k" + byte(73) +
                              byte(static_cast<int>(data.size())) + data;
        const Page p = Render(bytes(s));
        // An inverted box, so the first inked dot sets all four sides. If there is no ink it stays
        // inverted, the loops below add nothing and the width returned is negative.
        int x0 = p.width, x1 = -1, y0 = p.height, y1 = -1;
        for (int y = 41; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                if (p.At(x, y)) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        std::vector<bool> ink;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) ink.push_back(p.At(x, y));
        // The width goes with the dots because the flat list alone does not tell where its rows
        // end. Cropping makes the result independent of where the text stands.
        return std::pair{x1 - x0, ink};
    };
    const auto want = textLine("{BAB12");
    // Guards against an empty line, which would equal any other empty line.
    ASSERT_GT(want.first, 30);
    // The same text by another way: set A, a function code, "AB", then set C, whose one byte 0C
    // hex is 12 and must show as "12".
    EXPECT_EQ(textLine("{A{1AB{C\x0c"), want);
    // The shift takes only "b" from the other set, and "{B" then changes sets for good; neither
    // may leave a mark in the text "Ab2".
    EXPECT_EQ(textLine("{AA{Sb{B2"), textLine("{BAb2"));
}

TEST(Render, EmptyStreamIsOneBlankRow) {
    Page page = Render({});
    // One row and not none, since a PNG cannot have a height of zero.
    EXPECT_EQ(page.height, 1);
    EXPECT_EQ(page.width, kWidth80mm);
    EXPECT_TRUE(page.stopped.empty());
}

}  // namespace
}  // namespace qvx::preview
