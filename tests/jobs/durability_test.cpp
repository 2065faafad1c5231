// The snapshot against a file system that fails calls and loses power: what a caller was told
// is saved survives, and a store whose write failed catches up.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

#include "jobs/fault_env.h"
#include "jobs/jobs_fixtures.h"
#include "jobs/store.h"

namespace qvx::jobs {
namespace {

using testing::Bytes;
using testing::FakePrinter;
using testing::FaultEnv;
using testing::LogWaiter;
using Op = FaultEnv::Op;

const std::string kDir = "/data";
const std::string kFile = "/data/print_queue.json";
const std::string kTmp = kFile + ".tmp";

std::unique_ptr<Store> newStore(FaultEnv& env, PrintFunc print = nullptr,
                                Duration tick = std::chrono::milliseconds(2), std::function<Timestamp()> clock = {}) {
    return Store::NewStore(kFile, 3, {0}, std::chrono::hours(24), std::move(print),
                           StoreOptions{.workerTick = tick, .clock = std::move(clock), .env = &env});
}

long countOf(FaultEnv& env, const std::string& line) {
    long n = 0;
    for (const auto& l : env.Trace()) n += l == line;
    return n;
}

FaultEnv::Fault failOn(Op which, std::string message) {
    return [which, message](Op op, const std::string&) -> std::optional<Error> {
        if (op == which) return Error(message);
        return std::nullopt;
    };
}

std::set<std::string> idsOf(Store& store) {
    std::set<std::string> ids;
    for (const auto& j : store.Recent(0)) ids.insert(j.ID);
    return ids;
}

TEST(Durability, EachWriteSyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
    FaultEnv env;
    auto store = newStore(env);
    ASSERT_TRUE(store->Load());
    ASSERT_TRUE(store->Enqueue("", {"P", ""}, "", Bytes("x"), {}));
    EXPECT_EQ(env.Trace(), (std::vector<std::string>{"read " + kFile, "open " + kTmp, "append " + kTmp,
                                                     "sync " + kTmp, "close " + kTmp, "rename " + kTmp,
                                                     "syncdir " + kDir}));
}

// Every call of a write can fail; the enqueue then fails with the step's message, keeps no
// job, and the file still loads with what it held before.
TEST(Durability, AFailedCallUndoesTheEnqueue) {
    struct Case {
        Op op;
        const char* context;
    } cases[] = {
        {Op::Open, "cannot write queue tmp: "},        {Op::Append, "cannot write queue tmp: "},
        {Op::Sync, "cannot write queue tmp: "},        {Op::Close, "cannot write queue tmp: "},
        {Op::Rename, "cannot replace queue file: "},   {Op::SyncDir, "cannot replace queue file: "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(ToString(tc.op));
        FaultEnv env;
        auto store = newStore(env);
        auto kept = store->Enqueue("kept", {"P", ""}, "", Bytes("a"), {});
        ASSERT_TRUE(kept);

        env.SetFault(failOn(tc.op, "No space left on device"));
        auto r = store->Enqueue("lost", {"P", ""}, "", Bytes("b"), {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string("no se pudo persistir el trabajo: ") + tc.context +
                                           "No space left on device");
        EXPECT_EQ(idsOf(*store), std::set<std::string>{kept->job.ID});

        env.LosePower();
        auto again = newStore(env);
        ASSERT_TRUE(again->Load());
        EXPECT_EQ(idsOf(*again), std::set<std::string>{kept->job.ID});

        // Room again: the same request id is free and the write goes through.
        auto retry = store->Enqueue("lost", {"P", ""}, "", Bytes("b"), {});
        ASSERT_TRUE(retry);
        EXPECT_TRUE(retry->created);
    }
}

// A cancel while the disk is full stands in memory; the worker's next tick writes it, and
// says so. Without the catch-up a restart would bring the job back and print it.
TEST(Durability, AFailedWriteIsRetriedOnTheNextTick) {
    LogWaiter log;
    FaultEnv env;
    FakePrinter printer;
    auto store = newStore(env, printer.Fn(), std::chrono::milliseconds(20));
    auto job = store->Enqueue("", {"P", ""}, "", Bytes("a"), {});
    ASSERT_TRUE(job);
    // Not yet due, so the worker leaves it alone.
    env.SetFault(failOn(Op::Append, "No space left on device"));
    auto canceled = store->Cancel(job->job.ID);
    ASSERT_TRUE(canceled);

    std::thread worker([&] { store->RunWorker(); });
    env.SetFault(nullptr);
    EXPECT_TRUE(log.WaitLine("jobs: snapshot guardado de nuevo en " + kFile + " tras un fallo"));
    store->Stop();
    worker.join();

    env.LosePower();
    auto again = newStore(env);
    ASSERT_TRUE(again->Load());
    auto j = again->Get(job->job.ID);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Status, JobStatus::Canceled);
    EXPECT_TRUE(printer.Calls().empty());
}

TEST(Durability, StopTriesOnceMoreAndSaysWhenTheFileStaysBehind) {
    LogWaiter log;
    FaultEnv env;
    auto store = newStore(env, nullptr, std::chrono::hours(1));
    auto job = store->Enqueue("", {"P", ""}, "", Bytes("a"), {});
    ASSERT_TRUE(job);
    env.SetFault(failOn(Op::Sync, "Input/output error"));
    ASSERT_TRUE(store->Cancel(job->job.ID));
    std::thread worker([&] { store->RunWorker(); });
    store->Stop();
    worker.join();
    EXPECT_TRUE(log.WaitLine("jobs: al detener, el snapshot " + kFile +
                             " quedo sin guardar: cannot write queue tmp: Input/output error"));

    // The same once the disk is back by the time of the stop: written, and said so.
    log.Clear();
    env.SetFault(nullptr);
    auto second = newStore(env, nullptr, std::chrono::hours(1));
    auto other = second->Enqueue("", {"P", ""}, "", Bytes("a"), {});
    ASSERT_TRUE(other);
    env.SetFault(failOn(Op::Sync, "Input/output error"));
    ASSERT_TRUE(second->Cancel(other->job.ID));
    env.SetFault(nullptr);
    std::thread worker2([&] { second->RunWorker(); });
    second->Stop();
    worker2.join();
    EXPECT_TRUE(log.WaitLine("jobs: snapshot guardado de nuevo en " + kFile + " tras un fallo"));
}

// A refused write leaves no ".tmp" behind to hold the disk full, and since the file still
// holds what memory holds, nothing is written again while the disk stays full.
TEST(Durability, ARefusedEnqueueLeavesNoTmpAndNothingToRetry) {
    for (Op op : {Op::Append, Op::Sync, Op::Close, Op::Rename}) {
        SCOPED_TRACE(ToString(op));
        LogWaiter quiet;
        FaultEnv env;
        testing::FakeClock clock(Timestamp::Now());
        auto store = newStore(env, nullptr, std::chrono::milliseconds(1), clock.Fn());
        auto done = store->Enqueue("", {"P", ""}, "", Bytes("a"), {});
        ASSERT_TRUE(done);
        ASSERT_TRUE(store->Cancel(done->job.ID));  // nothing for the worker to print
        env.SetFault(failOn(op, "No space left on device"));
        ASSERT_FALSE(store->Enqueue("", {"P", ""}, "", Bytes("b"), {}));
        EXPECT_FALSE(env.Contents(kTmp).has_value());

        const long opens = countOf(env, "open " + kTmp);
        std::thread worker([&] { store->RunWorker(); });
        ASSERT_TRUE(clock.WaitReads(100));  // a hundred ticks
        store->Stop();
        worker.join();
        EXPECT_EQ(countOf(env, "open " + kTmp), opens);
    }
}

// A change that could not be written is retried, but a disk that stays full is not hammered:
// the retries spread out, and the change is written once the disk takes it.
TEST(Durability, TheRetryOfAFailedWriteBacksOff) {
    LogWaiter log;
    FaultEnv env;
    testing::FakeClock clock(Timestamp::Now());
    auto store = newStore(env, nullptr, std::chrono::milliseconds(1), clock.Fn());
    auto job = store->Enqueue("", {"P", ""}, "", Bytes("a"), {});
    ASSERT_TRUE(job);
    env.SetFault(failOn(Op::Append, "No space left on device"));
    ASSERT_TRUE(store->Cancel(job->job.ID));
    const long opens = countOf(env, "open " + kTmp);
    std::thread worker([&] { store->RunWorker(); });
    ASSERT_TRUE(clock.WaitReads(300));
    EXPECT_LE(countOf(env, "open " + kTmp) - opens, 2);
    env.SetFault(nullptr);
    EXPECT_TRUE(log.WaitLine("jobs: snapshot guardado de nuevo en " + kFile + " tras un fallo"));
    store->Stop();
    worker.join();
    EXPECT_FALSE(env.Contents(kTmp).has_value());
}

// The rename is done when the directory's flush fails: the file holds the refused job until it
// is written again, and a crash then would print a job its caller was told had failed.
TEST(Durability, ARefusedEnqueueIsTakenBackOutOfTheFile) {
    FaultEnv env;
    auto store = newStore(env);
    auto kept = store->Enqueue("", {"P", ""}, "", Bytes("a"), {});
    ASSERT_TRUE(kept);
    bool failed = false;
    env.SetFault([&](Op op, const std::string&) -> std::optional<Error> {
        if (op != Op::SyncDir || failed) return std::nullopt;
        failed = true;
        return Error("Input/output error");
    });
    ASSERT_FALSE(store->Enqueue("", {"P", ""}, "", Bytes("b"), {}));

    auto again = newStore(env);  // the process died; the disk kept everything
    ASSERT_TRUE(again->Load());
    EXPECT_EQ(idsOf(*again), std::set<std::string>{kept->job.ID});
    env.LosePower();
    auto third = newStore(env);
    ASSERT_TRUE(third->Load());
    EXPECT_EQ(idsOf(*third), std::set<std::string>{kept->job.ID});
}

// The model itself: what was not synced is gone after the cut.
TEST(Durability, PowerLossDropsUnsyncedWritesAndRenames) {
    FaultEnv env;
    env.Put(kFile, "old");
    auto write = [&](const std::string& path, const std::string& text, bool sync) {
        auto f = env.NewWritableFile(path, 0600);
        ASSERT_TRUE(f);
        std::string_view chunk = text;
        ASSERT_TRUE((*f)->Append(std::span(&chunk, 1)));
        if (sync) {
            ASSERT_TRUE((*f)->Sync());
        }
    };
    write(kTmp, "new", true);
    ASSERT_TRUE(env.RenameFile(kTmp, kFile));
    EXPECT_EQ(env.Contents(kFile), "new");
    env.LosePower();
    EXPECT_EQ(env.Contents(kFile), "old") << "a rename without a directory sync survived";

    write(kTmp, "new", false);
    ASSERT_TRUE(env.RenameFile(kTmp, kFile));
    ASSERT_TRUE(env.SyncDir(kDir));
    env.LosePower();
    EXPECT_EQ(env.Contents(kFile), "") << "an unsynced write survived";
}

// The power is cut at every call of a stream of enqueues, cancels and print outcomes. After
// each cut the file loads, every enqueue that returned is there, and every cancel that returned
// before the cut still holds.
TEST(Durability, PowerLossAtEveryCallKeepsWhatWasAcknowledged) {
    LogWaiter quiet;  // the stores' log lines are not what this test reads
    const std::vector<std::uint8_t> payload(512, 0x1b);

    struct Run {
        long calls = 0;   // file-system calls the run made
        bool cut = false;
    };
    auto runOnce = [&](long cutAt) -> Run {
        FaultEnv env;
        std::atomic<long> seen{0};
        std::atomic<bool> cut{false};
        env.SetFault([&](Op op, const std::string&) -> std::optional<Error> {
            if (op == Op::Read) return std::nullopt;
            if (++seen >= cutAt) cut = true;
            if (cut) return Error("power lost");
            return std::nullopt;
        });
        FakePrinter printer;
        printer.Script({"", "paper out", "", "", "jam"});
        auto store = newStore(env, printer.Fn(), std::chrono::milliseconds(1));
        EXPECT_TRUE(store->Load());
        std::thread worker([&] { store->RunWorker(); });

        std::set<std::string> acked, canceled;
        std::string previous;
        for (int i = 0; i < 15; ++i) {
            auto r = store->Enqueue("req-" + std::to_string(i), {"P", ""}, "", payload, {});
            if (r) acked.insert(r->job.ID);
            if (i % 3 == 2 && !previous.empty()) {
                auto c = store->Cancel(previous);
                // Only a cancel that returned before any call failed was written.
                if (c && !cut) canceled.insert(previous);
            }
            if (r) previous = r->job.ID;
            // Let the worker record outcomes in between.
            if (r && i % 4 == 3) store->WaitResult(r->job.ID, std::chrono::seconds(5));
        }
        store->Stop();
        worker.join();
        Run run{seen.load(), cut.load()};

        env.LosePower();
        auto again = newStore(env);
        EXPECT_TRUE(again->Load());
        EXPECT_FALSE(env.Contents(kFile + ".corrupt").has_value()) << "cut at " << cutAt;
        auto kept = idsOf(*again);
        for (const auto& id : acked) EXPECT_TRUE(kept.contains(id)) << id << " lost, cut at " << cutAt;
        for (const auto& id : canceled) {
            auto j = again->Get(id);
            EXPECT_TRUE(j && j->Status == JobStatus::Canceled) << id << " came back, cut at " << cutAt;
        }
        return run;
    };

    const Run whole = runOnce(std::numeric_limits<long>::max());
    ASSERT_GT(whole.calls, 50);
    long tried = 0;
    for (long at = 1; at <= whole.calls + 10; ++at) {
        Run r = runOnce(at);
        if (r.cut) ++tried;
        if (HasFailure()) break;
    }
    std::cout << "  power cut at " << tried << " points\n";
    RecordProperty("cut_points", static_cast<int>(tried));
    EXPECT_GT(tried, 50);
}

}  // namespace
}  // namespace qvx::jobs
