/*
 * Decodes small PNG, GIF and JPEG files built in memory and compares the 16-bit pixels that come
 * out. The decode helper runs the decoder in its required order: open by content, read the header,
 * then push the rows into a sink that stores them and checks their order and size. An error from
 * any of these steps comes back the same way, so the damage tests needn't know which one noticed
 * it. PNG and GIF results must match exactly; JPEG results only within a tolerance.
 */
#include "escpos/detail/image_decoder.h"

#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "escpos/image_fixtures.h"

namespace qvx::escpos {

// This and PrintTo stand outside the unnamed namespace, in the namespace of Rgb16, so that
// argument-dependent lookup finds them when vectors of pixels are compared and printed inside the
// standard library and GoogleTest.
bool operator==(const Rgb16& a, const Rgb16& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
void PrintTo(const Rgb16& c, std::ostream* os) { *os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

namespace {

using testing::Bytes;
using Rows = std::vector<std::vector<Rgb16>>;

struct Decoded {
    ImageRect rect;
    Rows rows;
};

// Rows must arrive from top to bottom, counted from 0 without gaps, even for interlaced files and
// for a GIF frame that starts lower on the screen. The pixels are copied because the span is only
// a view of them.
class Collect final : public RowSink {
public:
    Rows rows;
    void Row(std::int64_t y, std::span<const Rgb16> px) override {
        EXPECT_EQ(y, static_cast<std::int64_t>(rows.size()));
        rows.emplace_back(px.begin(), px.end());
    }
};

// ReadHeader comes before ReadRows, and the rows are then held against the size it reported: as
// many rows as the height, each as long as the width.
Result<Decoded> decode(const Bytes& data) {
    auto d = OpenImageDecoder(data);
    if (!d) return std::unexpected(d.error());
    auto rect = (*d)->ReadHeader();
    if (!rect) return std::unexpected(rect.error());
    Collect sink;
    if (auto st = (*d)->ReadRows(sink); !st) return std::unexpected(st.error());
    EXPECT_EQ(static_cast<std::int64_t>(sink.rows.size()), rect->height);
    for (const auto& r : sink.rows) EXPECT_EQ(static_cast<std::int64_t>(r.size()), rect->width);
    return Decoded{*rect, std::move(sink.rows)};
}

Rgb16 grey(std::uint16_t v) { return {v, v, v}; }

// Only the leading bytes decide. PNG needs its full eight-byte signature and JPEG just two bytes;
// for GIF the fifth byte may be anything, so "GIF8xa" is accepted while "GIF89b" is not.
TEST(ImageDecoder, DetectFormat) {
    struct Case {
        Bytes data;
        ImageFormat want;
    } cases[] = {
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, ImageFormat::Png},
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, ImageFormat::Unknown},
        {{0xFF, 0xD8}, ImageFormat::Jpeg},
        {{0xFF}, ImageFormat::Unknown},
        {{'G', 'I', 'F', '8', '9', 'a'}, ImageFormat::Gif},
        {{'G', 'I', 'F', '8', '7', 'a'}, ImageFormat::Gif},
        {{'G', 'I', 'F', '8', 'x', 'a'}, ImageFormat::Gif},
        {{'G', 'I', 'F', '8', '9', 'b'}, ImageFormat::Unknown},
        {{'B', 'M', 0x3A, 0, 0, 0, 0, 0}, ImageFormat::Unknown},
        {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, ImageFormat::Unknown},
        {{}, ImageFormat::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(DetectFormat(c.data), c.want);
    // Row 8 is the one that starts with "BM"; opening it must give an error, not an empty decoder.
    auto unknown = OpenImageDecoder(cases[8].data);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "image: unknown format");
}

// Every PNG layout, two pixels each, against the premultiplication rules.
TEST(ImageDecoder, PngPixelRules) {
    // Alpha is multiplied into the colour and the result rounded down: grey 200 with alpha 100 is
    // 51400 * 100 / 255 = 20156. Full transparency therefore gives black whatever the colour was,
    // and a sample equal to the tRNS value is treated the same way.
    struct Case {
        const char* name;
        testing::PngImage img;
        // Expected values are on a 16-bit scale: 8-bit samples are multiplied by 257, so 127
        // becomes 32639. Smaller samples are packed from the top bit down and stretched to the
        // full range: 0x60 at two bits holds 1 and 2, which become 21845 and 43690.
        std::vector<Rgb16> want;
    } cases[] = {
        {"grey8", {2, 1, PNG_COLOR_TYPE_GRAY, 8, {127, 128}}, {grey(32639), grey(32896)}},
        {"grey1", {2, 1, PNG_COLOR_TYPE_GRAY, 1, {0x40}}, {grey(0), grey(65535)}},
        {"grey2", {2, 1, PNG_COLOR_TYPE_GRAY, 2, {0x60}}, {grey(21845), grey(43690)}},
        {"grey4", {2, 1, PNG_COLOR_TYPE_GRAY, 4, {0x7F}}, {grey(0x77 * 257), grey(65535)}},
        {"grey16", {2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xFF, 0xFE}}, {grey(0x1234), grey(0xFFFE)}},
        {"grey+alpha8", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {200, 100, 255, 0}}, {grey(20156), grey(0)}},
        {"grey+alpha16",
         {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x12, 0x34, 0x80, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
         {grey(2330), grey(65535)}},
        {"rgb8", {2, 1, PNG_COLOR_TYPE_RGB, 8, {255, 0, 0, 1, 2, 3}}, {{65535, 0, 0}, {257, 514, 771}}},
        {"rgba8",
         {2, 1, PNG_COLOR_TYPE_RGBA, 8, {10, 20, 30, 128, 255, 255, 255, 0}},
         {{1290, 2580, 3870}, {0, 0, 0}}},
        {"rgb16", {1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0x34, 0, 1, 0xFF, 0xFF}}, {{0x1234, 1, 0xFFFF}}},
        {"rgba16",
         {1, 1, PNG_COLOR_TYPE_RGBA, 16, {0xFF, 0xFF, 0x12, 0x34, 0, 0, 0x80, 0x00}},
         {{32768, 2330, 0}}},
        {"palette", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, false, {0, 0, 0, 9, 8, 7}}, {{2313, 2056, 1799}, grey(0)}},
        {"palette4+alpha",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 4, {0x01}, false, {255, 255, 255, 255, 0, 0}, {127}},
         {grey(32639), {65535, 0, 0}}},  // index 1 has no tRNS entry: opaque
        {"grey8+tRNS", {2, 1, PNG_COLOR_TYPE_GRAY, 8, {200, 201}, false, {}, {}, 200}, {grey(0), grey(201 * 257)}},
        {"grey16+tRNS",
         {2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x01, 0x00, 0x01, 0x01}, false, {}, {}, 0x0100},
         {grey(0), grey(0x0101)}},
        {"rgb8+tRNS",
         {2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 1, 2, 4}, false, {}, {}, {}, std::array<std::uint16_t, 3>{1, 2, 3}},
         {grey(0), {257, 514, 1028}}},
    };
    for (auto& c : cases) {
        auto d = decode(testing::EncodePng(c.img));
        ASSERT_TRUE(d) << c.name << ": " << d.error().message();
        EXPECT_EQ(d->rect.minX, 0);
        EXPECT_EQ(d->rect.width, c.img.width) << c.name;
        ASSERT_EQ(d->rows.size(), 1u) << c.name;
        EXPECT_EQ(d->rows[0], c.want) << c.name;
    }
}

TEST(ImageDecoder, PngInterlacedMatchesPlain) {
    // Neither side is a multiple of 8, so the interlacing passes also have to deal with incomplete
    // blocks at the right and bottom edges.
    testing::PngImage img{13, 11, PNG_COLOR_TYPE_RGB, 8, {}};
    // Steps of 37 modulo 256 give neighbouring samples different values, so a pixel put in the
    // wrong place shows up.
    for (int i = 0; i < 13 * 11 * 3; ++i) img.pixels.push_back(static_cast<std::uint8_t>(i * 37));
    auto plain = decode(testing::EncodePng(img));
    img.interlace = true;
    auto interlaced = decode(testing::EncodePng(img));
    ASSERT_TRUE(plain && interlaced);
    EXPECT_EQ(plain->rows, interlaced->rows);
    // Checks the last pixel against the formula too, as two equally wrong decodes would still
    // match each other. Its first sample is number 426, and 426 * 37 % 256 = 146.
    EXPECT_EQ(plain->rows[10][12], (Rgb16{static_cast<std::uint16_t>(((10 * 13 + 12) * 3 * 37 % 256) * 257),
                                          static_cast<std::uint16_t>(((10 * 13 + 12) * 3 * 37 + 37) % 256 * 257),
                                          static_cast<std::uint16_t>(((10 * 13 + 12) * 3 * 37 + 74) % 256 * 257)}));
}

// Text and other ancillary chunks, before and after the image data, compressed text among
// them: the pixels come out as without them.
TEST(ImageDecoder, PngAncillaryChunksAreSkipped) {
    const Bytes plain = testing::SolidPng(8, 8, 10, 20, 30);
    // Builds one PNG chunk: length, type, data, checksum. The length counts the data alone, while
    // the checksum covers the type and the data; both numbers are stored high byte first.
    auto chunk = [](const char* type, const Bytes& data) {
        Bytes out;
        auto put32 = [&](std::uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        put32(static_cast<std::uint32_t>(data.size()));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(type[i]));
        out.insert(out.end(), data.begin(), data.end());
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
        crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
        put32(static_cast<std::uint32_t>(crc));
        return out;
    };
    // A megabyte of text in a few hundred bytes: what a reader that inflates it pays for.
    const std::string text(1 << 20, 'a');
    // compressBound gives the worst-case size for the buffer; compress then overwrites packedSize
    // with the real length, to which the buffer is cut.
    uLongf packedSize = compressBound(text.size());
    Bytes packed(packedSize);
    ASSERT_EQ(compress(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
    packed.resize(packedSize);
    // Keyword, its closing zero, then the compression method, followed by the packed text.
    Bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    ztxt.insert(ztxt.end(), packed.begin(), packed.end());
    // After the keyword and its zero come the compression flag, set to 1, the method, and the
    // zeros that end an empty language tag and an empty translated keyword.
    Bytes itxt = {'X', 'M', 'L', 0, 1, 0, 0, 0};
    itxt.insert(itxt.end(), packed.begin(), packed.end());

    Bytes extra;
    // Fifty rounds with two compressed chunks each would expand to 100 MiB if a reader inflated
    // them.
    for (int i = 0; i < 50; ++i) {
        for (const auto& c : {chunk("zTXt", ztxt), chunk("iTXt", itxt), chunk("tEXt", {'k', 0, 'v'})})
            extra.insert(extra.end(), c.begin(), c.end());
    }
    // The lower-case first letter marks the chunk as ancillary; PNG readers must reject an unknown
    // chunk that starts with a capital.
    auto unknown = chunk("qvXx", {1, 2, 3});  // not a chunk libpng knows: skipped too
    extra.insert(extra.end(), unknown.begin(), unknown.end());

    // IHDR has to stay the first chunk, so the extras go in after it: 4 bytes of length, 4 of
    // type, 13 of data and 4 of checksum make 25.
    constexpr std::size_t kAfterHeader = 8 + 25;  // signature, IHDR
    Bytes fat(plain.begin(), plain.begin() + kAfterHeader);
    fat.insert(fat.end(), extra.begin(), extra.end());
    // IEND carries no data, which leaves 12 bytes for its length, type and checksum.
    const std::size_t iend = plain.size() - 12;
    fat.insert(fat.end(), plain.begin() + kAfterHeader, plain.begin() + static_cast<std::ptrdiff_t>(iend));
    auto late = chunk("zTXt", ztxt);  // after the image data, read by the end of decoding
    fat.insert(fat.end(), late.begin(), late.end());
    fat.insert(fat.end(), plain.begin() + static_cast<std::ptrdiff_t>(iend), plain.end());

    auto want = decode(plain);
    auto got = decode(fat);
    ASSERT_TRUE(want && got) << (got ? "" : got.error().message());
    EXPECT_EQ(got->rows, want->rows);
}

TEST(ImageDecoder, GifFirstFrameOnly) {
    // Screen 20x10; the first frame is 10x4 at (3, 2) with index 2 transparent; the second frame
    // covers the screen and must not be seen.
    testing::GifFrame first{3, 2, 10, 4, {}, 2};
    for (int i = 0; i < 40; ++i) first.indices.push_back(static_cast<std::uint8_t>(i % 3));
    testing::GifFrame second{0, 0, 20, 10, std::vector<std::uint8_t>(200, 1)};
    Bytes gif = testing::EncodeGif(20, 10, {255, 255, 255, 10, 20, 30, 200, 200, 200}, {first, second});
    auto d = decode(gif);
    ASSERT_TRUE(d) << d.error().message();
    // The rectangle is the frame's own, in screen coordinates, while the rows are counted from the
    // frame's corner: rows[0][0] is screen pixel (3, 2).
    EXPECT_EQ(d->rect.minX, 3);
    EXPECT_EQ(d->rect.minY, 2);
    EXPECT_EQ(d->rect.width, 10);
    EXPECT_EQ(d->rect.height, 4);
    EXPECT_EQ(d->rows[0][0], grey(65535));
    EXPECT_EQ(d->rows[0][1], (Rgb16{2570, 5140, 7710}));
    EXPECT_EQ(d->rows[0][2], grey(0));  // transparent: black, alpha 0
    // The last of the 40 pixels has number 39, and 39 % 3 = 0 picks the first colour, white.
    EXPECT_EQ(d->rows[3][9], grey(65535));
}

TEST(ImageDecoder, GifInterlacedAndLocalTable) {
    // There is no global table, so the colours can come only from the frame's own. An interlaced
    // frame of 9 rows is stored in the order 0, 8, 4, 2, 6, 1, 3, 5, 7 and uses all four passes;
    // rows handed on in stored order would break the alternation of black and white checked below.
    testing::GifFrame f{0, 0, 3, 9, {}, -1, true, {0, 0, 0, 255, 255, 255}};
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 3; ++x) f.indices.push_back(static_cast<std::uint8_t>(y % 2));
    auto d = decode(testing::EncodeGif(3, 9, {}, {f}));
    ASSERT_TRUE(d) << d.error().message();
    for (int y = 0; y < 9; ++y) EXPECT_EQ(d->rows[static_cast<size_t>(y)][1], grey(y % 2 ? 65535 : 0)) << y;
}

TEST(ImageDecoder, Jpeg) {
    struct Case {
        const char* name;
        int components;
        std::vector<std::uint8_t> color;  // one pixel's samples, repeated over 16x16
        bool progressive;
        Rgb16 want;
    } cases[] = {
        {"grey", 1, {100}, false, grey(100 * 257)},
        {"grey progressive", 1, {200}, true, grey(200 * 257)},
        {"ycbcr", 3, {255, 0, 0}, false, {65535, 0, 0}},
        {"ycbcr progressive", 3, {0, 0, 255}, true, {0, 0, 65535}},
        // Adobe CMYK is stored inverted: 255 is no ink.
        {"cmyk black", 4, {255, 255, 255, 0}, false, grey(0)},
        {"cmyk white", 4, {255, 255, 255, 255}, false, grey(65535)},
        {"cmyk cyan", 4, {0, 255, 255, 255}, true, {0, 65535, 65535}},
    };
    for (const auto& c : cases) {
        testing::JpegImage img{16, 16, c.components, {}, c.progressive, 100};
        // The whole 16x16 image has one colour, so there are no edges for the compression to blur
        // and a single pixel is enough to judge it.
        for (int i = 0; i < 256; ++i) img.pixels.insert(img.pixels.end(), c.color.begin(), c.color.end());
        auto d = decode(testing::EncodeJpeg(img));
        ASSERT_TRUE(d) << c.name << ": " << d.error().message();
        EXPECT_EQ(d->rect.width, 16);
        EXPECT_EQ(d->rect.height, 16);
        // Lossy: allow a couple of 8-bit steps.
        Rgb16 got = d->rows[7][7];
        // 3 * 257 = 771 is three 8-bit steps on the 16-bit scale.
        EXPECT_NEAR(got.r, c.want.r, 3 * 257) << c.name;
        EXPECT_NEAR(got.g, c.want.g, 3 * 257) << c.name;
        EXPECT_NEAR(got.b, c.want.b, 3 * 257) << c.name;
    }
}

// Each kind of damage must end in an error that starts with the name of the format, whether the
// header or the rows reveal it.
TEST(ImageDecoder, DamagedData) {
    Bytes png = testing::SolidPng(4, 4, 1, 2, 3);
    Bytes jpeg = testing::EncodeJpeg({16, 16, 1, std::vector<std::uint8_t>(256, 9)});
    testing::GifFrame f{0, 0, 4, 4, std::vector<std::uint8_t>(16, 0)};
    Bytes gif = testing::EncodeGif(4, 4, {0, 0, 0, 1, 1, 1}, {f});
    // Works on its own copy, so the intact file can be reused in other rows.
    auto cut = [](Bytes b, size_t keep) {
        b.resize(keep);
        return b;
    };
    Bytes badCrc = png;
    // The signature and the chunk's length and type fill offsets 0 to 15 and the width 16 to 19,
    // so offset 20 is the first byte of the height. The checksum no longer fits.
    badCrc[20] ^= 0xFF;  // inside IHDR
    // A 4x4 frame at (2, 2) reaches to 6 on a screen of 4.
    testing::GifFrame outside{2, 2, 4, 4, std::vector<std::uint8_t>(16, 0)};
    // The screen descriptor's packed byte (offset 10) gives the global table's size and
    // presence; the table follows at offset 13. Shrinking it by hand leaves pixel indices
    // that point past its end, or no table at all.
    auto patchTable = [](Bytes b, int keepEntries, int hadEntries) {
        // Keeping 2 of 4 entries removes offsets 19 to 24, three bytes per colour.
        b.erase(b.begin() + 13 + 3 * keepEntries, b.begin() + 13 + 3 * hadEntries);
        // The low three bits hold a size n that stands for 2^(n+1) entries, so 0 means two and 1
        // means four. With no entries kept, the mask 0x70 also clears the top bit, which says that
        // a table is present.
        b[10] = keepEntries == 0 ? static_cast<std::uint8_t>(b[10] & 0x70)
                                 : static_cast<std::uint8_t>((b[10] & 0xF8) | (keepEntries == 2 ? 0 : 1));
        return b;
    };
    // Index 3 is valid in a table of four but past the end of a table of two.
    testing::GifFrame fourColors{0, 0, 2, 1, {0, 3}};
    Bytes fourTable = testing::EncodeGif(2, 1, {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}, {fourColors});
    // The untouched file must decode; otherwise the failures of its patched copies would prove
    // nothing.
    ASSERT_TRUE(decode(fourTable));

    struct Case {
        const char* name;
        Bytes data;
        const char* prefix;
    } cases[] = {
        {"png header cut", cut(png, 20), "png: "},
        {"png data cut", cut(png, png.size() - 20), "png: "},
        {"png bad crc", badCrc, "png: "},
        {"jpeg cut", cut(jpeg, jpeg.size() / 2), "jpeg: "},
        {"jpeg header only", cut(jpeg, 4), "jpeg: "},
        {"gif cut", cut(gif, gif.size() - 6), "gif: "},
        {"gif magic only", cut(gif, 6), "gif: "},
        {"gif frame off screen", testing::EncodeGif(4, 4, {0, 0, 0}, {outside}), "gif: "},
        {"gif index off table", patchTable(fourTable, 2, 4), "gif: "},
        {"gif no table", patchTable(fourTable, 0, 4), "gif: "},
    };
    for (const auto& c : cases) {
        auto d = decode(c.data);
        ASSERT_FALSE(d) << c.name;
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix without scanning the message.
        EXPECT_EQ(d.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << d.error().message();
    }
}

}  // namespace
}  // namespace qvx::escpos
