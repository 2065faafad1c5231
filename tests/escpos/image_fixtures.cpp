/*
 * Builds PNG, GIF and JPEG files in memory for the image tests. The three encoders follow one
 * path: the image description goes to the codec library, its output is gathered in memory, and the
 * finished bytes are returned. SolidPng goes through EncodePng, while the deliberately undecodable
 * PNG is put together chunk by chunk without libpng. The order of the library calls matters,
 * because headers and colour tables must be set before the pixels.
 */
#include "escpos/image_fixtures.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "common/base64.h"

namespace qvx::escpos::testing {

Bytes EncodePng(const PngImage& s) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports a failed call by jumping back here, and this branch turns that into an
    // exception after destroying both structs.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png encode failed");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), s.bitDepth,
                 s.colorType, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> pal;
    for (size_t i = 0; i + 2 < s.palette.size(); i += 3) pal.push_back({s.palette[i], s.palette[i + 1], s.palette[i + 2]});
    if (!pal.empty()) png_set_PLTE(png, info, pal.data(), static_cast<int>(pal.size()));
    png_color_16 trans{};
    // Palette images take one alpha per entry, and entries past the end of the list stay opaque.
    // Grey and RGB images instead name a single colour that counts as transparent.
    if (!s.paletteAlpha.empty())
        png_set_tRNS(png, info, s.paletteAlpha.data(), static_cast<int>(s.paletteAlpha.size()), nullptr);
    if (s.trnsGrey) {
        trans.gray = *s.trnsGrey;
        png_set_tRNS(png, info, nullptr, 0, &trans);
    }
    if (s.trnsRgb) {
        trans.red = (*s.trnsRgb)[0];
        trans.green = (*s.trnsRgb)[1];
        trans.blue = (*s.trnsRgb)[2];
        png_set_tRNS(png, info, nullptr, 0, &trans);
    }
    png_write_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    if (s.pixels.size() != rowBytes * static_cast<size_t>(s.height)) throw std::runtime_error("png fixture size");
    std::vector<png_bytep> rows(static_cast<size_t>(s.height));
    // The row pointers aim straight into s.pixels, which is why its size had to equal rowBytes *
    // height. Rows are padded to whole bytes, so 10 pixels of 1 bit take 2 bytes.
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = const_cast<png_bytep>(s.pixels.data() + y * rowBytes);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

Bytes SolidPng(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    PngImage s;
    s.width = width;
    s.height = height;
    s.colorType = PNG_COLOR_TYPE_RGBA;
    for (int i = 0; i < width * height; ++i) s.pixels.insert(s.pixels.end(), {r, g, b, a});
    return EncodePng(s);
}

namespace {

void putBE32(Bytes& b, std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(v >> sh));
}

void chunk(Bytes& out, const char* type, const Bytes& data) {
    // The length counts the data alone, whereas the CRC covers type and data, so an empty IEND has
    // length 0 but still a CRC over its four letters.
    putBE32(out, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    putBE32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<unsigned>(body.size()))));
}

}  // namespace

Bytes PngWithBrokenData(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    putBE32(ihdr, width);
    putBE32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, not interlaced
    chunk(out, "IHDR", ihdr);
    // The chunk framing and CRCs are correct, so a decoder gets as far as inflating. There 0xFF
    // fails at once, since the low four bits must be 8 for deflate.
    chunk(out, "IDAT", {0xFF, 0xFF, 0xFF, 0xFF});
    chunk(out, "IEND", {});
    return out;
}

Bytes EncodeGif(int screenWidth, int screenHeight, const std::vector<std::uint8_t>& globalColors,
                const std::vector<GifFrame>& frames) {
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out,
                                [](GifFileType* g, const GifByteType* data, int n) {
                                    auto* o = static_cast<Bytes*>(g->UserData);
                                    o->insert(o->end(), data, data + n);
                                    return n;
                                },
                                &err);
    auto makeMap = [](const std::vector<std::uint8_t>& rgb) -> ColorMapObject* {
        if (rgb.empty()) return nullptr;
        int n = static_cast<int>(rgb.size() / 3);
        // GIF colour tables hold a power of two entries, here at least 2, so 3 colours are padded
        // to 4 with black.
        int size = 2;
        while (size < n) size *= 2;
        std::vector<GifColorType> colors(static_cast<size_t>(size));
        for (int i = 0; i < n; ++i) colors[static_cast<size_t>(i)] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
        return GifMakeMapObject(size, colors.data());
    };
    ColorMapObject* global = makeMap(globalColors);
    // Must come before the screen descriptor, whose call writes the file signature; the
    // transparency extension belongs to GIF89a.
    EGifSetGifVersion(gif, true);
    if (EGifPutScreenDesc(gif, screenWidth, screenHeight, 8, 0, global) == GIF_ERROR)
        throw std::runtime_error("gif screen");
    for (const auto& f : frames) {
        if (f.transparent >= 0) {
            // The first byte flags that a transparent index is present, the middle two are a zero
            // delay, and the last is the index. The block applies to the image that follows it.
            GifByteType gce[4] = {0x01, 0, 0, static_cast<GifByteType>(f.transparent)};
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
        }
        ColorMapObject* local = makeMap(f.localColors);
        if (EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlace, local) == GIF_ERROR)
            throw std::runtime_error("gif image desc");
        std::vector<GifPixelType> line(static_cast<size_t>(f.width));
        auto putRow = [&](int y) {
            // EGifPutLine wants a writable buffer, so each row is copied and the frame stays
            // untouched. indices must hold width * height entries.
            std::memcpy(line.data(), f.indices.data() + static_cast<size_t>(y) * static_cast<size_t>(f.width),
                        line.size());
            if (EGifPutLine(gif, line.data(), f.width) == GIF_ERROR) throw std::runtime_error("gif line");
        };
        if (f.interlace) {
            // giflib writes lines in the order given, so the interlace order is produced here.
            // With height 10 the rows go 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
            const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int p = 0; p < 4; ++p)
                for (int y = start[p]; y < f.height; y += step[p]) putRow(y);
        } else {
            for (int y = 0; y < f.height; ++y) putRow(y);
        }
        if (local != nullptr) GifFreeMapObject(local);
    }
    EGifCloseFile(gif, &err);
    if (global != nullptr) GifFreeMapObject(global);
    return out;
}

Bytes EncodeJpeg(const JpegImage& s) {
    jpeg_compress_struct c{};
    jpeg_error_mgr jerr{};
    c.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = static_cast<JDIMENSION>(s.width);
    c.image_height = static_cast<JDIMENSION>(s.height);
    c.input_components = s.components;
    c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 3 ? JCS_RGB : JCS_CMYK;
    // Derives the JPEG settings from in_color_space, so it must follow that assignment and precede
    // the quality and progressive calls, whose settings it would otherwise overwrite.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, s.quality, TRUE);
    if (s.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    size_t stride = static_cast<size_t>(s.width) * static_cast<size_t>(s.components);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(s.pixels.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    // buf and size are final only after this call. jpeg_mem_dest allocated the buffer because buf
    // started null, and destroying the compressor does not release it, hence the free below.
    jpeg_finish_compress(&c);
    Bytes out(buf, buf + size);
    jpeg_destroy_compress(&c);
    std::free(buf);
    return out;
}

std::string Base64(const Bytes& b) { return base64::Encode(b); }

}  // namespace qvx::escpos::testing
