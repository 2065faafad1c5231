// Image decoders on libpng, libjpeg(-turbo) and giflib, reading from memory.
//
// libpng and libjpeg report fatal errors by longjmp. Every function below that calls into them
// under setjmp keeps only trivially destructible locals; buffers live in the decoder objects,
// so a jump skips no destructor.

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "escpos/detail/image_decoder.h"

namespace qvx::escpos {
namespace {

// The largest product, 255 * 257 * 255 = 16,711,425, fits in 32 bits. Sample 200 at alpha 128
// gives 200 * 257 * 128 / 255 = 25800; alpha 255 leaves plain v * 257.
inline std::uint16_t premul8(std::uint32_t v, std::uint32_t a) {
    return static_cast<std::uint16_t>(v * 257 * a / 255);
}
// 65535 * 65535 = 4,294,836,225 still fits in an unsigned 32-bit value, so no wider type is
// needed; both arguments must stay within 16 bits.
inline std::uint16_t premul16(std::uint32_t v, std::uint32_t a) {
    return static_cast<std::uint16_t>(v * a / 65535);
}
// PNG stores 16-bit samples high byte first, and no byte swap is requested from libpng, so this
// reads them alike on every machine.
inline std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

// ---------------------------------------------------------------------------------------------
// PNG

// Limits on what libpng keeps of the chunks it does not skip: how many, and how large one
// chunk's buffer may be (the palette and tRNS need a few hundred bytes).
constexpr png_uint_32 kChunkCacheMax = 128;
constexpr png_alloc_size_t kChunkMallocMax = 1 << 20;

// ReadHeader runs readInfo; ReadRows runs prepare, sizes pixels_, then runs decode, which passes
// each row through convert to the sink. Each helper arms its own setjmp, because a jump target is
// valid only until the function that set it returns. Errors come back as false with the message in
// err_.
class PngDecoder final : public ImageDecoder {
public:
    explicit PngDecoder(std::span<const std::uint8_t> data) : data_(data) {}
    ~PngDecoder() override {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }

    ImageFormat Format() const override { return ImageFormat::Png; }

    Result<ImageRect> ReadHeader() override {
        if (!readInfo()) return Fail("png: " + err_);
        return ImageRect{0, 0, static_cast<std::int64_t>(width_), static_cast<std::int64_t>(height_)};
    }

    Status ReadRows(RowSink& sink) override {
        if (!prepare()) return Fail("png: " + err_);
        pixels_.resize(width_);
        if (!decode(sink)) return Fail("png: " + err_);
        return {};
    }

private:
    // libpng requires that this does not return. The message is copied into the object first,
    // since the jump discards the stack frames between here and setjmp.
    static void onError(png_structp png, png_const_charp msg) {
        auto* self = static_cast<PngDecoder*>(png_get_error_ptr(png));
        self->err_ = msg != nullptr ? msg : "decode error";
        png_longjmp(png, 1);
    }
    // Warnings are dropped; without a handler libpng would print them to stderr.
    static void onWarning(png_structp, png_const_charp) {}
    static void onRead(png_structp png, png_bytep out, size_t n) {
        auto* self = static_cast<PngDecoder*>(png_get_io_ptr(png));
        // pos_ never exceeds the size, so the subtraction cannot wrap, while pos_ + n could.
        // png_error does not return, so the copy runs only with enough data.
        if (self->data_.size() - self->pos_ < n) png_error(png, "unexpected end of data");
        std::memcpy(out, self->data_.data() + self->pos_, n);
        self->pos_ += n;
    }

    bool readInfo() {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &onError, &onWarning);
        if (png_ == nullptr) {
            err_ = "cannot create decoder";
            return false;
        }
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            err_ = "cannot create decoder";
            return false;
        }
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_read_fn(png_, this, &onRead);
        // Size limits are the caller's, applied after this header with their own messages.
        png_set_user_limits(png_, 0x7FFFFFFF, 0x7FFFFFFF);
        // Only the pixels are used. Text, colour profiles and the other ancillary chunks (all
        // but tRNS) are skipped unread, not inflated: a request full of compressed text would
        // otherwise cost CPU out of all proportion to its pixels.
        png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
        png_set_chunk_cache_max(png_, kChunkCacheMax);
        png_set_chunk_malloc_max(png_, kChunkMallocMax);
        // Reads up to the first image data chunk, so the palette and tRNS are known but no pixel
        // is decoded.
        png_read_info(png_, info_);
        png_uint_32 w = 0, h = 0;
        int depth = 0, colorType = 0, interlace = 0;
        png_get_IHDR(png_, info_, &w, &h, &depth, &colorType, &interlace, nullptr, nullptr);
        width_ = w;
        height_ = h;
        interlaced_ = interlace != PNG_INTERLACE_NONE;
        return true;
    }

    bool prepare() {
        if (setjmp(png_jmpbuf(png_))) return false;
        // Palette to RGB(A), grey below 8 bits to 8 by bit replication, tRNS to an alpha channel.
        png_set_expand(png_);
        // Transformations have to be requested before png_read_update_info, which works out the
        // resulting row layout that the getters below return.
        if (interlaced_) png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        // These describe the expanded rows, not the file: a palette image with tRNS turns into 4
        // channels of 8 bits, so 100 pixels take 400 bytes.
        channels_ = png_get_channels(png_, info_);
        depth_ = png_get_bit_depth(png_, info_);
        rowBytes_ = png_get_rowbytes(png_, info_);
        // convert relies on this: its default branches assume exactly 4 channels, and any depth
        // other than 8 is read as 16.
        if ((channels_ < 1 || channels_ > 4) || (depth_ != 8 && depth_ != 16)) {
            err_ = "unsupported pixel layout";
            return false;
        }
        return true;
    }

    // The sink may already have rows when this returns false, so the caller must go by the
    // returned status, not by the rows received.
    bool decode(RowSink& sink) {
        // Reserve the buffers before arming the jump so no allocation can be skipped over.
        if (interlaced_) {
            image_.resize(rowBytes_ * height_);
            rows_.resize(height_);
            for (size_t y = 0; y < height_; ++y) rows_[y] = image_.data() + y * rowBytes_;
        } else {
            image_.resize(rowBytes_);
        }
        if (setjmp(png_jmpbuf(png_))) return false;
        if (interlaced_) {
            png_read_image(png_, rows_.data());
            // No row is final until all passes are in, so the sink gets its rows only now, in
            // order.
            for (size_t y = 0; y < height_; ++y) {
                convert(rows_[y]);
                sink.Row(static_cast<std::int64_t>(y), pixels_);
            }
        } else {
            for (size_t y = 0; y < height_; ++y) {
                png_read_row(png_, image_.data(), nullptr);
                convert(image_.data());
                sink.Row(static_cast<std::int64_t>(y), pixels_);
            }
        }
        // Through IEND, so that truncated files are refused like other damage.
        png_read_end(png_, nullptr);
        return true;
    }

    // Turns one expanded row at p into pixels_. The step of p is channels times bytes per sample,
    // from 1 to 8 bytes.
    void convert(const std::uint8_t* p) {
        Rgb16* o = pixels_.data();
        const size_t w = width_;
        if (depth_ == 8) {
            switch (channels_) {
                case 1:
                    for (size_t x = 0; x < w; ++x, ++p) {
                        // 257 stretches 8 bits to 16 exactly: 0 stays 0 and 255 becomes 65535.
                        auto v = static_cast<std::uint16_t>(p[0] * 257);
                        o[x] = {v, v, v};
                    }
                    return;
                case 2:
                    for (size_t x = 0; x < w; ++x, p += 2) {
                        std::uint16_t v = premul8(p[0], p[1]);
                        o[x] = {v, v, v};
                    }
                    return;
                case 3:
                    for (size_t x = 0; x < w; ++x, p += 3)
                        o[x] = {static_cast<std::uint16_t>(p[0] * 257), static_cast<std::uint16_t>(p[1] * 257),
                                static_cast<std::uint16_t>(p[2] * 257)};
                    return;
                default:
                    for (size_t x = 0; x < w; ++x, p += 4)
                        o[x] = {premul8(p[0], p[3]), premul8(p[1], p[3]), premul8(p[2], p[3])};
                    return;
            }
        }
        switch (channels_) {
            case 1:
                for (size_t x = 0; x < w; ++x, p += 2) {
                    auto v = static_cast<std::uint16_t>(be16(p));
                    o[x] = {v, v, v};
                }
                return;
            case 2:
                for (size_t x = 0; x < w; ++x, p += 4) {
                    std::uint16_t v = premul16(be16(p), be16(p + 2));
                    o[x] = {v, v, v};
                }
                return;
            case 3:
                for (size_t x = 0; x < w; ++x, p += 6)
                    o[x] = {static_cast<std::uint16_t>(be16(p)), static_cast<std::uint16_t>(be16(p + 2)),
                            static_cast<std::uint16_t>(be16(p + 4))};
                return;
            default:
                for (size_t x = 0; x < w; ++x, p += 8) {
                    std::uint32_t a = be16(p + 6);
                    o[x] = {premul16(be16(p), a), premul16(be16(p + 2), a), premul16(be16(p + 4), a)};
                }
                return;
        }
    }

    std::span<const std::uint8_t> data_;
    size_t pos_ = 0;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::string err_;
    size_t width_ = 0, height_ = 0;
    bool interlaced_ = false;
    int channels_ = 0, depth_ = 0;
    size_t rowBytes_ = 0;
    std::vector<std::uint8_t> image_;
    std::vector<png_bytep> rows_;
    std::vector<Rgb16> pixels_;
};

// ---------------------------------------------------------------------------------------------
// JPEG

// Decoding memory beyond the row buffers: enough for a progressive image at the largest size
// the rasteriser accepts, far below what a hostile header could ask for.
constexpr long kJpegMemoryLimit = 96L * 1024 * 1024;

// Follows the same path as the PNG decoder: readHeader, then start, then decode with convert for
// each row. libjpeg reaches the object through pointers, cinfo_.err to err_ and err_.self to the
// decoder, so it must stay at one address for its whole life. Fatal errors jump; running out of
// data sets truncated_, which each helper tests itself.
class JpegDecoder final : public ImageDecoder {
public:
    explicit JpegDecoder(std::span<const std::uint8_t> data) : data_(data) {
        // The error manager has to be in place before jpeg_create_decompress, which can itself
        // fail and reports through it.
        cinfo_.err = jpeg_std_error(&err_.pub);
        err_.pub.error_exit = &onError;
        err_.pub.emit_message = &onMessage;
        err_.self = this;
    }
    ~JpegDecoder() override {
        if (created_) jpeg_destroy_decompress(&cinfo_);
    }

    ImageFormat Format() const override { return ImageFormat::Jpeg; }

    Result<ImageRect> ReadHeader() override {
        if (!readHeader()) return Fail("jpeg: " + msg_);
        return ImageRect{0, 0, static_cast<std::int64_t>(cinfo_.image_width),
                         static_cast<std::int64_t>(cinfo_.image_height)};
    }

    Status ReadRows(RowSink& sink) override {
        if (!start()) return Fail("jpeg: " + msg_);
        // The output size and component count are set by jpeg_start_decompress, so the buffers are
        // sized after start; a CMYK row of 576 pixels takes 576 * 4 = 2304 bytes.
        row_.resize(static_cast<size_t>(cinfo_.output_width) * static_cast<size_t>(cinfo_.output_components));
        pixels_.resize(cinfo_.output_width);
        if (!decode(sink)) return Fail("jpeg: " + msg_);
        return {};
    }

private:
    // pub must stay the first member: the callbacks get a pointer to it and cast it back to
    // ErrorMgr.
    struct ErrorMgr {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        JpegDecoder* self;
    };

    static void onError(j_common_ptr c) {
        auto* e = reinterpret_cast<ErrorMgr*>(c->err);
        e->self->setMessage(c);
        std::longjmp(e->jump, 1);
    }
    // Corrupt-data warnings are tolerated as the library repairs them, except running out of
    // data: the library would pad the image with grey and call it a success.
    static void onMessage(j_common_ptr c, int level) {
        auto* e = reinterpret_cast<ErrorMgr*>(c->err);
        // Level -1 marks a corrupt-data warning; trace messages have levels from 0 up. The
        // truncated_ test keeps the first message, and the function returns normally, leaving the
        // helpers to stop.
        if (level == -1 && c->err->msg_code == JWRN_JPEG_EOF && !e->self->truncated_) {
            e->self->truncated_ = true;
            e->self->setMessage(c);
        }
    }
    void setMessage(j_common_ptr c) {
        char buf[JMSG_LENGTH_MAX];
        c->err->format_message(c, buf);
        msg_ = buf;
    }

    bool readHeader() {
        if (setjmp(err_.jump)) return false;
        jpeg_create_decompress(&cinfo_);
        created_ = true;
        cinfo_.mem->max_memory_to_use = kJpegMemoryLimit;
        jpeg_mem_src(&cinfo_, data_.data(), static_cast<unsigned long>(data_.size()));
        // TRUE makes a file that holds only tables and no image an error.
        jpeg_read_header(&cinfo_, TRUE);
        if (truncated_) return false;
        return true;
    }

    bool start() {
        if (setjmp(err_.jump)) return false;
        // Must be chosen before jpeg_start_decompress. libjpeg turns YCCK into CMYK but not into
        // RGB, so the four-component kinds stay CMYK and convert does the rest.
        switch (cinfo_.jpeg_color_space) {
            case JCS_GRAYSCALE: cinfo_.out_color_space = JCS_GRAYSCALE; break;
            case JCS_CMYK:
            case JCS_YCCK: cinfo_.out_color_space = JCS_CMYK; break;
            default: cinfo_.out_color_space = JCS_RGB; break;
        }
        jpeg_start_decompress(&cinfo_);
        // A progressive file is read to its end inside jpeg_start_decompress, so missing data can
        // show up already here.
        if (truncated_) return false;
        return true;
    }

    bool decode(RowSink& sink) {
        if (setjmp(err_.jump)) return false;
        JSAMPROW rows[1] = {row_.data()};
        while (cinfo_.output_scanline < cinfo_.output_height) {
            // Taken before the read, which advances output_scanline.
            JDIMENSION y = cinfo_.output_scanline;
            // truncated_ is tested after each read, so a row the library padded does not reach the
            // sink.
            if (jpeg_read_scanlines(&cinfo_, rows, 1) != 1 || truncated_) {
                if (!truncated_) msg_ = "unexpected end of data";
                return false;
            }
            convert();
            sink.Row(static_cast<std::int64_t>(y), pixels_);
        }
        jpeg_finish_decompress(&cinfo_);
        // jpeg_finish_decompress reads on to the end marker and may meet the end of data only
        // there.
        return !truncated_;
    }

    void convert() {
        const std::uint8_t* p = row_.data();
        Rgb16* o = pixels_.data();
        const size_t w = pixels_.size();
        switch (cinfo_.out_color_space) {
            case JCS_GRAYSCALE:
                for (size_t x = 0; x < w; ++x, ++p) {
                    auto v = static_cast<std::uint16_t>(p[0] * 257);
                    o[x] = {v, v, v};
                }
                return;
            case JCS_CMYK:
                // Stored inverted (Adobe): the value is the amount of paper left uncovered.
                for (size_t x = 0; x < w; ++x, p += 4) {
                    // The factor 257u keeps the product unsigned: it can reach 65535 * 65535,
                    // which overflows a signed 32-bit int. Stored c = 128 and k = 128 give 32896 *
                    // 32896 / 65535 = 16512; k = 0 gives black.
                    std::uint32_t k = p[3] * 257u;
                    o[x] = {static_cast<std::uint16_t>(p[0] * 257u * k / 65535),
                            static_cast<std::uint16_t>(p[1] * 257u * k / 65535),
                            static_cast<std::uint16_t>(p[2] * 257u * k / 65535)};
                }
                return;
            default:
                for (size_t x = 0; x < w; ++x, p += 3)
                    o[x] = {static_cast<std::uint16_t>(p[0] * 257), static_cast<std::uint16_t>(p[1] * 257),
                            static_cast<std::uint16_t>(p[2] * 257)};
                return;
        }
    }

    std::span<const std::uint8_t> data_;
    jpeg_decompress_struct cinfo_{};
    ErrorMgr err_{};
    bool created_ = false;
    bool truncated_ = false;
    std::string msg_;
    std::vector<std::uint8_t> row_;
    std::vector<Rgb16> pixels_;
};

// ---------------------------------------------------------------------------------------------
// GIF

class GifDecoder final : public ImageDecoder {
public:
    // ReadHeader leaves the library positioned at the first frame's pixel data, and ReadRows
    // continues from there; later frames are not read.
    explicit GifDecoder(std::span<const std::uint8_t> data) : data_(data) {}
    ~GifDecoder() override {
        if (gif_ != nullptr) {
            int err = 0;
            DGifCloseFile(gif_, &err);
        }
    }

    ImageFormat Format() const override { return ImageFormat::Gif; }

    Result<ImageRect> ReadHeader() override {
        int err = 0;
        // Reads the file header and logical screen through onRead, which finds the decoder in
        // UserData. On failure there is no gif_ to ask, so the code comes in err.
        gif_ = DGifOpen(this, &onRead, &err);
        if (gif_ == nullptr) return fail(err);
        // Extensions up to the first image descriptor; a graphic control extension there
        // carries the first frame's transparent index.
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return fail(gif_->Error);
            if (type == IMAGE_DESC_RECORD_TYPE) break;
            if (type == TERMINATE_RECORD_TYPE) return Fail("gif: no image");
            if (type != EXTENSION_RECORD_TYPE) return Fail("gif: unexpected record");
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif_, &code, &ext) == GIF_ERROR) return fail(gif_->Error);
            // ext[0] is the block's length, ext[1] its flags and ext[4] the transparent index.
            // Bytes 04 01 0A 00 07 give index 7; a later block with the flag clear cancels an
            // earlier index.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
                transparent_ = (ext[1] & 0x01) != 0 ? ext[4] : -1;
            // The remaining sub-blocks must be read off before the next record type can be; a null
            // ext marks the end.
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif_, &ext) == GIF_ERROR) return fail(gif_->Error);
        }
        if (DGifGetImageDesc(gif_) == GIF_ERROR) return fail(gif_->Error);
        const GifImageDesc& d = gif_->Image;
        // Summed in 64 bits so the test cannot overflow. Left 10 with width 100 needs a screen at
        // least 110 wide.
        if (static_cast<std::int64_t>(d.Left) + d.Width > gif_->SWidth ||
            static_cast<std::int64_t>(d.Top) + d.Height > gif_->SHeight)
            return Fail("gif: frame bounds larger than the logical screen");
        return ImageRect{d.Left, d.Top, d.Width, d.Height};
    }

    Status ReadRows(RowSink& sink) override {
        const GifImageDesc& d = gif_->Image;
        const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif_->SColorMap;
        if (map == nullptr) return Fail("gif: no color table");
        for (int i = 0; i < 256; ++i) {
            // Tested before the table size, so a transparent index beyond the table still gets a
            // defined entry.
            if (i == transparent_) {
                palette_[i] = {0, 0, 0};
            } else if (i < map->ColorCount) {
                const GifColorType& c = map->Colors[i];
                palette_[i] = {static_cast<std::uint16_t>(c.Red * 257), static_cast<std::uint16_t>(c.Green * 257),
                               static_cast<std::uint16_t>(c.Blue * 257)};
            }
        }
        // With 4 colours and transparent index 7 the limit is max(4, 8) = 8; with no transparency,
        // -1 + 1 = 0 leaves the table's size.
        const int limit = std::max(map->ColorCount, transparent_ + 1);
        const size_t w = static_cast<size_t>(d.Width), h = static_cast<size_t>(d.Height);
        pixels_.resize(w);

        // Checks and converts one line of indices. A bad index ends the decode before its row is
        // sent, though earlier rows have been.
        auto emit = [&](size_t y, const GifPixelType* line) -> Status {
            for (size_t x = 0; x < w; ++x) {
                if (line[x] >= limit) return Fail("gif: pixel index outside the color table");
                pixels_[x] = palette_[line[x]];
            }
            sink.Row(static_cast<std::int64_t>(y), pixels_);
            return {};
        };

        if (!d.Interlace) {
            line_.resize(w);
            for (size_t y = 0; y < h; ++y) {
                if (DGifGetLine(gif_, line_.data(), d.Width) == GIF_ERROR) return fail(gif_->Error);
                if (auto st = emit(y, line_.data()); !st) return st;
            }
            return {};
        }
        // Interlaced rows come in four passes; hold the frame's indices until all are in.
        line_.resize(w * h);
        // For 10 rows the passes fill 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
        static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (size_t y = static_cast<size_t>(kStart[pass]); y < h; y += static_cast<size_t>(kStep[pass]))
                if (DGifGetLine(gif_, line_.data() + y * w, d.Width) == GIF_ERROR) return fail(gif_->Error);
        for (size_t y = 0; y < h; ++y)
            if (auto st = emit(y, line_.data() + y * w); !st) return st;
        return {};
    }

private:
    // Returns fewer than n bytes at the end of the data, zero once it is used up; giflib treats a
    // short read as a failure.
    static int onRead(GifFileType* gif, GifByteType* out, int n) {
        auto* self = static_cast<GifDecoder*>(gif->UserData);
        size_t left = self->data_.size() - self->pos_;
        size_t take = n < 0 ? 0 : std::min(left, static_cast<size_t>(n));
        std::memcpy(out, self->data_.data() + self->pos_, take);
        self->pos_ += take;
        return static_cast<int>(take);
    }

    static std::unexpected<Error> fail(int code) {
        const char* s = GifErrorString(code);
        return Fail(std::string("gif: ") + (s != nullptr ? s : "decode error"));
    }

    std::span<const std::uint8_t> data_;
    size_t pos_ = 0;
    GifFileType* gif_ = nullptr;
    // -1 means no transparency and matches no index from 0 to 255.
    int transparent_ = -1;
    Rgb16 palette_[256] = {};
    std::vector<GifPixelType> line_;
    std::vector<Rgb16> pixels_;
};

}  // namespace

// Picks a decoder without parsing the image; the decoder keeps the span and does its parsing from
// ReadHeader on.
Result<std::unique_ptr<ImageDecoder>> OpenImageDecoder(std::span<const std::uint8_t> data) {
    switch (DetectFormat(data)) {
        case ImageFormat::Png: return std::make_unique<PngDecoder>(data);
        case ImageFormat::Jpeg: return std::make_unique<JpegDecoder>(data);
        case ImageFormat::Gif: return std::make_unique<GifDecoder>(data);
        case ImageFormat::Unknown: break;
    }
    return Fail("image: unknown format");
}

}  // namespace qvx::escpos
