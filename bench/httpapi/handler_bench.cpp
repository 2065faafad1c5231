// The in-process cost of answering one request, sockets left out: the CORS layer, the Host
// check, routing and the health endpoint's JSON; and the origin test alone.
#include <benchmark/benchmark.h>

#include "config/config.h"
#include "httpapi/httpapi.h"
#include "httpapi/server.h"
#include "security/security.h"

namespace {

using namespace qvx;

config::Config benchConfig() {
    config::Config c;
    c.Host = "127.0.0.1";
    c.AllowedOrigins = {"app.quorvex.com", "pos.quorvex.com", "admin.quorvex.com", "localhost", "127.0.0.1", "::1"};
    return c;
}

void BM_HealthThroughHandler(benchmark::State& state) {
    auto server = httpapi::NewServer(benchConfig(), nullptr);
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

void BM_OriginAllowed(benchmark::State& state) {
    auto list = benchConfig().AllowedOrigins;
    const char* origins[] = {"http://app.localhost:5173", "https://evil.example", "http://[::1]:8080"};
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(security::OriginAllowed(origins[i++ % 3], list));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OriginAllowed);

}  // namespace

BENCHMARK_MAIN();
