// A ticket made by a front-end's own ESC/POS encoder (outside_ticket/gen.mjs), sent as raw
// bytes: it must come out of the compiler byte for byte, and its preview must scan.
#include <gtest/gtest.h>
#include <zbar.h>

#include <vector>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/base64.h"
#include "escpos/escpos.h"
#include "preview/preview.h"

namespace qvx::escpos {
namespace {

using namespace ::zbar;

// A file that cannot be opened gives an empty string, which the test refuses before decoding.
// Trailing line ends are dropped so that the text can go into the operation as it is.
std::string readTicket() {
    std::ifstream in(std::string(QVX_SOURCE_DIR) + "/tests/escpos/outside_ticket/ticket.b64");
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Every symbol zbar reads in the page, surrounded by a quiet zone.
std::vector<std::string> scan(const preview::Page& page) {
    const int margin = 40, w = page.width + 2 * margin, h = page.height + 2 * margin;
    // One byte per pixel, white at first; a dot at x, y in the page lands at x + 40, y + 40 and
    // turns black.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 255);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            if (page.At(x, y)) px[static_cast<std::size_t>((y + margin) * w + x + margin)] = 0;
    std::unique_ptr<zbar_image_scanner_t, void (*)(zbar_image_scanner_t*)> scanner(
        zbar_image_scanner_create(), zbar_image_scanner_destroy);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 1);
    std::unique_ptr<zbar_image_t, void (*)(zbar_image_t*)> image(zbar_image_create(),
                                                                             zbar_image_destroy);
    // Y800 is 8-bit greyscale, which is the layout of px and the format the scanner works on.
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), static_cast<unsigned>(w), static_cast<unsigned>(h));
    // With no cleanup handler the image just borrows the pixels. px is declared before image and
    // so is destroyed after it.
    zbar_image_set_data(image.get(), px.data(), px.size(), nullptr);
    zbar_scan_image(scanner.get(), image.get());
    std::vector<std::string> found;
    // The symbols belong to the image, so their data is copied into strings, by length, before the
    // image goes.
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image.get()); s != nullptr;
         s = zbar_symbol_next(s))
        found.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    return found;
}

TEST(OutsideTicket, PassesUnchangedAndPreviewsWithAReadableQR) {
    const std::string text = readTicket();
    ASSERT_FALSE(text.empty());
    // Decoded here without the compiler, so that both builds below have an independent copy to
    // match byte for byte.
    auto want = base64::Decode(text);
    ASSERT_TRUE(want) << want.error().message();

    Operacion raw{"EnviarBytesEnBase64", {json::Value{text}}};
    // The agent's own settings apply to its own operations only.
    for (BuildOptions opts : {BuildOptions{}, BuildOptions{.Encoding = TextEncoding::Cp858, .StripControls = true}}) {
        auto c = Build({raw}, opts);
        ASSERT_TRUE(c) << c.error().message();
        EXPECT_EQ(c->bytes, *want);
        EXPECT_TRUE(c->warnings.empty());
    }

    preview::Page page = preview::Render(*want);
    EXPECT_EQ(page.stopped, "");
    // Comparing the whole list also fails on a second symbol, not just on a missing or misread
    // one.
    EXPECT_EQ(scan(page), (std::vector<std::string>{"https://quorvex.example/t/1234"}));
}

}  // namespace
}  // namespace qvx::escpos
