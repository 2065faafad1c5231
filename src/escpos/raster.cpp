#include "escpos/detail/raster.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"

namespace qvx::escpos {
namespace {

constexpr std::uint8_t kPngMagic[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

constexpr size_t kHeader = 8;

// Sets the bits of each row as it arrives, so only the 1-bit output is ever held whole. Row y
// lies in band y / kMaxBandRows, behind the headers of that band and of those before it.
class RasterSink final : public RowSink {
public:
    RasterSink(std::vector<std::uint8_t>& out, size_t rowBytes) : out_(out), rowBytes_(rowBytes) {}

    void Row(std::int64_t y, std::span<const Rgb16> pixels) override {
        const size_t band = static_cast<size_t>(y / kMaxBandRows) + 1;
        std::uint8_t* row = out_.data() + band * kHeader + static_cast<size_t>(y) * rowBytes_;
        const Rgb16* p = pixels.data();
        const size_t full = pixels.size() / 8, rest = pixels.size() % 8;
        for (size_t j = 0; j < full; ++j, p += 8) {
            unsigned byte = 0;
            for (int k = 0; k < 8; ++k) byte = (byte << 1) | static_cast<unsigned>(isDark(p[k]));
            row[j] = static_cast<std::uint8_t>(byte);
        }
        if (rest != 0) {
            unsigned byte = 0;
            for (size_t k = 0; k < rest; ++k) byte |= static_cast<unsigned>(isDark(p[k])) << (7 - k);
            row[full] = static_cast<std::uint8_t>(byte);
        }
    }

private:
    std::vector<std::uint8_t>& out_;
    size_t rowBytes_;
};

}  // namespace

ImageFormat DetectFormat(std::span<const std::uint8_t> d) {
    if (d.size() >= sizeof kPngMagic && std::memcmp(d.data(), kPngMagic, sizeof kPngMagic) == 0)
        return ImageFormat::Png;
    if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xD8) return ImageFormat::Jpeg;
    if (d.size() >= 6 && std::memcmp(d.data(), "GIF8", 4) == 0 && d[5] == 'a') return ImageFormat::Gif;
    return ImageFormat::Unknown;
}

// The test is (0.299 r + 0.587 g + 0.114 b) / 65535 < 0.5 in double precision. Its exact value
// is L / 65535000 with the integer L = 299 r + 587 g + 114 b, and the rounding errors of the
// double form stay below 1e-10 of the sum, far less than the 0.001 that separates L = 32767500
// (exactly one half) from its integer neighbours. So every L but that one gives the double
// form's answer by an integer comparison; at exactly one half the double form itself decides.
bool isDark(Rgb16 c) {
    std::uint32_t l = 299u * c.r + 587u * c.g + 114u * c.b;
    if (l != 32767500u) return l < 32767500u;
    return (0.299 * c.r + 0.587 * c.g + 0.114 * c.b) / 65535 < 0.5;
}

Result<std::vector<std::uint8_t>> imageToRaster(std::string_view textIn) {
    std::string_view t = text::TrimSpace(textIn);
    if (size_t comma = t.find(','); comma != std::string_view::npos &&
                                    t.substr(0, comma).find("base64") != std::string_view::npos)
        t.remove_prefix(comma + 1);

    auto data = base64::Decode(t);
    if (!data) return FailWrap("base64 invalido", data.error());

    constexpr std::string_view kUnsupported = "formato de imagen no soportado (usar png/jpeg/gif)";
    auto decoder = OpenImageDecoder(*data);
    if (!decoder) return FailWrap(kUnsupported, decoder.error());
    auto rect = (*decoder)->ReadHeader();
    if (!rect) return FailWrap(kUnsupported, rect.error());

    std::int64_t w = rect->width, h = rect->height;
    if (w <= 0 || h <= 0) return Fail("imagen vacia");
    if (w > kMaxImageWidth) return Fail(fmt::format("imagen demasiado ancha ({} > {} dots)", w, kMaxImageWidth));
    if (h > kMaxImageHeight) return Fail(fmt::format("imagen demasiado alta ({} > {} dots)", h, kMaxImageHeight));

    size_t rowBytes = static_cast<size_t>((w + 7) / 8);
    const std::int64_t bands = (h + kMaxBandRows - 1) / kMaxBandRows;
    std::vector<std::uint8_t> out(static_cast<size_t>(bands) * kHeader + rowBytes * static_cast<size_t>(h) + 1);
    for (std::int64_t b = 0; b < bands; ++b) {
        // Full bands, the last one taking what is left; nothing between them, so the paper
        // moves exactly as for one command and the bands print as one picture.
        const std::int64_t rows = std::min(kMaxBandRows, h - b * kMaxBandRows);
        std::uint8_t* head = out.data() + static_cast<size_t>(b) * (kHeader + rowBytes * static_cast<size_t>(kMaxBandRows));
        head[0] = 0x1D;
        head[1] = 0x76;
        head[2] = 0x30;
        head[3] = 0x00;
        head[4] = static_cast<std::uint8_t>(rowBytes & 0xFF);
        head[5] = static_cast<std::uint8_t>(rowBytes >> 8);
        head[6] = static_cast<std::uint8_t>(rows & 0xFF);
        head[7] = static_cast<std::uint8_t>(rows >> 8);
    }
    RasterSink sink(out, rowBytes);
    if (auto st = (*decoder)->ReadRows(sink); !st) return FailWrap(kUnsupported, st.error());
    out.back() = 0x0A;
    return out;
}

}  // namespace qvx::escpos
