// Image decoders on the Windows Imaging Component, reading from memory.
//
// The format is chosen from the first bytes (DetectFormat) and the matching WIC decoder is
// created by container format, so WIC never guesses a format the rasteriser does not accept.
// The declared size is read from the header bytes first, so an image that the rasteriser
// refuses by its size never reaches a decoder, whether it decodes lazily or all at once.

#include <windows.h>
#include <objbase.h>
#include <propidl.h>
#include <wincodec.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/com.h"

#include "escpos/image_decoder.h"
#include "escpos/raster.h"

namespace qvx::escpos {
namespace {

template <class T>
using ComPtr = platform::com::Ptr<T>;
using ComScope = platform::com::Scope;

class PropVar {
public:
    PropVar() { PropVariantInit(&v_); }
    ~PropVar() { PropVariantClear(&v_); }
    PropVar(const PropVar&) = delete;
    PropVar& operator=(const PropVar&) = delete;
    PROPVARIANT* put() {
        PropVariantClear(&v_);
        return &v_;
    }
    // The value as an unsigned integer, for the integer types metadata readers return.
    std::optional<std::uint64_t> asUnsigned() const {
        switch (v_.vt) {
            case VT_UI1: return v_.bVal;
            case VT_UI2: return v_.uiVal;
            case VT_UI4: return v_.ulVal;
            case VT_UI8: return v_.uhVal.QuadPart;
            default: return std::nullopt;
        }
    }

private:
    PROPVARIANT v_;
};

inline std::uint16_t premul8(std::uint32_t v, std::uint32_t a) {
    return static_cast<std::uint16_t>(v * 257 * a / 255);
}
inline std::uint16_t premul16(std::uint32_t v, std::uint32_t a) {
    return static_cast<std::uint16_t>(v * a / 65535);
}
// 16-bit WIC samples are stored little-endian.
inline std::uint32_t le16(const BYTE* p) { return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8); }

// How a row of the frame's pixel format becomes premultiplied 16-bit colour.
enum class Layout {
    Bgra8,    // everything not listed below, converted by WIC to 32bppBGRA
    Gray16,   // 16bppGray
    Rgb48,    // 48bppRGB
    Rgba64,   // 64bppRGBA
    Cmyk32,   // 32bppCMYK (JPEG)
};

size_t bytesPerPixel(Layout l) {
    switch (l) {
        case Layout::Bgra8: return 4;
        case Layout::Gray16: return 2;
        case Layout::Rgb48: return 6;
        case Layout::Rgba64: return 8;
        case Layout::Cmyk32: return 4;
    }
    return 4;
}

void convertRow(Layout l, const BYTE* in, std::vector<Rgb16>& out) {
    for (Rgb16& px : out) {
        switch (l) {
            case Layout::Bgra8: {
                std::uint32_t a = in[3];
                px = {premul8(in[2], a), premul8(in[1], a), premul8(in[0], a)};
                break;
            }
            case Layout::Gray16: {
                auto g = static_cast<std::uint16_t>(le16(in));
                px = {g, g, g};
                break;
            }
            case Layout::Rgb48:
                px = {static_cast<std::uint16_t>(le16(in)), static_cast<std::uint16_t>(le16(in + 2)),
                      static_cast<std::uint16_t>(le16(in + 4))};
                break;
            case Layout::Rgba64: {
                std::uint32_t a = le16(in + 6);
                px = {premul16(le16(in), a), premul16(le16(in + 2), a), premul16(le16(in + 4), a)};
                break;
            }
            case Layout::Cmyk32: {
                // WIC hands CMYK with 0 meaning no ink (an Adobe file's inverted samples already
                // undone); each channel is the ink's complement scaled by the black's.
                std::uint32_t k = (255u - in[3]) * 257u;
                px = {static_cast<std::uint16_t>((255u - in[0]) * 257u * k / 65535u),
                      static_cast<std::uint16_t>((255u - in[1]) * 257u * k / 65535u),
                      static_cast<std::uint16_t>((255u - in[2]) * 257u * k / 65535u)};
                break;
            }
        }
        in += bytesPerPixel(l);
    }
}

// The image's rectangle as its header declares it, read from the bytes without a decoder:
// PNG's IHDR, a JPEG's start-of-frame, a GIF's first image descriptor. Empty when the header
// cannot be read this way; the decoder then reports what is wrong.
std::optional<ImageRect> declaredRect(ImageFormat format, std::span<const std::uint8_t> d) {
    const auto be16 = [&](size_t i) { return std::int64_t{d[i]} << 8 | d[i + 1]; };
    const auto le16 = [&](size_t i) { return std::int64_t{d[i + 1]} << 8 | d[i]; };
    switch (format) {
        case ImageFormat::Png:
            if (d.size() < 24 || std::memcmp(d.data() + 12, "IHDR", 4) != 0) return std::nullopt;
            return ImageRect{0, 0, be16(16) << 16 | be16(18), be16(20) << 16 | be16(22)};
        case ImageFormat::Jpeg:
            for (size_t i = 2; i + 4 <= d.size();) {
                if (d[i] != 0xFF) return std::nullopt;
                std::uint8_t m = d[i + 1];
                if (m == 0xFF) {  // fill byte
                    ++i;
                    continue;
                }
                if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
                    i += 2;
                    continue;
                }
                if (m == 0xD9 || m == 0xDA) return std::nullopt;  // no frame header before the scan
                bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
                if (sof) {
                    if (i + 9 > d.size()) return std::nullopt;
                    return ImageRect{0, 0, be16(i + 7), be16(i + 5)};
                }
                i += 2 + static_cast<size_t>(be16(i + 2));
            }
            return std::nullopt;
        case ImageFormat::Gif: {
            if (d.size() < 13) return std::nullopt;
            size_t i = 13;
            if (d[10] & 0x80) i += 3u << ((d[10] & 7) + 1);
            while (i < d.size()) {
                if (d[i] == 0x2C) {
                    if (i + 9 > d.size()) return std::nullopt;
                    return ImageRect{le16(i + 1), le16(i + 3), le16(i + 5), le16(i + 7)};
                }
                if (d[i] != 0x21 || i + 2 > d.size()) return std::nullopt;
                i += 2;  // introducer and label, then sub-blocks up to an empty one
                while (i < d.size() && d[i] != 0) i += 1 + size_t{d[i]};
                ++i;
            }
            return std::nullopt;
        }
        case ImageFormat::Unknown: break;
    }
    return std::nullopt;
}

class WicDecoder final : public ImageDecoder {
public:
    WicDecoder(ImageFormat format, std::span<const std::uint8_t> data) : format_(format), data_(data) {}

    ImageFormat Format() const override { return format_; }

    Result<ImageRect> ReadHeader() override {
        // Some WIC implementations decode every pixel as soon as the decoder is initialised.
        // An image that the rasteriser will refuse by its size never gets that far.
        if (std::optional<ImageRect> declared = declaredRect(format_, data_);
            declared && (declared->width <= 0 || declared->height <= 0 || declared->width > kMaxImageWidth ||
                         declared->height > kMaxImageHeight))
            return *declared;

        if (!com_.usable()) return fail("cannot initialise COM", E_FAIL);
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_PPV_ARGS(factory_.put()));
        if (FAILED(hr)) return fail("cannot create the imaging factory", hr);
        if (data_.size() > MAXDWORD) return Fail(prefix() + "data too large");
        if (FAILED(hr = factory_->CreateStream(stream_.put()))) return fail("cannot create a stream", hr);
        // WIC only reads through the stream; the cast drops a const it never writes through.
        hr = stream_->InitializeFromMemory(const_cast<BYTE*>(data_.data()), static_cast<DWORD>(data_.size()));
        if (FAILED(hr)) return fail("cannot create a stream", hr);

        const GUID& container = format_ == ImageFormat::Png    ? GUID_ContainerFormatPng
                                : format_ == ImageFormat::Jpeg ? GUID_ContainerFormatJpeg
                                                               : GUID_ContainerFormatGif;
        if (FAILED(hr = factory_->CreateDecoder(container, nullptr, decoder_.put())))
            return fail("no decoder", hr);
        if (FAILED(hr = decoder_->Initialize(stream_.get(), WICDecodeMetadataCacheOnDemand)))
            return fail("invalid header", hr);
        if (FAILED(hr = decoder_->GetFrame(0, frame_.put()))) return fail("no image", hr);

        UINT w = 0, h = 0;
        if (FAILED(hr = frame_->GetSize(&w, &h))) return fail("invalid header", hr);
        ImageRect rect{0, 0, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)};
        if (format_ == ImageFormat::Gif) {
            // A GIF frame has its own position inside the logical screen.
            rect.minX = static_cast<std::int64_t>(frameMeta(L"/imgdesc/Left").value_or(0));
            rect.minY = static_cast<std::int64_t>(frameMeta(L"/imgdesc/Top").value_or(0));
            auto sw = containerMeta(L"/logscrdesc/Width"), sh = containerMeta(L"/logscrdesc/Height");
            if (sw && sh &&
                (rect.minX + rect.width > static_cast<std::int64_t>(*sw) ||
                 rect.minY + rect.height > static_cast<std::int64_t>(*sh)))
                return Fail(prefix() + "frame bounds larger than the logical screen");
        }
        width_ = w;
        height_ = h;
        return rect;
    }

    Status ReadRows(RowSink& sink) override {
        if (frame_.get() == nullptr) return Fail(prefix() + "no image");
        WICPixelFormatGUID native{};
        HRESULT hr = frame_->GetPixelFormat(&native);
        if (FAILED(hr)) return fail("unknown pixel format", hr);

        // 16-bit images are read in their own format so no precision is lost; everything else
        // goes through WIC's converter to 8-bit BGRA, which is exact for 8-bit sources.
        Layout layout = Layout::Bgra8;
        if (IsEqualGUID(native, GUID_WICPixelFormat16bppGray)) layout = Layout::Gray16;
        else if (IsEqualGUID(native, GUID_WICPixelFormat48bppRGB)) layout = Layout::Rgb48;
        else if (IsEqualGUID(native, GUID_WICPixelFormat64bppRGBA)) layout = Layout::Rgba64;
        else if (IsEqualGUID(native, GUID_WICPixelFormat32bppCMYK)) layout = Layout::Cmyk32;

        IWICBitmapSource* source = frame_.get();
        if (layout == Layout::Bgra8 && !IsEqualGUID(native, GUID_WICPixelFormat32bppBGRA)) {
            if (FAILED(hr = factory_->CreateFormatConverter(converter_.put())))
                return fail("cannot convert pixels", hr);
            hr = converter_->Initialize(frame_.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                        nullptr, 0.0, WICBitmapPaletteTypeCustom);
            if (FAILED(hr)) return fail("cannot convert pixels", hr);
            source = converter_.get();
        }

        const size_t stride = static_cast<size_t>(width_) * bytesPerPixel(layout);
        if (stride > MAXDWORD) return Fail(prefix() + "image too large");
        std::vector<BYTE> raw(stride);
        std::vector<Rgb16> pixels(width_);
        for (UINT y = 0; y < height_; ++y) {
            WICRect row{0, static_cast<INT>(y), static_cast<INT>(width_), 1};
            hr = source->CopyPixels(&row, static_cast<UINT>(stride), static_cast<UINT>(stride), raw.data());
            if (FAILED(hr)) return fail("decode error", hr);
            convertRow(layout, raw.data(), pixels);
            sink.Row(static_cast<std::int64_t>(y), pixels);
        }
        return {};
    }

private:
    std::string prefix() const {
        switch (format_) {
            case ImageFormat::Png: return "png: ";
            case ImageFormat::Jpeg: return "jpeg: ";
            case ImageFormat::Gif: return "gif: ";
            case ImageFormat::Unknown: break;
        }
        return "image: ";
    }

    std::unexpected<Error> fail(std::string_view what, HRESULT hr) const {
        return Fail(fmt::format("{}{} (0x{:08X})", prefix(), what, static_cast<std::uint32_t>(hr)));
    }

    static std::optional<std::uint64_t> readMeta(IWICMetadataQueryReader* reader, const wchar_t* name) {
        if (reader == nullptr) return std::nullopt;
        PropVar v;
        if (FAILED(reader->GetMetadataByName(name, v.put()))) return std::nullopt;
        return v.asUnsigned();
    }
    std::optional<std::uint64_t> frameMeta(const wchar_t* name) {
        ComPtr<IWICMetadataQueryReader> reader;
        if (FAILED(frame_->GetMetadataQueryReader(reader.put()))) return std::nullopt;
        return readMeta(reader.get(), name);
    }
    std::optional<std::uint64_t> containerMeta(const wchar_t* name) {
        ComPtr<IWICMetadataQueryReader> reader;
        if (FAILED(decoder_->GetMetadataQueryReader(reader.put()))) return std::nullopt;
        return readMeta(reader.get(), name);
    }

    // Declared first so COM outlives every interface below.
    ComScope com_;
    ImageFormat format_;
    std::span<const std::uint8_t> data_;
    ComPtr<IWICImagingFactory> factory_;
    ComPtr<IWICStream> stream_;
    ComPtr<IWICBitmapDecoder> decoder_;
    ComPtr<IWICBitmapFrameDecode> frame_;
    ComPtr<IWICFormatConverter> converter_;
    UINT width_ = 0, height_ = 0;
};

}  // namespace

Result<std::unique_ptr<ImageDecoder>> OpenImageDecoder(std::span<const std::uint8_t> data) {
    ImageFormat f = DetectFormat(data);
    if (f == ImageFormat::Unknown) return Fail("image: unknown format");
    return std::make_unique<WicDecoder>(f, data);
}

}  // namespace qvx::escpos
