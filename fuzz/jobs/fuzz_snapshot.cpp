// Any bytes as the queue file. The decoder must never crash, leak or hang; whatever it
// accepts must come back unchanged when written out again, both through the encoder alone and
// through a store that loads the file, writes its snapshot and is loaded again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "jobs/job_json.h"
#include "jobs/store.h"

namespace fs = std::filesystem;
using namespace qvx::jobs;

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Never destroyed: the exit handler that removes it runs after static destructors would.
const std::string& workDir() {
    static const std::string& dir = *new std::string([] {
        qvx::SetLogSink([](std::string_view) {});
        std::string tmpl = (fs::temp_directory_path() / "qvx-fuzz-snapshot-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::atexit([] { std::error_code ec; fs::remove_all(workDir(), ec); });
        return tmpl;
    }());
    return dir;
}

bool sameTime(const Timestamp& a, const Timestamp& b) { return a == b && a.offsetSeconds == b.offsetSeconds; }

bool sameJob(const Job& a, const Job& b) {
    return a.ID == b.ID && a.RequestID == b.RequestID && a.PrinterName == b.PrinterName &&
           a.TargetHost == b.TargetHost && a.Source == b.Source && a.RawBase64 == b.RawBase64 &&
           a.Status == b.Status && a.Attempts == b.Attempts && a.MaxAttempts == b.MaxAttempts &&
           a.Error == b.Error && a.Warnings == b.Warnings && sameTime(a.CreatedAt, b.CreatedAt) &&
           sameTime(a.UpdatedAt, b.UpdatedAt) && sameTime(a.NextAttemptAt, b.NextAttemptAt);
}

bool validText(const Job& j) {
    for (const std::string* s : {&j.ID, &j.RequestID, &j.PrinterName, &j.TargetHost, &j.Source, &j.RawBase64,
                                 &j.Status, &j.Error})
        if (!qvx::text::IsValidUTF8(*s)) return false;
    for (const auto& w : j.Warnings)
        if (!qvx::text::IsValidUTF8(w)) return false;
    return true;
}

// The job as the next load will see it once written: bytes that are not UTF-8 come back as
// U+FFFD, everything else exactly.
Job rewritten(const Job& job) {
    std::string text = "[";
    detail::AppendJobObject(text, job, detail::kSnapshotElement);
    text.append("\n]");
    auto again = detail::DecodeSnapshot(text);
    if (!again) broken("a written job does not decode");
    if (again->size() != 1 || !again->front()) broken("a written job decodes to something else");
    Job out = std::move(*again->front());
    if (validText(job) && !sameJob(job, out)) broken("a job changed when written and read back");
    return out;
}

void checkEncoderRoundTrip(const std::vector<std::optional<Job>>& jobs) {
    for (const auto& job : jobs) {
        if (!job) continue;
        Job once = rewritten(*job);
        if (!validText(once) || !sameJob(rewritten(once), once)) broken("writing a job again changed it");
    }
}

std::map<std::string, Job> loadAll(const std::string& file) {
    auto clock = [] { return Timestamp{1'797'379'200, 0, 3600}; };  // 2026-12-16T01:00:00+01:00
    auto store = Store::NewStore(file, 4, {}, qvx::Minutes(10), nullptr, StoreOptions{.clock = clock});
    if (!store->Load()) broken("Load failed");  // a bad file is set aside, never a failure
    std::map<std::string, Job> out;
    for (auto& job : store->Recent(0)) {
        auto got = store->Get(job.ID);
        if (!got || !sameJob(*got, job)) broken("Get and Recent disagree");
        out.emplace(job.ID, std::move(job));
    }
    // Writing a new job writes the whole snapshot, loaded jobs included.
    const std::uint8_t raw[] = {0x1B, 0x40};
    if (!store->Enqueue("", "fuzz", "", "", raw, {})) broken("Enqueue failed");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto decoded = detail::DecodeSnapshot(text)) checkEncoderRoundTrip(*decoded);

    const std::string file = workDir() + "/queue.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));
    auto first = loadAll(file);
    auto second = loadAll(file);
    // The second load sees the first's jobs plus the one it added. (Text that is not UTF-8
    // comes back changed, ids included, so only the encoder's round trip covers it.)
    for (const auto& [id, job] : first)
        if (!validText(job)) return 0;
    if (second.size() != first.size() + 1) broken("jobs lost or added by a snapshot write");
    for (const auto& [id, job] : first) {
        auto it = second.find(id);
        if (it == second.end() || !sameJob(it->second, job)) broken("a job changed through a snapshot write");
    }
    return 0;
}
