// libpng reports fatal errors by longjmp: the function that calls it under setjmp keeps only
// trivially destructible locals, and everything it allocates lives in its caller.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <string>

#include "preview/detail/png.h"

namespace qvx::preview::detail {
namespace {

struct Sink {
    std::vector<std::uint8_t>* out;
    std::string error;
};

void onWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    try {
        sink->out->insert(sink->out->end(), data, data + size);
    } catch (...) {
        png_error(png, "out of memory");
    }
}

void onFlush(png_structp) {}

void onError(png_structp png, png_const_charp msg) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    try {
        sink->error = msg;
    } catch (...) {
    }
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

bool encode(png_structp png, png_infop info, Sink* sink, int width, int height, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, &onWrite, &onFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 1, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Filters do not help 1-bit pictures. Run-length matching finds what a ticket repeats
    // (blank paper, rules, flat areas of a logo) in about half the time of the default
    // strategy, for text tickets about twice the size.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_strategy(png, Z_RLE);
    // The page holds 1 for a printed dot; PNG greyscale holds 0 for black.
    png_set_invert_mono(png);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> EncodeGrey1(int width, int height, std::span<const std::uint8_t> ink) {
    std::vector<std::uint8_t> out;
    out.reserve(ink.size() / 4 + 1024);
    Sink sink{&out, {}};
    const std::size_t stride = (static_cast<std::size_t>(width) + 7) / 8;
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(ink.data() + static_cast<std::size_t>(y) * stride);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, &onError, &onWarning);
    if (png == nullptr) return Fail("png: cannot create the encoder");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return Fail("png: cannot create the encoder");
    }
    bool ok = encode(png, info, &sink, width, height, rows.data());
    png_destroy_write_struct(&png, &info);
    if (!ok) return Fail("png: " + sink.error);
    return out;
}

}  // namespace qvx::preview::detail
