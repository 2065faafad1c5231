// Snapshot cost with a busy till's queue: 10,000 retained jobs of 4 KiB each.
//   Enqueue            one job added to the full store (snapshot rewritten and forced to disk)
//   EnqueueNoFlush     the same with the file system's syncs turned into no-ops
//   WriteRenameBaseline the same number of bytes written and renamed with plain system calls
//   WriteSyncRenameSyncBaseline  those bytes written, fsynced, renamed and the directory
//                      fsynced with plain system calls: the true limit of a durable write
//   GetWhileWriting    one job read while another thread enqueues into that store without
//                      pause: how long a reader (GET /jobs/{id}) waits on the writes
//   Load               restoring that snapshot into a new store
//   ResidentMemory     the process's resident set with those jobs held

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/base64.h"
#include "common/log.h"
#include "platform/fs.h"
#include "jobs/store.h"

namespace {

namespace fs = std::filesystem;
using qvx::jobs::Job;
using qvx::jobs::Store;

constexpr int kJobs = 10'000;
constexpr size_t kPayload = 4096;

// A private directory (under $QVX_BENCH_DIR, else /tmp), removed at exit.
struct WorkDir {
    std::string path;
    WorkDir() {
        const char* base = std::getenv("QVX_BENCH_DIR");
        path = std::string(base ? base : "/tmp") + "/qvx-jobs-bench-XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const std::string& workDir() {
    static const WorkDir dir;
    return dir.path;
}

std::vector<std::uint8_t> payload(int seed) {
    std::vector<std::uint8_t> p(kPayload);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31 + static_cast<size_t>(seed));
    return p;
}

// A snapshot of kJobs finished jobs, rewritten once through a store so that its bytes are
// the store's own.
const std::string& fullSnapshot() {
    static const std::string path = [] {
        std::string file = workDir() + "/full.json";
        std::string text = "[";
        qvx::jobs::Timestamp now = qvx::jobs::Timestamp::Now();
        for (int i = 0; i < kJobs; ++i) {
            Job j;
            j.ID = qvx::jobs::newJobID();
            j.Dest.PrinterName = "Caja " + std::to_string(i % 4);
            j.Source = "pos";
            j.Raw = qvx::jobs::Payload(payload(i));
            j.Status = qvx::jobs::JobStatus::Done;
            j.Attempts = 1;
            j.MaxAttempts = 4;
            j.CreatedAt = j.UpdatedAt = j.NextAttemptAt = now;
            if (i > 0) text += ',';
            qvx::jobs::AppendJobJSON(text, j);
        }
        text += ']';
        std::ofstream(file, std::ios::binary) << text;
        // Load and rewrite once so the file is in the snapshot's own indented form.
        auto store = Store::NewStore(file, 4, {}, std::chrono::hours(24), nullptr);
        if (!store->Load()) std::abort();
        if (!store->Enqueue("", {"x", ""}, "", payload(0), {})) std::abort();
        return file;
    }();
    return path;
}

void quiet() {
    qvx::SetLogSink([](std::string_view) {});
}

// The platform's file system without its syncs.
class NoFlushEnv final : public qvx::platform::Env {
public:
    class File final : public qvx::platform::WritableFile {
    public:
        explicit File(std::unique_ptr<qvx::platform::WritableFile> f) : f_(std::move(f)) {}
        qvx::Status Append(std::span<const std::string_view> c) override { return f_->Append(c); }
        qvx::Status Sync() override { return {}; }
        qvx::Status Close() override { return f_->Close(); }

    private:
        std::unique_ptr<qvx::platform::WritableFile> f_;
    };
    qvx::Result<std::optional<qvx::platform::FileBytes>> ReadWholeFile(const std::string& p) override {
        return base()->ReadWholeFile(p);
    }
    qvx::Result<std::unique_ptr<qvx::platform::WritableFile>> NewWritableFile(const std::string& p, unsigned m) override {
        auto f = base()->NewWritableFile(p, m);
        if (!f) return std::unexpected(f.error());
        return std::unique_ptr<qvx::platform::WritableFile>(std::make_unique<File>(std::move(*f)));
    }
    qvx::Result<std::unique_ptr<qvx::platform::WritableFile>> NewAppendableFile(const std::string& p, std::uint64_t k,
                                                                                unsigned m) override {
        auto f = base()->NewAppendableFile(p, k, m);
        if (!f) return std::unexpected(f.error());
        return std::unique_ptr<qvx::platform::WritableFile>(std::make_unique<File>(std::move(*f)));
    }
    qvx::Status RenameFile(const std::string& a, const std::string& b) override { return base()->RenameFile(a, b); }
    qvx::Status SyncDir(const std::string&) override { return {}; }
    qvx::Status RemoveFile(const std::string& p) override { return base()->RemoveFile(p); }
    void MakeDirs(const std::string& d) override { base()->MakeDirs(d); }

private:
    static qvx::platform::Env* base() { return qvx::platform::Env::Default(); }
};

void enqueueInto(benchmark::State& state, const std::string& name, qvx::platform::Env* env) {
    quiet();
    const std::string file = workDir() + "/" + name;
    fs::copy_file(fullSnapshot(), file, fs::copy_options::overwrite_existing);
    auto store = Store::NewStore(file, 4, {}, std::chrono::hours(24), nullptr, qvx::jobs::StoreOptions{.workerTick = std::chrono::milliseconds(500), .clock = {}, .env = env});
    if (!store->Load()) state.SkipWithError("load failed");
    auto raw = payload(1);
    (void)store->Enqueue("", {"warm", ""}, "", raw, {});  // encodes every restored job once
    for (auto _ : state) {
        auto r = store->Enqueue("", {"Caja 1", ""}, "", raw, {});
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.counters["snapshot_MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

void BM_Enqueue(benchmark::State& state) { enqueueInto(state, "enqueue.json", nullptr); }
BENCHMARK(BM_Enqueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnqueueNoFlush(benchmark::State& state) {
    static NoFlushEnv env;
    enqueueInto(state, "noflush.json", &env);
}
BENCHMARK(BM_EnqueueNoFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetWhileWriting(benchmark::State& state) {
    quiet();
    const std::string file = workDir() + "/reading.json";
    fs::copy_file(fullSnapshot(), file, fs::copy_options::overwrite_existing);
    auto store = Store::NewStore(file, 4, {}, std::chrono::hours(24), nullptr);
    if (!store->Load()) state.SkipWithError("load failed");
    auto raw = payload(1);
    auto read = store->Enqueue("", {"read", ""}, "", raw, {});
    if (!read) state.SkipWithError(read.error().message().c_str());
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::thread writer([&] {
        while (!stop) {
            if (store->Enqueue("", {"Caja 1", ""}, "", raw, {})) ++writes;
        }
    });
    while (writes == 0) std::this_thread::yield();  // a write under way from the start
    double longest = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto job = store->Get(read->job.ID);
        benchmark::DoNotOptimize(job);
        longest = std::max(longest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    writer.join();
    state.counters["longest_us"] = longest;
    state.counters["writes"] = static_cast<double>(writes.load());
}
BENCHMARK(BM_GetWhileWriting)->Unit(benchmark::kMicrosecond)->UseRealTime();

void writeRename(benchmark::State& state, bool sync) {
    std::string bytes;
    {
        std::ifstream in(fullSnapshot(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string file = workDir() + (sync ? "/synced.json" : "/baseline.json");
    const std::string tmp = file + ".tmp";
    for (auto _ : state) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const char* p = bytes.data();
        size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        if (sync) ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), file.c_str());
        if (sync) {
            int dir = ::open(workDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::fsync(dir);
            ::close(dir);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_WriteRenameBaseline(benchmark::State& state) { writeRename(state, false); }
BENCHMARK(BM_WriteRenameBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteSyncRenameSyncBaseline(benchmark::State& state) { writeRename(state, true); }
BENCHMARK(BM_WriteSyncRenameSyncBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load(benchmark::State& state) {
    quiet();
    const std::string& file = fullSnapshot();
    for (auto _ : state) {
        auto store = Store::NewStore(file, 4, {}, std::chrono::hours(24), nullptr);
        if (!store->Load()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(store.get());
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();

double residentMiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_ResidentMemory(benchmark::State& state) {
    quiet();
    const std::string& file = fullSnapshot();
    ::malloc_trim(0);
    double before = residentMiB();
    std::unique_ptr<Store> store;
    for (auto _ : state) {
        store = Store::NewStore(file, 4, {}, std::chrono::hours(24), nullptr);
        if (!store->Load()) state.SkipWithError("load failed");
        // One write fills every job's cached element, as in steady operation.
        (void)store->Enqueue("", {"x", ""}, "", payload(2), {});
    }
    state.counters["rss_peak_MiB"] = residentMiB();
    // What stays held once the allocator hands back the pages that loading left free.
    ::malloc_trim(0);
    state.counters["rss_MiB"] = residentMiB();
    state.counters["rss_before_MiB"] = before;
    state.counters["snapshot_MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
