/*
 * Sends short printer command streams through Render and reads the resulting page back with ZBar,
 * so the test compares decoded text and not pixels. The test table gives each stream with the
 * symbol type and data it must produce; scan turns the rendered Page into a grey image and returns
 * the first symbol found together with the number of symbols. A case needs a page that did not
 * stop early and exactly one symbol of the right type and text.
 */
#include <gtest/gtest.h>
#include <zbar.h>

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

// Low byte first, the order the QR command lengths use: 3 becomes 03 00 and 300 would become 2C
// 01.
std::string u16(int n) { return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF)}; }
std::string byte(int n) { return std::string(1, static_cast<char>(n)); }

struct Decoded {
    zbar_symbol_type_t type = ZBAR_NONE;
    std::string data;
    int count = 0;
};

// The page as grey pixels inside a white border as wide as a quiet zone needs.
Decoded scan(const Page& page) {
    const int margin = 40, w = page.width + 2 * margin, h = page.height + 2 * margin;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 255);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            if (page.At(x, y)) px[static_cast<std::size_t>((y + margin) * w + x + margin)] = 0;
    std::unique_ptr<zbar_image_scanner_t, void (*)(zbar_image_scanner_t*)> scanner(zbar_image_scanner_create(),
                                                                                    zbar_image_scanner_destroy);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    std::unique_ptr<zbar_image_t, void (*)(zbar_image_t*)> image(zbar_image_create(), zbar_image_destroy);
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), static_cast<unsigned>(w), static_cast<unsigned>(h));
    // ZBar reads the pixels in place, and the null handler leaves their release to the vector. The
    // vector is therefore declared before the image, so that it is destroyed after it.
    zbar_image_set_data(image.get(), px.data(), px.size(), nullptr);
    Decoded d;
    // Zero means nothing was found and a negative number means the scan failed, so the test's
    // check for 1 covers both.
    d.count = zbar_scan_image(scanner.get(), image.get());
    if (const zbar_symbol_t* s = zbar_image_first_symbol(image.get())) {
        d.type = zbar_symbol_get_type(s);
        // The symbol belongs to the image, so its text is copied out before the image is
        // destroyed.
        d.data.assign(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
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
    // Lengths must match the bytes that follow. The QR data length counts "1P0" plus the 46 bytes
    // of the URL, 49 in all. The CODE128 length of 10 is "{BDEV-{C" plus two bytes, which set C
    // reads as the digit pairs 01 and 23. For EAN13 the weighted sum is 17 + 3 * 22 = 83, so the
    // check digit is 7. CODE39 in function A has no length and ends at the zero byte.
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
    };
    for (const auto& c : cases) {
        std::string stream = ESC + "@" + c.stream;
        Page page = Render({reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()});
        ASSERT_TRUE(page.stopped.empty()) << c.what << ": " << page.stopped;
        Decoded d = scan(page);
        EXPECT_EQ(d.count, 1) << c.what;
        EXPECT_EQ(d.type, c.type) << c.what;
        EXPECT_EQ(d.data, c.data) << c.what;
    }
}

}  // namespace
}  // namespace qvx::preview
