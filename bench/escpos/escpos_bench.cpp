// The operation compiler and the image rasteriser.
//
// BM_BuildAutoVsUtf8 reports `ratio`: the time of Build on the 300-operation ticket with the
// `auto` text encoding divided by its time with UTF-8 (today's bytes), both measured in the
// same iteration. The target is at most 1.3.
//
// BM_RasterVsLibpng reports `ratio`: the time of imageToRaster on a 576 x 2000 PNG (base64
// text in, raster command out) divided by the time libpng alone takes to decode the same PNG
// bytes row by row into its native layout, both measured in the same iteration.

#include <csetjmp>
#include <ctime>
#include <cstring>

#include <benchmark/benchmark.h>
#include <png.h>

#include "escpos/escpos.h"
#include "escpos/image_fixtures.h"
#include "escpos/detail/raster.h"

namespace qvx::escpos {
namespace {

Operacion op(std::string name, std::vector<json::Value> args = {}) { return Operacion{std::move(name), std::move(args)}; }
json::Value str(std::string s) { return json::Value{std::move(s)}; }
json::Value num(double d) { return json::Value{d}; }

// A ticket's worth of mixed text operations, 300 in all.
std::vector<Operacion> mixedTicket() {
    std::vector<Operacion> ops;
    ops.push_back(op("Iniciar"));
    while (ops.size() < 299) {
        ops.push_back(op("EstablecerAlineacion", {num(static_cast<double>(ops.size() % 3))}));
        ops.push_back(op("EstablecerEnfatizado", {ops.size() % 2 ? json::Value{true} : str("0")}));
        ops.push_back(op("EstablecerTama\xC3\xB1oFuente", {num(1), str("2")}));
        ops.push_back(op("EscribirTexto", {str("2 x Caf\xC3\xA9 con leche          $ 3.500\n")}));
        ops.push_back(op("TextoSegunPaginaDeCodigos", {str("Total"), num(12.5)}));
        ops.push_back(op("Feed", {num(1)}));
    }
    ops.resize(299);
    ops.push_back(op("Corte"));
    return ops;
}

void BM_BuildMixedText(benchmark::State& state) {
    auto ops = mixedTicket();
    size_t bytes = 0;
    for (auto _ : state) {
        auto c = Build(ops);
        bytes = c->bytes.size();
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["stream_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildMixedText);

// Thread CPU time, so that other load on the machine does not skew the ratios.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_BuildAutoVsUtf8(benchmark::State& state) {
    auto ops = mixedTicket();
    double automatic = 0, utf8 = 0;
    size_t bytes = 0;
    bool flip = false;
    for (auto _ : state) {
        // Alternate the order so neither side always runs with warm caches.
        flip = !flip;
        for (int side = 0; side < 2; ++side) {
            bool useAuto = (side == 0) == flip;
            // A batch per reading, so that the clock's own cost does not flatten the ratio.
            double t0 = threadSeconds();
            for (int k = 0; k < 32; ++k) {
                auto c = Build(ops, {.Encoding = useAuto ? TextEncoding::Auto : TextEncoding::Utf8});
                benchmark::DoNotOptimize(c);
                if (useAuto) bytes = c->bytes.size();
            }
            (useAuto ? automatic : utf8) += threadSeconds() - t0;
        }
    }
    state.counters["ratio"] = automatic / utf8;
    state.counters["stream_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAutoVsUtf8);

// A receipt logo-like image: soft gradients with sharp-edged shapes and some noise.
testing::Bytes logoPng() {
    constexpr int w = 576, h = 2000;
    testing::PngImage img;
    img.width = w;
    img.height = h;
    img.colorType = PNG_COLOR_TYPE_RGB;
    img.pixels.reserve(w * h * 3);
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245 + 12345;
            int noise = static_cast<int>((seed >> 16) & 15);
            bool shape = ((x / 48 + y / 40) % 3 == 0) || ((x - 288) * (x - 288) + (y % 400 - 200) * (y % 400 - 200) < 90 * 90);
            int base = shape ? 30 : 140 + (x + y) % 100;
            img.pixels.push_back(static_cast<std::uint8_t>(base + noise));
            img.pixels.push_back(static_cast<std::uint8_t>(base + noise / 2));
            img.pixels.push_back(static_cast<std::uint8_t>(shape ? base : 255 - noise));
        }
    return testing::EncodePng(img);
}

struct MemReader {
    const testing::Bytes* data;
    size_t pos;
};

// libpng on its own: read the header and every row in the file's own layout, no transforms.
bool decodeWithLibpng(const testing::Bytes& data, std::vector<std::uint8_t>& row) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    MemReader rd{&data, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &rd, [](png_structp p, png_bytep out, size_t n) {
        auto* r = static_cast<MemReader*>(png_get_io_ptr(p));
        if (r->data->size() - r->pos < n) png_error(p, "eof");
        std::memcpy(out, r->data->data() + r->pos, n);
        r->pos += n;
    });
    png_read_info(png, info);
    png_uint_32 h = png_get_image_height(png, info);
    row.resize(png_get_rowbytes(png, info));
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void BM_LibpngDecode(benchmark::State& state) {
    auto png = logoPng();
    std::vector<std::uint8_t> row;
    for (auto _ : state) benchmark::DoNotOptimize(decodeWithLibpng(png, row));
    state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_LibpngDecode)->Unit(benchmark::kMillisecond);

void BM_ImageToRaster(benchmark::State& state) {
    std::string text = testing::Base64(logoPng());
    for (auto _ : state) benchmark::DoNotOptimize(imageToRaster(text));
}
BENCHMARK(BM_ImageToRaster)->Unit(benchmark::kMillisecond);

void BM_RasterVsLibpng(benchmark::State& state) {
    auto png = logoPng();
    std::string text = testing::Base64(png);
    std::vector<std::uint8_t> row;
    double ours = 0, alone = 0;
    bool flip = false;
    for (auto _ : state) {
        // Alternate the order so neither side always runs with warm caches.
        flip = !flip;
        for (int side = 0; side < 2; ++side) {
            double t0 = threadSeconds();
            if ((side == 0) == flip) {
                benchmark::DoNotOptimize(decodeWithLibpng(png, row));
                alone += threadSeconds() - t0;
            } else {
                auto r = imageToRaster(text);
                if (!r) state.SkipWithError(r.error().message().c_str());
                benchmark::DoNotOptimize(r);
                ours += threadSeconds() - t0;
            }
        }
    }
    state.counters["ratio"] = ours / alone;
    state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_RasterVsLibpng)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvx::escpos

BENCHMARK_MAIN();
