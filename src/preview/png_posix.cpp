// libpng reports fatal errors by longjmp: the function that calls it under setjmp keeps only
// trivially destructible locals, and everything it allocates lives in its caller.
#include <png.h>
#include <zlib.h>

#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "preview/png.h"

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

// Each encoding needs the same few large blocks (zlib's window, hash chains and symbol buffer:
// a quarter megabyte whatever the page). Given back to the C library they often go back to
// the system, and the next encoding faults every page in again: on a virtual machine some
// fifty faults took a third as long as the compression of a picture ticket. A thread keeps
// the large blocks of its last encoding instead, a fixed number of them up to a fixed total.
class BlockCache {
public:
    BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache() {
        for (std::size_t i = 0; i < count_; ++i) std::free(header(blocks_[i]));
    }

    void* take(std::size_t size) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (sizeOf(blocks_[i]) != size) continue;
            void* p = blocks_[i];
            blocks_[i] = blocks_[--count_];
            bytes_ -= size;
            return p;
        }
        if (size > SIZE_MAX - sizeof(Header)) return nullptr;
        auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
        if (h == nullptr) return nullptr;
        h->size = size;
        return h + 1;
    }

    void give(void* p) {
        std::size_t size = sizeOf(p);
        if (size >= kMinBlock && count_ < blocks_.size() && bytes_ + size <= kMaxBytes) {
            blocks_[count_++] = p;
            bytes_ += size;
            return;
        }
        std::free(header(p));
    }

private:
    // Smaller blocks come from memory the C library keeps anyway.
    static constexpr std::size_t kMinBlock = 4096;
    static constexpr std::size_t kMaxBytes = 512 * 1024;

    struct alignas(std::max_align_t) Header {
        std::size_t size;
    };
    static Header* header(void* p) { return static_cast<Header*>(p) - 1; }
    static std::size_t sizeOf(void* p) { return header(p)->size; }

    std::array<void*, 8> blocks_{};
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

thread_local BlockCache cache;

png_voidp onAlloc(png_structp, png_alloc_size_t size) { return cache.take(size); }

void onFree(png_structp, png_voidp p) {
    if (p != nullptr) cache.give(p);
}

bool encode(png_structp png, png_infop info, Sink* sink, int width, int height, const std::uint8_t* ink) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, &onWrite, &onFlush);
    // A two-colour palette with index 1 black takes the page's bits as they are: no inversion
    // pass, and blank paper is all zero bytes, filter bytes included, so its runs continue
    // from row to row (a fifth smaller for text tickets than 1-bit grey, which must invert).
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 1, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
    png_set_PLTE(png, info, palette, 2);
    // Filters do not help 1-bit pictures. Run-length matching finds what a ticket repeats
    // (blank paper, rules, flat areas of a logo) in about half the time of the default
    // strategy, for text tickets about twice the size.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_strategy(png, Z_RLE);
    png_write_info(png, info);
    const std::size_t stride = (static_cast<std::size_t>(width) + 7) / 8;
    for (int y = 0; y < height; ++y) png_write_row(png, ink + static_cast<std::size_t>(y) * stride);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> EncodeOneBit(int width, int height, std::span<const std::uint8_t> ink) {
    std::vector<std::uint8_t> out;
    out.reserve(ink.size() / 4 + 1024);
    Sink sink{&out, {}};

    png_structp png =
        png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &sink, &onError, &onWarning, nullptr, &onAlloc, &onFree);
    if (png == nullptr) return Fail("png: cannot create the encoder");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return Fail("png: cannot create the encoder");
    }
    bool ok = encode(png, info, &sink, width, height, ink.data());
    png_destroy_write_struct(&png, &info);
    if (!ok) return Fail("png: " + sink.error);
    return out;
}

}  // namespace qvx::preview::detail
