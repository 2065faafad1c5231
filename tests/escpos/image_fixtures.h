#pragma once
// Small images encoded in memory with libpng, libjpeg and giflib, for the decoder and
// rasteriser tests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvx::escpos::testing {

using Bytes = std::vector<std::uint8_t>;

struct PngImage {
    int width = 1, height = 1;
    int colorType = 0;  // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    // Packed rows in PNG sample layout (16-bit samples big-endian), height * rowbytes.
    Bytes pixels;
    bool interlace = false;
    std::vector<std::uint8_t> palette;        // r,g,b triples
    std::vector<std::uint8_t> paletteAlpha;   // tRNS for palette images
    std::optional<std::uint16_t> trnsGrey;    // tRNS for grey images
    std::optional<std::array<std::uint16_t, 3>> trnsRgb;
};
Bytes EncodePng(const PngImage& img);

// An 8-bit RGBA PNG filled with one colour.
Bytes SolidPng(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255);

// A PNG whose header declares width x height but whose image data is not valid compressed
// data: decoding any pixel fails, so a refusal by size shows the header alone was used.
Bytes PngWithBrokenData(std::uint32_t width, std::uint32_t height);

struct GifFrame {
    int left = 0, top = 0, width = 1, height = 1;
    std::vector<std::uint8_t> indices;  // width * height
    int transparent = -1;
    bool interlace = false;
    std::vector<std::uint8_t> localColors;  // r,g,b triples; empty: use the global table
};
Bytes EncodeGif(int screenWidth, int screenHeight, const std::vector<std::uint8_t>& globalColors,
                const std::vector<GifFrame>& frames);

struct JpegImage {
    int width = 8, height = 8;
    int components = 3;  // 1 grey, 3 RGB (stored as YCbCr), 4 CMYK (Adobe, as given)
    Bytes pixels;        // width * height * components
    bool progressive = false;
    int quality = 95;
};
Bytes EncodeJpeg(const JpegImage& img);

std::string Base64(const Bytes& b);

}  // namespace qvx::escpos::testing
