/*
 * Builds ESC/POS byte streams, renders them with the preview and reads the resulting pixels back
 * with ZBar, so an expectation rests on what a scanner sees and not on the renderer's own account.
 * Most tests follow one path: a stream goes through Render to a Page, and scan turns that Page
 * into a Decoded to compare with the expected type and text. Two checks look at geometry instead,
 * measuring the dark columns of a bar code or the height of a page. Streams are either assembled
 * in place from small byte helpers or loaded from stored files.
 */
#include <gtest/gtest.h>
#include <zbar.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "preview/preview.h"

// The preview's QR codes and bar codes, read back by an independent decoder: a picture that
// scans as the data the stream carried is one a person can trust.
namespace qvx::preview {
namespace {

using namespace ::zbar;

const std::string ESC = "\x1b", GS = "\x1d";

// Low byte first, the order the length fields need: 49 becomes 0x31 0x00.
std::string u16(int n) { return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF)}; }
std::string byte(int n) { return std::string(1, static_cast<char>(n)); }

// Type and data repeat the first symbol found, for pages with a single code, while all keeps every
// symbol. With nothing found, type stays ZBAR_NONE and data stays empty.
struct Decoded {
    zbar_symbol_type_t type = ZBAR_NONE;
    std::string data;
    // ZBar's own result: 0 means no symbol, a negative value means the scan itself failed, so a
    // check for 0 does not pass on an error.
    int count = 0;
    std::vector<std::pair<zbar_symbol_type_t, std::string>> all;
};

// The page as grey pixels inside a white border as wide as a quiet zone needs.
Decoded scan(const Page& page) {
    const int margin = 40, w = page.width + 2 * margin, h = page.height + 2 * margin;
    // Starts all white, so only dark dots need writing. Dot (0, 0) lands at row 40, column 40.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 255);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            if (page.At(x, y)) px[static_cast<std::size_t>((y + margin) * w + x + margin)] = 0;
    std::unique_ptr<zbar_image_scanner_t, void (*)(zbar_image_scanner_t*)> scanner(zbar_image_scanner_create(),
                                                                                    zbar_image_scanner_destroy);
    // ZBAR_NONE addresses every symbology at once, so a code drawn as the wrong kind is still
    // reported, with its real type.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    std::unique_ptr<zbar_image_t, void (*)(zbar_image_t*)> image(zbar_image_create(), zbar_image_destroy);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), static_cast<unsigned>(w), static_cast<unsigned>(h));
    // ZBar keeps this pointer without copying, and the null handler leaves the memory to px. Keep
    // px declared before image, so that it outlives it.
    zbar_image_set_data(image.get(), px.data(), px.size(), nullptr);
    Decoded d;
    d.count = zbar_scan_image(scanner.get(), image.get());
    if (const zbar_symbol_t* s = zbar_image_first_symbol(image.get())) {
        d.type = zbar_symbol_get_type(s);
        // Copied with an explicit length because the symbol's text belongs to the image, which is
        // gone when scan returns.
        d.data.assign(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image.get()); s; s = zbar_symbol_next(s))
        d.all.emplace_back(zbar_symbol_get_type(s), std::string(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s)));
    return d;
}

TEST(PreviewSymbols, ScanAsTheirData) {
    struct Case {
        const char* what;
        std::string stream;
        zbar_symbol_type_t type;
        std::string data;
    };
    const std::string url = "https://example.com/t/1042?caja=1&importe=8,70";
    // Length fields must match the bytes after them. The QR data field counts "1P0" as well as the
    // 46-character url, giving 49; "{BDEV-{C" plus two bytes gives 10. The forms numbered 1 and 4
    // end in a zero byte instead. For UPC-E, 0 65400 00032 shortens to 0 654323, and check digit 6
    // makes 06543236.
    const Case cases[] = {
        {"QR, size 4, level H, centred",
         ESC + "a" + byte(1) + GS + "(k" + u16(3) + "1C" + byte(4) + GS + "(k" + u16(3) + "1E" + byte(51) + GS + "(k" +
             u16(3 + static_cast<int>(url.size())) + "1P0" + url + GS + "(k" + u16(3) + "1Q0",
         ZBAR_QRCODE, url},
        {"CODE128 with sets B and C", GS + "w" + byte(2) + GS + "k" + byte(73) + byte(10) + "{BDEV-{C" + byte(1) + byte(23),
         ZBAR_CODE128, "DEV-0123"},
        {"EAN13 gains its check digit", GS + "H" + byte(2) + GS + "k" + byte(67) + byte(12) + "590123412345", ZBAR_EAN13,
         "5901234123457"},
        {"CODE39, function A", ESC + "a" + byte(2) + GS + "k" + byte(4) + "ABC-123" + byte(0), ZBAR_CODE39, "ABC-123"},
        {"CODE128 all in set B, as sent", GS + "w" + byte(3) + GS + "k" + byte(73) + byte(12) + "{BDEV-000123", ZBAR_CODE128,
         "DEV-000123"},
        {"CODE128 with a shift out of set A", GS + "w" + byte(2) + GS + "k" + byte(73) + byte(10) + "{AAB{Sc{B1", ZBAR_CODE128,
         "ABc1"},
        {"UPC-E as its UPC-A number", GS + "w" + byte(2) + GS + "k" + byte(66) + byte(12) + "012345000065", ZBAR_UPCE,
         "01234565"},
        {"UPC-E in eleven digits", GS + "w" + byte(2) + GS + "k" + byte(66) + byte(11) + "06540000032", ZBAR_UPCE,
         "06543236"},
        {"UPC-E, function A, short form", GS + "w" + byte(2) + GS + "k" + byte(1) + "0654323" + byte(0), ZBAR_UPCE,
         "06543236"},
    };
    for (const auto& c : cases) {
        std::string stream = ESC + "@" + c.stream;
        Page page = Render({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
        // A stopped render ends the whole test here, leaving later cases unrun; the expectations
        // below only record a failure and go on.
        ASSERT_TRUE(page.stopped.empty()) << c.what << ": " << page.stopped;
        Decoded d = scan(page);
        EXPECT_EQ(d.count, 1) << c.what;
        EXPECT_EQ(d.type, c.type) << c.what;
        EXPECT_EQ(d.data, c.data) << c.what;
    }
}

// The printed width of a CODE128 is the width of the code sets the stream chose.
TEST(PreviewSymbols, Code128IsAsWideAsItsCodeSets) {
    auto width = [](const std::string& stream) {
        Page page = Render({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
        // These starting values make a blank page return minus its width, which can't match an
        // expected size.
        int left = page.width, right = -1;
        for (int y = 0; y < page.height; ++y)
            for (int x = 0; x < page.width; ++x)
                if (page.At(x, y)) left = std::min(left, x), right = std::max(right, x);
        return right - left + 1;
    };
    // Ten set B characters take 11 modules each, as do the start and check symbols, and the stop
    // takes 13: 145 modules of 3 dots make 435.
    EXPECT_EQ(width(GS + "w" + byte(3) + GS + "k" + byte(73) + byte(12) + "{BDEV-000123"), 435);
    // Four characters, the switch to set C and three digit pairs make eight symbols, so 123
    // modules and 369 dots. The explicit length 3 keeps the leading zero byte, which would
    // otherwise end the literal.
    EXPECT_EQ(width(GS + "w" + byte(3) + GS + "k" + byte(73) + byte(11) + "{BDEV-{C" + std::string("\x00\x01\x17", 3)), 369);
}

// On 58 mm paper the same code is wider than the paper: the printer prints nothing, and
// neither does the preview (a small tag says why), where a re-encoded code would have fitted.
TEST(PreviewSymbols, TooWideForThePaperIsNotDrawn) {
    const std::string s = GS + "w" + byte(3) + GS + "k" + byte(73) + byte(12) + "{BDEV-000123";
    Page narrow = Render({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, {kWidth58mm});
    EXPECT_EQ(narrow.stopped, "");
    EXPECT_EQ(scan(narrow).count, 0);
    EXPECT_LT(narrow.height, 40);  // the tag's line, not 162 rows of bars
    // The same bytes on wider paper must scan, which shows that the width alone kept the code off
    // the narrow page.
    Page wide = Render({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, {kWidth80mm});
    EXPECT_EQ(scan(wide).data, "DEV-000123");
}

// A file that can't be opened gives an empty string, so callers check the size before rendering.
std::string readFile(const std::string& name) {
    std::ifstream f(std::string(QVX_SOURCE_DIR) + "/tests/preview/outside/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Tickets from an outside encoder (tests/preview/outside, made by scripts/gen_outside_stream.mjs)
// are followed to the end, and their codes scan.
TEST(PreviewSymbols, OutsideEncoderTicket) {
    const std::string ticket = readFile("receipt-printer-encoder.bin");
    ASSERT_GT(ticket.size(), 500u);
    Page page = Render({reinterpret_cast<const std::uint8_t*>(ticket.data()), ticket.size()});
    EXPECT_EQ(page.stopped, "");
    Decoded d = scan(page);
    std::vector<std::pair<zbar_symbol_type_t, std::string>> want = {
        {ZBAR_CODE128, "DEV-000123"}, {ZBAR_EAN13, "5901234123457"}, {ZBAR_QRCODE, "https://example.com/ticket/0042"}};
    // Sorting both sides removes any dependence on the order in which the scanner reports codes.
    // The comparison is still exact: a missing, extra or repeated code fails it.
    std::sort(d.all.begin(), d.all.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(d.all, want);

    const std::string raster = readFile("receipt-printer-encoder-raster.bin");
    ASSERT_GT(raster.size(), 100u);
    Page image = Render({reinterpret_cast<const std::uint8_t*>(raster.data()), raster.size()});
    EXPECT_EQ(image.stopped, "");
    // Only the height is checked for the raster stream; its picture is not scanned.
    EXPECT_GE(image.height, 48);
}

}  // namespace
}  // namespace qvx::preview
