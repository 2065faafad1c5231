// The ticket preview: rendering and PNG encoding of
//  - the README's example ticket followed by a 576 x 2000 raster image (BM_ImageTicket), and
//  - a ticket of 300 text operations (BM_TextTicket).
// Counters: CPU ms per ticket for the whole preview (ticket_ms = render_ms + encode_ms), the
// PNG's size, the share of the time spent encoding the PNG and the page faults of each step.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "escpos/escpos.h"
#include "preview/preview.h"

namespace qvx::preview {
namespace {

std::vector<std::uint8_t> compile(const std::vector<escpos::Operacion>& ops) {
    auto c = escpos::Build(ops);
    if (!c) std::abort();
    return std::move(c->bytes);
}

std::vector<escpos::Operacion> readmeTicket() {
    std::ifstream f(QVX_SOURCE_DIR "/docs/preview/ticket.json");
    std::stringstream ss;
    ss << f.rdbuf();
    auto v = json::Parse(ss.str());
    if (!v || !v->isObject()) std::abort();
    std::vector<escpos::Operacion> ops;
    for (const auto& e : std::get<json::Array>(json::FindField(std::get<json::Object>(v->v), "operaciones")->v))
        ops.push_back(*escpos::DecodeOperacion(e));
    return ops;
}

// GS v 0 of a 576 x 2000 logo-like picture: large shapes, stripes, a dithered gradient and
// some noise, so that the PNG encoder sees neither a blank nor a random picture.
std::vector<std::uint8_t> imageCommand() {
    constexpr int w = 576, h = 2000, row = w / 8;
    std::vector<std::uint8_t> out = {0x1D, 0x76, 0x30, 0x00, row, 0, h & 0xFF, h >> 8};
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int j = 0; j < row; ++j) {
            std::uint8_t b = 0;
            for (int k = 0; k < 8; ++k) {
                int x = 8 * j + k;
                int dx = x - 288, dy = (y % 500) - 250;
                bool dark = dx * dx + dy * dy < 180 * 180 && dx * dx + dy * dy > 120 * 120;  // rings
                dark = dark || (y % 500 > 420 && (x / 6) % 2 == 0);                      // stripes
                seed = seed * 1103515245u + 12345u;
                dark = dark || ((seed >> 16) % 1000) < static_cast<unsigned>(x * 400 / w);  // gradient
                if (dark) b |= static_cast<std::uint8_t>(0x80 >> k);
            }
            out.push_back(b);
        }
    }
    out.push_back(0x0A);
    return out;
}

std::vector<escpos::Operacion> textTicket() {
    auto op = [](std::string name, std::vector<json::Value> args = {}) {
        return escpos::Operacion{std::move(name), std::move(args)};
    };
    std::vector<escpos::Operacion> ops{op("Iniciar")};
    int i = 0;
    while (ops.size() < 299) {
        ops.push_back(op("EstablecerAlineacion", {json::Value{static_cast<double>(i % 3)}}));
        ops.push_back(op("EstablecerEnfatizado", {json::Value{i % 2 == 0}}));
        ops.push_back(op("EstablecerTama\xC3\xB1oFuente", {json::Value{1.0 + i % 2}, json::Value{1.0 + i % 2}}));
        ops.push_back(op("EscribirTexto", {json::Value{std::string("2 x Caf\xC3\xA9 con leche      3,00 \xE2\x82\xAC\n")}}));
        ops.push_back(op("Feed", {json::Value{1.0}}));
        ++i;
    }
    ops.resize(299);
    ops.push_back(op("Corte"));
    return ops;
}

// The machine is shared, so the split is measured in this thread's CPU time, which other
// processes do not inflate.
struct clock {
    static std::chrono::nanoseconds now() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
};

// Minor page faults of this thread: on a virtual machine one costs microseconds, so a few
// hundred of them weigh as much as the work, and whether freed memory went back to the system
// decides the split as much as the code does.
long faults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

void runPreview(benchmark::State& state, const std::vector<std::uint8_t>& stream) {
    double renderNs = 0, encodeNs = 0;
    long renderFaults = 0, encodeFaults = 0;
    std::size_t pngBytes = 0;
    int height = 0;
    for (auto _ : state) {
        long f0 = faults();
        auto t0 = clock::now();
        Page page = Render(stream);
        auto t1 = clock::now();
        long f1 = faults();
        auto png = EncodePNG(page);
        auto t2 = clock::now();
        long f2 = faults();
        if (!png) std::abort();
        renderFaults += f1 - f0;
        encodeFaults += f2 - f1;
        renderNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        encodeNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
        pngBytes = png->size();
        height = page.height;
        benchmark::DoNotOptimize(png);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["render_ms"] = renderNs / n / 1e6;
    state.counters["encode_ms"] = encodeNs / n / 1e6;
    state.counters["ticket_ms"] = (renderNs + encodeNs) / n / 1e6;
    state.counters["encode_share"] = encodeNs / (renderNs + encodeNs);
    state.counters["render_faults"] = static_cast<double>(renderFaults) / n;
    state.counters["encode_faults"] = static_cast<double>(encodeFaults) / n;
    state.counters["png_bytes"] = static_cast<double>(pngBytes);
    state.counters["rows"] = height;
    state.counters["stream_bytes"] = static_cast<double>(stream.size());
}

void BM_ImageTicket(benchmark::State& state) {
    auto stream = compile(readmeTicket());
    auto image = imageCommand();
    // The image goes before the closing feed and cut, where a logo or a coupon would be.
    stream.insert(stream.end() - 7, image.begin(), image.end());
    runPreview(state, stream);
}
BENCHMARK(BM_ImageTicket)->Unit(benchmark::kMillisecond);

void BM_TextTicket(benchmark::State& state) { runPreview(state, compile(textTicket())); }
BENCHMARK(BM_TextTicket)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvx::preview

BENCHMARK_MAIN();
