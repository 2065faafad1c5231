// Delivery of a payload to a loopback network printer, and the stub output.
//   <build>/bench/printout/printout_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "printout/printout.h"
#include "printout/detail/stub.h"
#include "printout/detail/tcp.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A printer that reads every connection to its end and throws the bytes away.
class SinkPrinter {
public:
    explicit SinkPrinter(const char* ip) : acceptor_(io_, tcp::endpoint(asio::ip::make_address(ip), 9100)) {
        // Started in the body, once every member is constructed, because the thread uses buf_, mu_
        // and cv_, which are declared after thread_.
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                tcp::socket s = acceptor_.accept(ec);
                // Reached when the destructor shuts the listening socket down; this is how the
                // thread ends.
                if (ec) return;
                std::size_t total = 0;
                while (true) {
                    // Connections are served one at a time, so the single buffer needs no lock. A
                    // sender that closes its side shows up here as end of file in ec.
                    std::size_t n = s.read_some(asio::buffer(buf_), ec);
                    total += n;
                    if (ec) break;
                }
                // Taken once per connection, after its last byte, so a waiter sees a connection
                // only when it has been read to the end.
                std::lock_guard lock(mu_);
                received_ += total;
                ++finished_;
                cv_.notify_all();
            }
        });
    }
    ~SinkPrinter() {
        boost::system::error_code ec;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
        // The join comes before close so that the acceptor is not used from two threads at once,
        // and before the members the thread uses are destroyed.
        thread_.join();
        acceptor_.close(ec);
    }
    // Waits until `n` connections have ended.
    void WaitFinished(long n) {
        std::unique_lock lock(mu_);
        // finished_ is a running total that is not reset, so a connection that ended before this
        // call still counts and the wait returns at once.
        cv_.wait(lock, [&] { return finished_ >= n; });
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::array<char, 1 << 16> buf_{};
    std::mutex mu_;
    std::condition_variable cv_;
    long finished_ = 0;
    std::size_t received_ = 0;
};

// Repeatable filler with an ESC at every fifth index and letters between: index 0 gives 0x1B, 1
// gives 'B', 5 gives 0x1B, 6 gives 'G'.
std::vector<std::uint8_t> escposLike(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 5 == 0 ? 0x1B : 'A' + i % 26);
    return v;
}

// The printer's acknowledgement of every byte (Acknowledged, as PrintRawTCP sends) against
// our kernel taking them (HandedOver): both counted once the printer has read everything, so
// the difference is what waiting for the acknowledgement costs the attempt.
void printRawTCP(benchmark::State& state, qvx::printout::detail::Delivery delivery) {
    // Listening before the first send, and set up outside the timed loop.
    SinkPrinter sink("127.0.0.41");
    auto data = escposLike(static_cast<std::size_t>(state.range(0)));
    long done = 0;
    for (auto _ : state) {
        auto st = qvx::printout::detail::SendRawTCP("127.0.0.41", 9100, data, std::chrono::seconds(10), delivery);
        if (!st) {
            state.SkipWithError(st.error().message().c_str());
            break;
        }
        // The target grows with each pass: the first waits for one ended connection, the second
        // for two.
        sink.WaitFinished(++done);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_PrintRawTCP(benchmark::State& state) { printRawTCP(state, qvx::printout::detail::Delivery::Acknowledged); }
void BM_PrintRawTCPHandedOver(benchmark::State& state) {
    printRawTCP(state, qvx::printout::detail::Delivery::HandedOver);
}
// Wall-clock time, because the reading happens on the sink's thread and the waits use no CPU time
// on this one.
BENCHMARK(BM_PrintRawTCP)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PrintRawTCPHandedOver)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_StubOutput(benchmark::State& state) {
    // The process id keeps two runs at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("qvx-bench-stub-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto data = escposLike(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto st = qvx::printout::detail::WriteStub(dir.string(), "Caja 1", data, std::chrono::system_clock::now());
        if (!st) {
            state.SkipWithError(st.error().message().c_str());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    // A failed write leaves the loop with break, not return, so the directory is removed in that
    // case too.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StubOutput)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_DumpText(benchmark::State& state) {
    auto data = escposLike(static_cast<std::size_t>(state.range(0)));
    // Keeps the compiler from discarding the unused result, and the work with it.
    for (auto _ : state) benchmark::DoNotOptimize(qvx::printout::detail::DumpText(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DumpText)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
