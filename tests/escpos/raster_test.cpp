#include "escpos/detail/raster.h"

#include <png.h>

#include <gtest/gtest.h>

#include "escpos/image_fixtures.h"

namespace qvx::escpos {
namespace {

using testing::Base64;
using testing::Bytes;

Bytes raster(const std::string& text) {
    auto r = imageToRaster(text);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Bytes{};
}

// An image that unexpectedly converts gives an empty string, which matches none of the messages
// the callers compare with.
std::string failure(const std::string& text) {
    auto r = imageToRaster(text);
    EXPECT_FALSE(r);
    return r ? "" : r.error().message();
}

Bytes greyPng(int w, int h, std::vector<std::uint8_t> px) {
    return testing::EncodePng({w, h, PNG_COLOR_TYPE_GRAY, 8, std::move(px)});
}

// An 8-bit level v corresponds to v * 257 in 16 bits, and the threshold is half of 65535, that is
// 32767.5. So 127 becomes 32639 and is dark, while 128 becomes 32896 and is not.
TEST(Raster, IsDark) {
    struct Case {
        Rgb16 c;
        bool dark;
    } cases[] = {
        {{0, 0, 0}, true},
        {{127 * 257, 127 * 257, 127 * 257}, true},
        {{128 * 257, 128 * 257, 128 * 257}, false},
        {{65535, 65535, 65535}, false},
        {{65535, 0, 0}, true},   // luma 0.299
        {{0, 65535, 0}, false},  // luma 0.587
        {{0, 0, 65535}, true},   // luma 0.114
        {{32767, 32767, 32767}, true},
        {{32768, 32768, 32768}, false},
        // Half-transparent white: alpha 127 prints, 128 does not.
        {{32639, 32639, 32639}, true},
        {{32896, 32896, 32896}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isDark(c.c), c.dark) << c.c.r << "," << c.c.g << "," << c.c.b;

    // Same answer as the formula written out, around the threshold and across the range.
    auto reference = [](Rgb16 c) { return (0.299 * c.r + 0.587 * c.g + 0.114 * c.b) / 65535 < 0.5; };
    std::uint32_t seed = 1;
    auto next = [&] { return seed = seed * 1664525 + 1013904223; };
    for (int i = 0; i < 200000; ++i) {
        std::uint32_t v = next();
        Rgb16 c{static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(next())};
        ASSERT_EQ(isDark(c), reference(c)) << c.r << "," << c.g << "," << c.b;
    }
    // Exactly one half in exact arithmetic: 299 r + 587 g + 114 b = 32767500.
    // Rounding then decides, either way.
    EXPECT_FALSE(isDark({65534, 9718, 65512}));
    // Both colours have the same weighted sum, yet one is dark and the other is not, so a plain
    // integer comparison of that sum could not satisfy both lines.
    EXPECT_TRUE(isDark({65530, 9728, 65471}));
    for (int g = 32700; g <= 32840; ++g)
        for (int d = -64; d <= 64; ++d) {
            Rgb16 grey{static_cast<std::uint16_t>(g), static_cast<std::uint16_t>(g), static_cast<std::uint16_t>(g)};
            // The weights give mixed a luma of g - 0.06 d, so even d = 64 moves it by only 3.84
            // and it stays near the threshold while the channels differ.
            Rgb16 mixed{static_cast<std::uint16_t>(g + d), static_cast<std::uint16_t>(g - d),
                        static_cast<std::uint16_t>(g + 2 * d)};
            ASSERT_EQ(isDark(grey), reference(grey)) << g;
            ASSERT_EQ(isDark(mixed), reference(mixed)) << g << " " << d;
        }
}

TEST(Raster, WorkedExamples) {
    EXPECT_EQ(raster(Base64(testing::SolidPng(1, 1, 0, 0, 0))),
              (Bytes{0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x0A}));

    // Ten dots need two bytes per row: eight set bits give 0xFF, the remaining two give 0xC0.
    Bytes ten = raster(Base64(testing::SolidPng(10, 3, 0, 0, 0)));
    EXPECT_EQ(ten, (Bytes{0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x03, 0x00, 0xFF, 0xC0, 0xFF, 0xC0, 0xFF, 0xC0, 0x0A}));

    Bytes wide = raster(Base64(testing::SolidPng(576, 2, 255, 255, 255)));
    ASSERT_EQ(wide.size(), 8u + 72 * 2 + 1);
    EXPECT_EQ(wide[4], 0x48);
    EXPECT_EQ(wide[5], 0x00);
    EXPECT_EQ(wide[6], 0x02);
    EXPECT_EQ(wide[7], 0x00);
    EXPECT_EQ(failure(Base64(testing::SolidPng(577, 1, 0, 0, 0))), "imagen demasiado ancha (577 > 576 dots)");
    EXPECT_EQ(failure(Base64(testing::SolidPng(600, 1, 0, 0, 0))), "imagen demasiado ancha (600 > 576 dots)");
}

TEST(Raster, PixelsToBits) {
    // Row 0: grey 127, 128, 0, 255; row 1: transparent, red, green, blue (8-bit RGBA).
    Bytes rows = raster(Base64(greyPng(4, 1, {127, 128, 0, 255})));
    EXPECT_EQ(rows[8], 0xA0);
    testing::PngImage rgba{4, 1, PNG_COLOR_TYPE_RGBA, 8,
                          {255, 255, 255, 0, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255}};
    // The transparent white pixel prints, as do red and blue, but green does not: 1101 gives 0xD0.
    EXPECT_EQ(raster(Base64(testing::EncodePng(rgba)))[8], 0xD0);

    // A fully transparent image prints as a solid block whatever its colour.
    Bytes clear = raster(Base64(testing::SolidPng(9, 2, 255, 255, 255, 0)));
    EXPECT_EQ(Bytes(clear.begin() + 8, clear.end() - 1), (Bytes{0xFF, 0x80, 0xFF, 0x80}));

    // Bits run left to right from the high bit, rows top to bottom, unused low bits clear.
    std::vector<std::uint8_t> px(11 * 2, 255);
    px[0] = px[7] = px[8] = px[10] = 0;      // row 0: x = 0, 7, 8, 10
    px[11 + 3] = px[11 + 9] = 0;             // row 1: x = 3, 9
    Bytes pattern = raster(Base64(greyPng(11, 2, px)));
    // Row 0 gives 0x80 | 0x01, then 0x80 | 0x20 for x = 8 and 10; row 1 gives 0x10, then 0x40.
    EXPECT_EQ(Bytes(pattern.begin() + 8, pattern.end() - 1), (Bytes{0x81, 0xA0, 0x10, 0x40}));
}

TEST(Raster, TextForms) {
    Bytes png = greyPng(3, 1, {0, 255, 0});
    std::string b64 = Base64(png);
    Bytes want = raster(b64);
    ASSERT_FALSE(want.empty());
    std::string lines;
    // Lines of 10 characters break inside the four-character base64 groups, so CR and LF must be
    // accepted at such places too.
    for (size_t i = 0; i < b64.size(); i += 10) lines += b64.substr(i, 10) + "\r\n";

    // Each form must give the same raster as the bare base64. The fourth is wrapped in a no-break
    // space and an ideographic space in UTF-8; its literal is split because \xA0 followed by d
    // would be read as one longer hex escape.
    const std::string same[] = {
        "data:image/png;base64," + b64,
        "base64," + b64,
        "  \n" + b64 + " \t",
        "\xC2\xA0" "data:image/png;base64," + b64 + "\xE3\x80\x80",
        lines,
        "x;base64;y," + lines,
    };
    for (const auto& t : same) EXPECT_EQ(raster(t), want) << t;

    // Two more bytes make the encoding end in one "="; the data is never decoded.
    png.insert(png.end(), {0, 0});
    std::string noPad = Base64(png);
    ASSERT_EQ(noPad.back(), '=');
    noPad.pop_back();
    // Without a lower-case "base64" before the comma the prefix counts as data: "data" is a full
    // group, and the colon at index 4 is the first illegal byte. A space inside the text is
    // refused, unlike CR LF. For the missing "=", size / 4 * 4 is the start of the unfinished
    // group, so 7 characters would report byte 4.
    struct Case {
        std::string text;
        std::string want;
    } cases[] = {
        {"data:image/png," + b64, "base64 invalido: illegal base64 data at input byte 4"},
        {"data:image/png;BASE64," + b64, "base64 invalido: illegal base64 data at input byte 4"},
        {b64.substr(0, 8) + " " + b64.substr(8), "base64 invalido: illegal base64 data at input byte 8"},
        {noPad, "base64 invalido: illegal base64 data at input byte " + std::to_string(noPad.size() / 4 * 4)},
        {"", "formato de imagen no soportado (usar png/jpeg/gif): image: unknown format"},
        {"Qk06AAAAAAAAADYAAAAoAAAA",  // "BM" file header
         "formato de imagen no soportado (usar png/jpeg/gif): image: unknown format"},
        {"UklGRiQAAABXRUJQVlA4IA==",  // "RIFF....WEBPVP8 "
         "formato de imagen no soportado (usar png/jpeg/gif): image: unknown format"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.want) << c.text;
}

TEST(Raster, SizeBoundsBeforePixels) {
    // These images' data is not even valid compressed data: the refusal proves the size was
    // checked before any pixel was decoded.
    struct Case {
        std::uint32_t w, h;
        std::string want;
    } cases[] = {
        {577, 1, "imagen demasiado ancha (577 > 576 dots)"},
        {100000, 100000, "imagen demasiado ancha (100000 > 576 dots)"},
        {1, 8193, "imagen demasiado alta (8193 > 8192 dots)"},
        {576, 65536, "imagen demasiado alta (65536 > 8192 dots)"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(Base64(testing::PngWithBrokenData(c.w, c.h))), c.want);

    std::string headerOk = failure(Base64(testing::PngWithBrokenData(576, 8192)));
    EXPECT_EQ(headerOk.rfind("formato de imagen no soportado (usar png/jpeg/gif): png: ", 0), 0u) << headerOk;

    // The tallest image goes out in bands (below), each row once.
    Bytes tallest = raster(Base64(greyPng(1, 8192, std::vector<std::uint8_t>(8192, 0))));
    ASSERT_EQ(tallest.size(), 4u * 8 + 8192 + 1);
}

// An image taller than one command takes goes out as consecutive GS v 0 commands of at most
// 2,303 rows (yH 0 to 8), with the rows in order and nothing between them; up to that height
// the bytes are the single command they always were.
TEST(Raster, TallImagesGoOutInBands) {
    struct Band {
        int rows;
        std::size_t at;  // offset of its header
    };
    // Reads the commands back, checking each header, and returns the rows' bytes joined.
    auto split = [](const Bytes& out, std::size_t rowBytes, std::vector<Band>& bands) {
        Bytes rows;
        std::size_t i = 0;
        while (i + 8 <= out.size() - 1) {
            EXPECT_EQ(Bytes(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i) + 6),
                      (Bytes{0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(rowBytes), 0x00}));
            EXPECT_LE(out[i + 7], 8) << "yH";
            int n = out[i + 6] | out[i + 7] << 8;
            bands.push_back({n, i});
            i += 8;
            rows.insert(rows.end(), out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i + n * rowBytes));
            i += n * rowBytes;
        }
        EXPECT_EQ(i, out.size() - 1);
        EXPECT_EQ(out.back(), 0x0A);
        return rows;
    };
    struct Case {
        int w, h;
        std::vector<int> bandRows;
    } cases[] = {
        {12, 2303, {2303}},
        {12, 2304, {2303, 1}},
        {12, 4000, {2303, 1697}},
        {576, 4606, {2303, 2303}},
        {3, 8192, {2303, 2303, 2303, 1283}},
    };
    for (const auto& c : cases) {
        // Each row has its own pattern, so a row out of place or lost shows.
        std::vector<std::uint8_t> px(static_cast<std::size_t>(c.w) * c.h);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) px[static_cast<std::size_t>(y) * c.w + x] = ((y * 7 + x) % 5 < 2) ? 0 : 255;
        Bytes out = raster(Base64(greyPng(c.w, c.h, px)));
        const std::size_t rowBytes = static_cast<std::size_t>(c.w + 7) / 8;
        std::vector<Band> bands;
        Bytes rows = split(out, rowBytes, bands);
        std::vector<int> got;
        for (const auto& b : bands) got.push_back(b.rows);
        EXPECT_EQ(got, c.bandRows) << c.w << "x" << c.h;
        ASSERT_EQ(rows.size(), rowBytes * static_cast<std::size_t>(c.h));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                ASSERT_EQ(rows[static_cast<std::size_t>(y) * rowBytes + x / 8] >> (7 - x % 8) & 1,
                          px[static_cast<std::size_t>(y) * c.w + x] == 0 ? 1 : 0)
                    << c.w << "x" << c.h << " at " << x << "," << y;
    }
    // One command's image: its header, its rows and the line feed, as before banding existed.
    Bytes one = raster(Base64(greyPng(8, 2303, std::vector<std::uint8_t>(8 * 2303, 0))));
    Bytes want = {0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0xFF, 0x08};
    want.insert(want.end(), 2303, 0xFF);
    want.push_back(0x0A);
    EXPECT_EQ(one, want);
}

TEST(Raster, GifFirstFrame) {
    // Screen 30x20; first frame 10x3 at (5, 4), all of it black except a transparent index;
    // the second frame is white over the whole screen.
    testing::GifFrame first{5, 4, 10, 3, std::vector<std::uint8_t>(30, 1), 2};
    first.indices[0] = 0;  // white
    first.indices[1] = 2;  // transparent
    testing::GifFrame second{0, 0, 30, 20, std::vector<std::uint8_t>(600, 0)};
    Bytes gif = testing::EncodeGif(30, 20, {255, 255, 255, 0, 0, 0, 255, 255, 255}, {first, second});
    Bytes r = raster(Base64(gif));
    // The raster is 10 x 3, so neither the frame's offset nor the screen size counts. In the first
    // row the white dot stays clear and the transparent one prints although its palette colour is
    // white: 0111 1111 gives 0x7F.
    EXPECT_EQ(r, (Bytes{0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x03, 0x00, 0x7F, 0xC0, 0xFF, 0xC0, 0xFF, 0xC0, 0x0A}));

    testing::GifFrame empty{0, 0, 0, 0, {}};
    EXPECT_EQ(failure(Base64(testing::EncodeGif(4, 4, {0, 0, 0, 1, 1, 1}, {empty}))), "imagen vacia");
}

TEST(Raster, JpegDarkAndLight) {
    // The edge at x = 8 falls between two 8 x 8 JPEG blocks. Each block is one flat level, so
    // lossy compression does not blur the edge and exact bytes can be compared.
    testing::JpegImage img{16, 8, 1, {}};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) img.pixels.push_back(x < 8 ? 0 : 255);
    Bytes r = raster(Base64(testing::EncodeJpeg(img)));
    ASSERT_EQ(r.size(), 8u + 2 * 8 + 1);
    for (int y = 0; y < 8; ++y) {
        EXPECT_EQ(r[8 + 2 * y], 0xFF) << y;
        EXPECT_EQ(r[9 + 2 * y], 0x00) << y;
    }
}

}  // namespace
}  // namespace qvx::escpos
