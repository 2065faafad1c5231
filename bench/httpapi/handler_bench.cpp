// The in-process cost of answering one request, sockets left out: the CORS layer, the Host
// check, routing and the health endpoint's JSON, or the status page's embedded file; and the
// origin test alone.
#include <benchmark/benchmark.h>

#include "httpapi/httpapi.h"
#include "httpapi/detail/server.h"
#include "httpapi/detail/ui_assets.h"
#include "security/security.h"

namespace {

using namespace qvx;

httpapi::ServerOptions benchOptions() {
    httpapi::ServerOptions o;
    o.allowedOrigins = {"app.quorvex.com", "pos.quorvex.com", "admin.quorvex.com", "localhost", "127.0.0.1", "::1"};
    return o;
}

void BM_HealthThroughHandler(benchmark::State& state) {
    auto server = httpapi::NewServer(benchOptions(), nullptr);
    auto handler = server->Handler();
    httpapi::Request req;
    req.method = "GET";
    req.path = "/health";
    req.headers = {{"Host", "127.0.0.1:17891"}, {"Origin", "http://localhost:5173"}};
    for (auto _ : state) {
        httpapi::ResponseWriter w;
        handler(w, req);
        benchmark::DoNotOptimize(w.body().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthThroughHandler);

// The status page as a browser asks for it; the counter is what its files add to the
// executable (budget: 100 KB).
void BM_StatusPageThroughHandler(benchmark::State& state) {
    auto server = httpapi::NewServer(benchOptions(), nullptr);
    auto handler = server->Handler();
    httpapi::Request req;
    req.method = "GET";
    req.path = "/ui";
    req.headers = {{"Host", "127.0.0.1:17891"}, {"Accept", "text/html"}};
    for (auto _ : state) {
        httpapi::ResponseWriter w;
        handler(w, req);
        benchmark::DoNotOptimize(w.body().data());
    }
    std::size_t embedded = 0;
    for (const auto& asset : httpapi::ui::Assets()) embedded += asset.body.size();
    state.counters["embedded_bytes"] = static_cast<double>(embedded);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusPageThroughHandler);

void BM_OriginAllowed(benchmark::State& state) {
    auto list = benchOptions().allowedOrigins;
    const char* origins[] = {"http://app.localhost:5173", "https://evil.example", "http://[::1]:8080"};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(security::OriginAllowed(origins[i++ % 3], list));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OriginAllowed);

}  // namespace

BENCHMARK_MAIN();
