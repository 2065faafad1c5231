// The snapshot's file is written without the store's mutex: readers, waiters and the worker go
// on while a write waits at its rename, and a change is shown only once the file holds it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "jobs/detail/job_json.h"
#include "jobs/detail/queue.h"
#include "jobs/jobs_fixtures.h"
#include "jobs/store.h"
#include "support/test_support.h"

namespace qvx::jobs {
namespace {

namespace fs = std::filesystem;
using qvx::testing::ReadFile;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;
using testing::Bytes;
using testing::FakeClock;
using testing::kEventLimit;
using testing::LogWaiter;

Timestamp at(std::string_view s) { return ParseRFC3339(s).value(); }

// The platform's file system, whose renames can be held at a gate and whose renames and
// directory syncs can be refused.
class GatedEnv final : public platform::Env {
public:
    enum class Step { Rename, SyncDir };

    // Renames from now on wait until Open.
    void Close() {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    void Open() {
        {
            std::lock_guard lock(mu_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    // Until a rename waits at the closed gate.
    bool WaitHeld() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kEventLimit, [&] { return held_ > 0; });
    }
    // The next call of `step` fails.
    void FailNext(Step step) {
        std::lock_guard lock(mu_);
        failing_ = step;
    }

    Result<std::optional<platform::FileBytes>> ReadWholeFile(const std::string& path) override {
        return base()->ReadWholeFile(path);
    }
    Result<std::unique_ptr<platform::WritableFile>> NewWritableFile(const std::string& path, unsigned mode) override {
        return base()->NewWritableFile(path, mode);
    }
    Result<std::unique_ptr<platform::WritableFile>> NewAppendableFile(const std::string& path, std::uint64_t keep,
                                                                      unsigned mode) override {
        return base()->NewAppendableFile(path, keep, mode);
    }
    Status RenameFile(const std::string& from, const std::string& to) override {
        {
            std::unique_lock lock(mu_);
            ++held_;
            cv_.notify_all();
            // Bounded, so that a failed test does not hang the store's thread for ever.
            cv_.wait_for(lock, kEventLimit, [&] { return !closed_; });
            --held_;
            if (refuse(Step::Rename)) return Fail("rename refused");
        }
        return base()->RenameFile(from, to);
    }
    Status SyncDir(const std::string& dir) override {
        {
            std::lock_guard lock(mu_);
            if (refuse(Step::SyncDir)) return Fail("Input/output error");
        }
        return base()->SyncDir(dir);
    }
    Status RemoveFile(const std::string& path) override { return base()->RemoveFile(path); }
    void MakeDirs(const std::string& dir) override { base()->MakeDirs(dir); }

private:
    static platform::Env* base() { return platform::Env::Default(); }
    bool refuse(Step step) {
        if (failing_ != step) return false;
        failing_.reset();
        return true;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    int held_ = 0;
    std::optional<Step> failing_;
};

// What a fresh encoding of the jobs gives, oldest first: the file every write must leave.
std::string encoded(const std::vector<Job>& newestFirst) {
    if (newestFirst.empty()) return "[]";
    std::string out = "[";
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
        out += it == newestFirst.rbegin() ? "\n  " : ",\n  ";
        detail::AppendJobObject(out, *it, detail::kSnapshotElement);
    }
    return out + "\n]";
}

template <class T>
bool ready(std::future<T>& f) {
    return f.wait_for(kEventLimit) == std::future_status::ready;
}

class WriterTest : public ::testing::Test {
protected:
    std::unique_ptr<Store> make(bool lanes = false, PrintFunc print = nullptr) {
        return Store::NewStore(file(), 3, {0}, std::chrono::hours(24), std::move(print),
                               StoreOptions{.workerTick = std::chrono::milliseconds(1),
                                            .clock = clock.Fn(),
                                            .env = &env,
                                            .lanes = lanes});
    }
    std::string file() const { return (dir.path() / "print_queue.json").string(); }

    LogWaiter log;
    TempDir dir;
    GatedEnv env;
    FakeClock clock{at("2026-03-01T10:00:00+01:00")};
};

// A cancellation waits at its rename. Meanwhile every reader answers and sees the job still
// pending, a waiter on it is not woken, the worker's passes go on and the file is unchanged;
// once the rename is let through, all of them see the cancellation.
TEST_F(WriterTest, AWriteHeldAtItsRenameHoldsUpNoReader) {
    for (bool lanes : {false, true}) {
        SCOPED_TRACE(lanes ? "lanes" : "ticking worker");
        const std::string queued = R"([
  {"id": "job_done", "requestId": "", "printerName": "P", "rawBase64": "eA==", "status": "done",
   "attempts": 1, "maxAttempts": 3, "createdAt": "2026-03-01T09:00:00+01:00",
   "updatedAt": "2026-03-01T09:00:00+01:00", "nextAttemptAt": "2026-03-01T09:00:00+01:00"},
  {"id": "job_later", "requestId": "", "printerName": "P", "rawBase64": "eQ==", "status": "pending",
   "attempts": 0, "maxAttempts": 3, "createdAt": "2026-03-01T09:30:00+01:00",
   "updatedAt": "2026-03-01T09:30:00+01:00", "nextAttemptAt": "2030-01-01T00:00:00Z"}
])";
        WriteFile(file(), queued);
        auto store = make(lanes);
        ASSERT_TRUE(store->Load());
        std::thread worker([&] { store->RunWorker(); });
        auto waiter = std::async(std::launch::async, [&] { return store->WaitResult("job_later", kEventLimit); });

        env.Close();
        auto cancel = std::async(std::launch::async, [&] { return store->Cancel("job_later"); });
        ASSERT_TRUE(env.WaitHeld());

        auto reads = std::async(std::launch::async, [&] {
            auto recent = store->Recent(0);
            EXPECT_EQ(recent.size(), 2u);
            for (const Job& j : recent) EXPECT_NE(j.Status, JobStatus::Canceled) << j.ID;
            auto later = store->Get("job_later");
            EXPECT_TRUE(later && later->Status == JobStatus::Pending);
            auto now = store->WaitResult("job_later", Duration::zero());
            EXPECT_TRUE(now && now->Status == JobStatus::Pending);
            auto done = store->WaitResult("job_done", kEventLimit);
            EXPECT_TRUE(done && done->Status == JobStatus::Done);
            // A change that changes nothing does not wait for the write either.
            auto refused = store->Cancel("job_done");
            EXPECT_FALSE(refused);
        });
        const bool answered = ready(reads);
        EXPECT_TRUE(answered) << "a reader waited for the write";
        EXPECT_TRUE(clock.WaitReads(20)) << "the worker waited for the write";
        EXPECT_EQ(ReadFile(file()), queued);
        EXPECT_NE(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready);

        env.Open();
        ASSERT_TRUE(ready(cancel));
        auto canceled = cancel.get();
        ASSERT_TRUE(canceled);
        EXPECT_EQ(canceled->Status, JobStatus::Canceled);
        ASSERT_TRUE(ready(waiter));
        auto woken = waiter.get();
        EXPECT_TRUE(woken && woken->Status == JobStatus::Canceled);
        EXPECT_EQ(store->Get("job_later")->Status, JobStatus::Canceled);
        EXPECT_EQ(ReadFile(file()), encoded(store->Recent(0)));
        store->Stop();
        worker.join();
        if (answered) reads.get();
    }
}

// The repeat of a request whose write is still held is answered with that job once it is in,
// never with a second one.
TEST_F(WriterTest, ARequestRepeatedDuringItsWriteGetsTheSameJob) {
    auto store = make();
    env.Close();
    auto first = std::async(std::launch::async, [&] { return store->Enqueue("r-1", {"P", ""}, "", Bytes("a"), {}); });
    ASSERT_TRUE(env.WaitHeld());
    auto repeat = std::async(std::launch::async, [&] { return store->Enqueue("r-1", {"P", ""}, "", Bytes("a"), {}); });
    auto reads = std::async(std::launch::async, [&] { return store->Recent(0); });
    ASSERT_TRUE(ready(reads));
    EXPECT_TRUE(reads.get().empty());
    env.Open();
    ASSERT_TRUE(ready(first));
    ASSERT_TRUE(ready(repeat));
    auto a = first.get(), b = repeat.get();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->created);
    EXPECT_FALSE(b->created);
    EXPECT_EQ(a->job.ID, b->job.ID);
    EXPECT_EQ(store->Recent(0).size(), 1u);
    EXPECT_EQ(ReadFile(file()), encoded(store->Recent(0)));
}

// The worker finds a due job while its cancellation is being written: once that write is in,
// the start is made again, finds nothing to print and prints nothing.
TEST_F(WriterTest, AStartMadeAgainAfterACancellationPrintsNothing) {
    testing::FakePrinter printer;
    auto store = make(false, printer.Fn());
    auto job = store->Enqueue("", {"P", ""}, "", Bytes("a"), {});
    ASSERT_TRUE(job);
    env.Close();
    auto cancel = std::async(std::launch::async, [&] { return store->Cancel(job->job.ID); });
    ASSERT_TRUE(env.WaitHeld());
    std::thread worker([&] { store->RunWorker(); });
    ASSERT_TRUE(clock.WaitReads(1));  // the worker's start, which waits for the write
    env.Open();
    ASSERT_TRUE(ready(cancel));
    ASSERT_TRUE(cancel.get());
    ASSERT_TRUE(clock.WaitReads(20));
    store->Stop();
    worker.join();
    EXPECT_TRUE(printer.Calls().empty());
    EXPECT_EQ(store->Get(job->job.ID)->Status, JobStatus::Canceled);
}

// A refused enqueue leaves the queue and the file as they were, byte for byte: before its
// rename, or after it, when the file is written again without it at once.
TEST_F(WriterTest, AFailedEnqueueLeavesTheQueueAndTheFileAsTheyWere) {
    for (auto step : {GatedEnv::Step::Rename, GatedEnv::Step::SyncDir}) {
        SCOPED_TRACE(step == GatedEnv::Step::Rename ? "rename" : "directory sync");
        fs::remove(file());
        auto store = make();
        auto kept = store->Enqueue("", {"P", ""}, "", Bytes("a"), {"w"});
        ASSERT_TRUE(kept);
        const std::string before = ReadFile(file());

        env.FailNext(step);
        auto refused = store->Enqueue("lost", {"P", ""}, "", Bytes("b"), {});
        ASSERT_FALSE(refused);
        auto recent = store->Recent(0);
        ASSERT_EQ(recent.size(), 1u);
        EXPECT_EQ(recent[0].ID, kept->job.ID);
        EXPECT_EQ(ReadFile(file()), before);
        EXPECT_FALSE(fs::exists(file() + ".tmp"));

        // Nothing was shown: the next request with that id is new.
        auto retry = store->Enqueue("lost", {"P", ""}, "", Bytes("b"), {});
        ASSERT_TRUE(retry);
        EXPECT_TRUE(retry->created);
        EXPECT_EQ(ReadFile(file()), encoded(store->Recent(0)));
    }
}

// A cancellation whose write failed stands; the retry catches the file up, and it too writes
// without holding up the readers.
TEST_F(WriterTest, TheRetryOfAStandingChangeHoldsUpNoReader) {
    auto store = make();
    auto job = store->Enqueue("", {"P", ""}, "", Bytes("a"), {});
    ASSERT_TRUE(job);
    const std::string before = ReadFile(file());
    env.FailNext(GatedEnv::Step::Rename);
    auto canceled = store->Cancel(job->job.ID);
    ASSERT_TRUE(canceled);
    EXPECT_EQ(store->Get(job->job.ID)->Status, JobStatus::Canceled);
    EXPECT_EQ(ReadFile(file()), before);

    env.Close();
    std::thread worker([&] { store->RunWorker(); });
    ASSERT_TRUE(env.WaitHeld());
    auto reads = std::async(std::launch::async, [&] { return store->Get(job->job.ID); });
    ASSERT_TRUE(ready(reads));
    EXPECT_EQ(reads.get()->Status, JobStatus::Canceled);
    env.Open();
    EXPECT_TRUE(log.WaitLine("jobs: snapshot guardado de nuevo en " + file() + " tras un fallo"));
    EXPECT_EQ(ReadFile(file()), encoded(store->Recent(0)));
    store->Stop();
    worker.join();
}

// After every kind of change the file is what a fresh encoding of the queue gives: jobs
// created at the same instant in filing order, a job created earlier before them, changed jobs
// in their places, removed ones gone.
TEST_F(WriterTest, EachWriteGivesTheFileAFreshEncodingWould) {
    testing::FakePrinter printer;
    printer.Script({"", "jam"});
    auto store = make(false, printer.Fn());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto r = store->Enqueue("r" + std::to_string(i), {"P", ""}, "", Bytes("job " + std::to_string(i)), {});
        ASSERT_TRUE(r);
        ids.push_back(r->job.ID);
        EXPECT_EQ(ReadFile(file()), encoded(store->Recent(0)));
    }
    clock.Advance(std::chrono::seconds(-1));
    ASSERT_TRUE(store->Enqueue("", {"", "10.0.0.9"}, "pos", Bytes("early"), {"<w>"}));
    EXPECT_EQ(ReadFile(file()), encoded(store->Recent(0)));
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(store->Cancel(ids[1]));
    EXPECT_EQ(ReadFile(file()), encoded(store->Recent(0)));
    ASSERT_TRUE(store->Reprint(ids[0]));
    EXPECT_EQ(ReadFile(file()), encoded(store->Recent(0)));

    std::thread worker([&] { store->RunWorker(); });
    std::thread cleanup([&] { store->RunCleanup(std::chrono::milliseconds(1)); });
    for (const Job& j : store->Recent(0)) ASSERT_TRUE(store->WaitResult(j.ID, kEventLimit)) << j.ID;
    EXPECT_EQ(ReadFile(file()), encoded(store->Recent(0)));
    clock.Advance(std::chrono::hours(25));
    EXPECT_TRUE(log.WaitLine("jobs: 5 trabajos terminales purgados"));
    store->Stop();
    worker.join();
    cleanup.join();
    EXPECT_EQ(ReadFile(file()), "[]");
}

// The order a batch foretells is the order its application leaves, whatever it does: new jobs
// created at the same instant as held ones, earlier than all, a job given another creation
// time, changes in place, removals.
TEST(Batch, PreviewForetellsTheOrderApplyLeaves) {
    const Timestamp t = at("2026-03-01T10:00:00Z");
    auto job = [&](std::string id, int seconds) {
        Job j;
        j.ID = std::move(id);
        j.Dest.PrinterName = "P";
        j.CreatedAt = j.UpdatedAt = j.NextAttemptAt = AddDuration(t, std::chrono::seconds(seconds));
        return j;
    };
    detail::Queue queue;
    std::lock_guard lock(queue.mu);
    for (auto [id, s] : {std::pair{"a", 0}, {"b", 0}, {"c", 1}, {"d", 2}, {"e", 2}}) queue.Insert(job(id, s));

    detail::Batch batch(queue);
    batch.Put(job("n1", 0));
    batch.Put(job("n0", -5));
    batch.Remove("c");
    Job changed = job("b", 0);
    changed.Status = JobStatus::Canceled;
    batch.Put(changed);
    batch.Put(job("d", -7));  // filed afresh
    batch.Put(job("n2", 2));
    batch.Put(job("n3", 0));
    Job again = job("n1", 0);
    again.Source = "second version";
    batch.Put(again);

    std::vector<std::string> foretold;
    for (const auto& u : batch.Preview()) {
        foretold.push_back(u.changed != nullptr ? u.changed->ID : u.kept->job.ID);
        if (u.changed != nullptr && u.changed->ID == "n1") {
            EXPECT_EQ(u.changed->Source, "second version");
        }
        if (u.kept != nullptr && u.changed == nullptr) {
            EXPECT_NE(u.kept->job.ID, "b");
        }
    }
    (void)batch.Apply();
    std::vector<std::string> applied;
    for (const detail::Entry* e : queue.ByAge()) applied.push_back(e->job.ID);
    EXPECT_EQ(foretold, applied);
    EXPECT_EQ(applied, (std::vector<std::string>{"d", "n0", "a", "b", "n1", "n3", "e", "n2"}));
}

}  // namespace
}  // namespace qvx::jobs
