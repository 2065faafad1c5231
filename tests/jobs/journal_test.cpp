// The journal: one framed record per change, flushed before the change is answered and
// shared by changes that arrive together; the snapshot rewritten now and then and at every
// orderly stop; a torn tail dropped, a damaged record set aside.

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
using testing::kEventLimit;
using testing::LogWaiter;
using Op = FaultEnv::Op;

// Drives a journaling store over a FaultEnv, which records its file calls by name and can fail
// them or lose power on demand. The tests file or cancel jobs through newStore, look at the
// recorded calls and the file contents, then build a second store on the same environment and
// compare idsOf with the ids that were acknowledged. That second store stands for a restart, so
// whatever it sees has come from the files. Running hosts the worker in the tests that print or
// need an orderly stop; the rest drop the store without Stop, which leaves the journal in place.
const std::string kDir = "/data";
const std::string kFile = "/data/print_queue.json";
const std::string kJournal = kFile + ".journal";

// Keeps a pointer to env, so env has to outlive the store. The default compactAt of 1 << 20 bytes
// (1 MiB) is far above what the small tests write, so their journal is not folded halfway; the
// power cut test passes 4096 to make that happen.
std::unique_ptr<Store> newStore(FaultEnv& env, PrintFunc print = nullptr, bool lanes = false,
                                std::uint64_t compactAt = std::uint64_t{1} << 20) {
    return Store::NewStore(kFile, 3, {0}, std::chrono::hours(24), std::move(print),
                           StoreOptions{.workerTick = std::chrono::milliseconds(1),
                                        .clock = {},
                                        .env = &env,
                                        .lanes = lanes,
                                        .journal = true,
                                        .journalMinCompaction = compactAt});
}

// Recent(0) means no limit. A set is returned because the tests compare which jobs exist, not
// their order.
std::set<std::string> idsOf(Store& store) {
    std::set<std::string> ids;
    for (const auto& j : store.Recent(0)) ids.insert(j.ID);
    return ids;
}

// Runs the worker until the store is stopped.
struct Running {
    // The thread starts in the initializer list and uses the store reference through this, so
    // store has to stay declared before worker.
    Running(Store& s) : store(s), worker([this] { store.RunWorker(); }) {}
    ~Running() { Stop(); }
    void Stop() {
        // After a join the thread is no longer joinable, so the destructor does nothing when a
        // test has already called Stop. store.Stop() must come before the join, which otherwise
        // waits for a RunWorker that has no reason to return.
        if (!worker.joinable()) return;
        store.Stop();
        worker.join();
    }
    Store& store;
    std::thread worker;
};

TEST(Journal, EachChangeAppendsOneFlushedRecordAndAStopFoldsThemIntoTheSnapshot) {
    LogWaiter quiet;
    FaultEnv env;
    auto store = newStore(env);
    ASSERT_TRUE(store->Load());
    auto first = store->Enqueue("", {"P", ""}, "", Bytes("a"), {});
    ASSERT_TRUE(first);
    // A new journal: its name is flushed with it.
    EXPECT_EQ(env.Trace(), (std::vector<std::string>{"read " + kFile, "read " + kJournal + ".old", "read " + kJournal,
                                                     "open " + kJournal, "syncdir " + kDir, "append " + kJournal,
                                                     "sync " + kJournal}));
    // Kept to show further down that later changes add to the journal instead of rewriting it.
    const std::size_t size = env.Contents(kJournal)->size();
    auto second = store->Enqueue("", {"P", ""}, "", Bytes("b"), {});
    ASSERT_TRUE(second);
    ASSERT_TRUE(store->Cancel(second->job.ID));
    auto trace = env.Trace();
    // The last four calls belong to the second enqueue and the cancellation, one append and one
    // sync apiece. No open or syncdir comes between them, as the journal exists by now.
    EXPECT_EQ(std::vector<std::string>(trace.end() - 4, trace.end()),
              (std::vector<std::string>{"append " + kJournal, "sync " + kJournal, "append " + kJournal,
                                        "sync " + kJournal}));
    EXPECT_GT(env.Contents(kJournal)->size(), size);
    EXPECT_FALSE(env.Contents(kFile).has_value()) << "no snapshot before the stop";

    // A crash: the journal alone brings everything back.
    env.LosePower();
    {
        auto again = newStore(env);
        ASSERT_TRUE(again->Load());
        EXPECT_EQ(idsOf(*again), (std::set<std::string>{first->job.ID, second->job.ID}));
        EXPECT_EQ(again->Get(second->job.ID)->Status, JobStatus::Canceled);
        // Running the worker and stopping it is what folds the journal into the snapshot; merely
        // destroying the store would not.
        Running run(*again);
        run.Stop();
    }
    // After an orderly stop the snapshot holds it all and the journal is gone: a store without
    // the journal reads the whole queue.
    EXPECT_FALSE(env.Contents(kJournal).has_value());
    // The journal option is left out here, so the jobs found can only come from the snapshot. No
    // worker is started on this store, which leaves the statuses as loaded.
    auto plain = Store::NewStore(kFile, 3, {0}, std::chrono::hours(24), nullptr,
                                 StoreOptions{.workerTick = std::chrono::hours(1), .clock = {}, .env = &env});
    ASSERT_TRUE(plain->Load());
    EXPECT_EQ(plain->Get(second->job.ID)->Status, JobStatus::Canceled);
    EXPECT_EQ(plain->Get(first->job.ID)->Status, JobStatus::Pending);
}

TEST(Journal, ATornTailIsDroppedAndCutOffBeforeTheNextAppend) {
    LogWaiter log;
    FaultEnv env;
    std::string id;
    {
        // Destroyed without Stop, so the record stays in the journal and its bytes can be reused
        // below.
        auto store = newStore(env);
        ASSERT_TRUE(store->Load());
        id = store->Enqueue("", {"P", ""}, "", Bytes("a"), {})->job.ID;
    }
    const std::string whole = *env.Contents(kJournal);
    // Three places to tear the second copy: 3 bytes in, halfway, and one byte short of complete.
    // The last is the closest a torn record can come to looking whole.
    for (std::size_t cut : {std::size_t{3}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        env.Put(kJournal, whole + whole.substr(0, cut));  // a second record, torn
        auto store = newStore(env);
        ASSERT_TRUE(store->Load());
        EXPECT_EQ(idsOf(*store), std::set<std::string>{id});
        // A torn tail is what an interrupted append leaves, so it is dropped quietly; setting the
        // file aside is reserved for damage.
        EXPECT_FALSE(env.Contents(kJournal + ".corrupt").has_value());
        auto next = store->Enqueue("", {"P", ""}, "", Bytes("b"), {});
        ASSERT_TRUE(next);
        const std::string now = *env.Contents(kJournal);
        // The good record must stay byte for byte. The third store then has to find both jobs,
        // which it could not if the torn bytes still stood between the old record and the new one.
        EXPECT_EQ(now.substr(0, whole.size()), whole);
        auto again = newStore(env);
        ASSERT_TRUE(again->Load());
        EXPECT_EQ(idsOf(*again), (std::set<std::string>{id, next->job.ID}));
    }
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("corrupto"), std::string::npos) << line;
}

TEST(Journal, ADamagedRecordEndsTheReplayAndIsSetAside) {
    LogWaiter log;
    FaultEnv env;
    std::vector<std::string> ids;
    std::vector<std::size_t> ends;
    {
        auto store = newStore(env);
        ASSERT_TRUE(store->Load());
        for (int i = 0; i < 3; ++i) {
            ids.push_back(store->Enqueue("", {"P", ""}, "", Bytes("abc"), {})->job.ID);
            // The journal's size after each enqueue marks where that record ends, and so where the
            // next begins.
            ends.push_back(env.Contents(kJournal)->size());
        }
    }
    std::string damaged = *env.Contents(kJournal);
    // ends[0] is the first byte of the second record, so this flips one bit 20 bytes into it. The
    // third record is intact but lies behind the damage, and must not be replayed either.
    damaged[ends[0] + 20] ^= 0x01;  // inside the second record
    env.Put(kJournal, damaged);
    auto store = newStore(env);
    ASSERT_TRUE(store->Load());
    EXPECT_EQ(idsOf(*store), std::set<std::string>{ids[0]});
    // The whole journal is set aside, including the records that could still be read.
    EXPECT_EQ(env.Contents(kJournal + ".corrupt"), damaged);
    EXPECT_TRUE(log.WaitLine("jobs: journal corrupto, se guardo en " + kJournal +
                             ".corrupt y se carga hasta el registro anterior"));
    // What was loaded is in the snapshot at once, and nothing leans on the damaged file.
    EXPECT_NE(env.Contents(kFile).value_or("").find(ids[0]), std::string::npos);
    EXPECT_FALSE(env.Contents(kJournal).has_value());
    // Losing power right after the load shows that the new snapshot was flushed, not just written.
    env.LosePower();
    auto again = newStore(env);
    ASSERT_TRUE(again->Load());
    EXPECT_EQ(idsOf(*again), std::set<std::string>{ids[0]});
}

// A flush that fails fails every change of its batch: none is seen, none prints, and none
// comes back from the file.
TEST(Journal, AFailedFlushFailsTheChangeAndLeavesNoTrace) {
    for (Op op : {Op::Open, Op::Append, Op::Sync, Op::SyncDir}) {
        SCOPED_TRACE(ToString(op));
        LogWaiter quiet;
        FaultEnv env;
        FakePrinter printer;
        auto store = newStore(env, printer.Fn());
        ASSERT_TRUE(store->Load());
        std::string kept;
        // Open and SyncDir happen when the journal is first created, so for those two the failing
        // change must be the first one. For Append and Sync a job is filed beforehand, to show
        // that an earlier record outlives the failure.
        if (op != Op::SyncDir && op != Op::Open) kept = store->Enqueue("", {"P", ""}, "", Bytes("a"), {})->job.ID;
        env.SetFault([&](Op o, const std::string& path) -> std::optional<Error> {
            // For Open, Append and Sync the path must start with the journal's name. For SyncDir
            // the path is the directory, which does not, so the comparison is false == false and
            // the fault applies as well.
            if (o == op && path.starts_with(kJournal) == (op != Op::SyncDir)) return Error("Input/output error");
            if (o == op && op == Op::SyncDir) return Error("Input/output error");
            return std::nullopt;
        });
        auto r = store->Enqueue("lost", {"P", ""}, "", Bytes("b"), {});
        ASSERT_FALSE(r);
        // rfind with position 0 tests for a prefix; the rest of the message depends on which call
        // failed.
        EXPECT_EQ(r.error().message().rfind("no se pudo persistir el trabajo: cannot write queue journal: ", 0), 0u)
            << r.error().message();
        if (!kept.empty()) {
            // A cancellation goes through the same journal, so it must fail too and leave the job
            // Pending.
            auto c = store->Cancel(kept);
            EXPECT_FALSE(c);
            EXPECT_EQ(store->Get(kept)->Status, JobStatus::Pending);
        }
        env.SetFault(nullptr);
        std::set<std::string> want;
        if (!kept.empty()) want.insert(kept);
        EXPECT_EQ(idsOf(*store), want);
        {
            // With the fault gone the worker runs for real. Had the failed change stayed queued,
            // its payload "b" would show up among the printer's calls.
            Running run(*store);
            if (!kept.empty()) {
                ASSERT_TRUE(store->WaitResult(kept, kEventLimit));
            }
        }
        for (const auto& c : printer.Calls()) EXPECT_EQ(std::string(c.data.begin(), c.data.end()), "a");
        auto again = newStore(env);
        ASSERT_TRUE(again->Load());
        EXPECT_EQ(idsOf(*again), want);
    }
}

// Changes that arrive together share a flush.
TEST(Journal, ConcurrentChangesShareFlushes) {
    LogWaiter quiet;
    FaultEnv env;
    // A slow disk, so that changes pile up behind a flush.
    env.SetFault([](Op op, const std::string&) -> std::optional<Error> {
        if (op == Op::Sync) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::nullopt;
    });
    auto store = newStore(env);
    ASSERT_TRUE(store->Load());
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // has_value() adds 1 for a success and 0 for a failure, so ok ends at 8 * 25 = 200 if
            // nothing was refused.
            for (int i = 0; i < kEach; ++i) ok += store->Enqueue("", {"P", ""}, "", Bytes("x"), {}).has_value();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, kThreads * kEach);
    long syncs = 0;
    for (const auto& line : env.Trace()) syncs += line == "sync " + kJournal;
    // One flush per change would give 200 syncs. Fewer means at least one flush carried several
    // changes, while the reload below shows that none of the 200 was lost.
    EXPECT_LT(syncs, kThreads * kEach);
    auto again = newStore(env);
    ASSERT_TRUE(again->Load());
    EXPECT_EQ(idsOf(*again).size(), static_cast<size_t>(kThreads * kEach));
}

// The power is cut at every call of a run that appends, compacts (the journal passes the
// snapshot's size) and stops: what was acknowledged survives, and nothing done or canceled
// comes back pending.
TEST(Journal, PowerLossAtEveryCallKeepsWhatWasAcknowledged) {
    LogWaiter quiet;
    // 14 jobs of 512 bytes come to 7168 bytes of payload, enough to pass the 4096 byte threshold
    // within one run.
    const std::vector<std::uint8_t> payload(512, 0x1b);
    for (bool lanes : {false, true}) {
        SCOPED_TRACE(lanes ? "lanes" : "ticking worker");
        struct Run {
            long calls = 0;
            bool cut = false;
            bool compacted = false;
        };
        // Plays one scripted run in which the cutAt-th call other than a read fails, and each
        // later one with it, then restarts from what survived and checks it against what the run
        // was told. The largest long means no cut.
        auto runOnce = [&](long cutAt) -> Run {
            FaultEnv env;
            std::atomic<long> seen{0};
            std::atomic<bool> cut{false};
            env.SetFault([&](Op op, const std::string&) -> std::optional<Error> {
                // Reads are neither counted nor failed, since they change nothing on disk. This
                // also lets the restarted store load below while the fault is still installed.
                if (op == Op::Read) return std::nullopt;
                if (++seen >= cutAt) cut = true;
                if (cut) return Error("power lost");
                return std::nullopt;
            });
            FakePrinter printer;
            printer.Script({"", "paper out", "", "", "jam"});
            // Compactions early and often: past the snapshot's size and 4 KiB.
            auto store = newStore(env, printer.Fn(), lanes, 4096);
            EXPECT_TRUE(store->Load());
            // acked holds ids whose Enqueue succeeded; finished holds those whose cancellation or
            // printing was reported. Changes that got an error are not entered, as nothing was
            // promised for them.
            std::set<std::string> acked, finished;
            {
                Running run(*store);
                std::string previous;
                for (int i = 0; i < 14; ++i) {
                    auto r = store->Enqueue("req-" + std::to_string(i), {i % 2 ? "A" : "B", ""}, "", payload, {});
                    if (r) acked.insert(r->job.ID);
                    // At i = 2, 5, 8 and 11 the job filed just before is canceled: at i = 2 that
                    // is req-1, because previous is updated further down. The worker may have
                    // taken the job already, so a refusal is accepted and not recorded.
                    if (i % 3 == 2 && !previous.empty()) {
                        auto c = store->Cancel(previous);
                        if (c) finished.insert(previous);
                    }
                    if (r) previous = r->job.ID;
                    // Let the worker record outcomes in between; once the power is out none is
                    // recorded any more.
                    for (int slice = 0; r && i % 4 == 3 && !cut && slice < 1000; ++slice) {
                        // No result means the 5 ms slice ran out. Short slices let the loop notice
                        // a cut soon, and 1000 of them bound the wait at about 5 seconds.
                        auto done = store->WaitResult(r->job.ID, std::chrono::milliseconds(5));
                        if (!done) continue;
                        if (done->Status == JobStatus::Done) finished.insert(r->job.ID);
                        break;
                    }
                }
            }
            // Read after the scope above has joined the worker, so no call is still being counted.
            Run out{seen.load(), cut.load(), false};
            // The rename of the journal is the call by which a compaction is recognised in the
            // trace.
            for (const auto& line : env.Trace()) out.compacted |= line == "rename " + kJournal;
            env.LosePower();
            auto again = newStore(env);
            EXPECT_TRUE(again->Load());
            // A power cut may leave a torn tail but must not look like damage, so neither file may
            // have been set aside.
            EXPECT_FALSE(env.Contents(kFile + ".corrupt").has_value()) << "cut at " << cutAt;
            EXPECT_FALSE(env.Contents(kJournal + ".corrupt").has_value()) << "cut at " << cutAt;
            for (const auto& id : acked) EXPECT_TRUE(again->Get(id).has_value()) << id << " lost, cut at " << cutAt;
            for (const auto& id : finished) {
                auto j = again->Get(id);
                EXPECT_TRUE(j && isTerminal(j->Status)) << id << " came back, cut at " << cutAt;
            }
            return out;
        };
        // The uncut run supplies the number of calls, and so the range of cut points; the two
        // checks below keep the loop from passing on a run too short to reach a compaction.
        const Run whole = runOnce(std::numeric_limits<long>::max());
        ASSERT_GT(whole.calls, 40);
        ASSERT_TRUE(whole.compacted) << "the run never reached a compaction";
        long tried = 0;
        // Thread timing changes the number of calls from run to run, so the range goes 5 past the
        // measured end, and tried counts the runs that really reached their cut.
        for (long at = 1; at <= whole.calls + 5; ++at) {
            if (runOnce(at).cut) ++tried;
            // Stops at the first cut point that fails, so its messages are not buried under those
            // of later ones.
            if (HasFailure()) break;
        }
        std::cout << "  power cut at " << tried << " points\n";
    }
}

}  // namespace
}  // namespace qvx::jobs
