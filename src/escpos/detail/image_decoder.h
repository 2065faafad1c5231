#pragma once
// The image decoders behind the rasteriser: PNG, JPEG and GIF from memory, one platform
// implementation each (image_decoder_posix.cpp with libpng, libjpeg and giflib;
// image_decoder_windows.cpp with the Windows Imaging Component).
//
// Contract for every implementation:
//  - OpenImageDecoder recognises the format by the first bytes only (DetectFormat, shared by
//    all platforms and defined beside the rasteriser); the data must outlive the decoder.
//  - ReadHeader parses no more than what tells the image's rectangle: its size and, for a GIF,
//    the first frame's own position and size (not the logical screen). No pixel memory is
//    allocated before it returns, so the caller can refuse an image by its declared size.
//  - ReadRows is called at most once, after a successful ReadHeader. It hands the rows of the
//    rectangle to the sink top to bottom, each exactly `width` pixels, and reuses one row
//    buffer; only interlaced images (Adam7 PNG, interlaced GIF) and what the codec needs for
//    progressive JPEG are held whole.
//  - Pixels are 16-bit red, green and blue premultiplied by alpha:
//      8-bit sample v, no alpha:              v * 257
//      8-bit sample v, 8-bit alpha a:         (v * 257 * a) / 255   (integer division)
//      16-bit sample v, no alpha:             v
//      16-bit sample v, 16-bit alpha A:       (v * A) / 65535       (integer division)
//    Grey gives its value to all three channels; samples of fewer than 8 bits are first
//    scaled to 8 bits by bit replication. A palette entry with transparency, and an RGB or grey
//    pixel that matches a tRNS colour, are samples with alpha (the tRNS match has alpha 0).
//    A GIF's transparent index is (0, 0, 0). JPEG: grey, YCbCr and CMYK/YCCK (Adobe
//    convention, stored inverted: r = (c * 257) * (k * 257) / 65535 of the stored values) as
//    8-bit samples; progressive too.
//  - Failures are errors whose message names the format ("png: ...", "jpeg: ...", "gif: ...");
//    data of no recognised format fails with "image: unknown format".

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace qvx::escpos {

enum class ImageFormat { Unknown, Png, Jpeg, Gif };

// PNG: 89 50 4E 47 0D 0A 1A 0A; JPEG: FF D8; GIF: "GIF8", any byte, "a".
ImageFormat DetectFormat(std::span<const std::uint8_t> data);

struct Rgb16 {
    std::uint16_t r, g, b;
};

// The image's rectangle; maximum exclusive. PNG and JPEG start at (0, 0).
struct ImageRect {
    std::int64_t minX = 0, minY = 0;
    std::int64_t width = 0, height = 0;
};

class RowSink {
public:
    virtual ~RowSink() = default;
    // Row `y` (0 = the rectangle's top row) with `pixels.size()` equal to the width.
    virtual void Row(std::int64_t y, std::span<const Rgb16> pixels) = 0;
};

class ImageDecoder {
public:
    virtual ~ImageDecoder() = default;
    virtual ImageFormat Format() const = 0;
    virtual Result<ImageRect> ReadHeader() = 0;
    virtual Status ReadRows(RowSink& sink) = 0;
};

Result<std::unique_ptr<ImageDecoder>> OpenImageDecoder(std::span<const std::uint8_t> data);

}  // namespace qvx::escpos
