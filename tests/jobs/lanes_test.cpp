// Lanes: a job starts the moment it is filed when its destination is idle, one job at a time
// per destination, different destinations at once up to the pool's bound; and the change
// reports every store gives to its listener.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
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

const std::string kFile = "/data/print_queue.json";

// A tick of an hour: nothing here may wait for one.
constexpr auto kNoTick = std::chrono::hours(1);

class LanesTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    Store& start(PrintFunc print, std::vector<std::int64_t> backoff = {0}, std::int64_t maxAttempts = 3) {
        store = Store::NewStore(kFile, maxAttempts, std::move(backoff), std::chrono::hours(24), std::move(print),
                                StoreOptions{.workerTick = kNoTick, .clock = {}, .env = &env, .lanes = true});
        EXPECT_TRUE(store->Load());
        worker = std::thread([this] { store->RunWorker(); });
        return *store;
    }
    void stop() {
        if (worker.joinable()) {
            store->Stop();
            worker.join();
        }
    }
    std::string enqueue(const std::string& printer) {
        auto r = store->Enqueue("", {printer, ""}, "", Bytes(printer), {});
        EXPECT_TRUE(r);
        return r ? r->job.ID : std::string();
    }
    JobStatus statusOf(const std::string& id) {
        auto j = store->WaitResult(id, kEventLimit);
        return j ? j->Status : JobStatus::Unrecognised;
    }

    LogWaiter log;
    FaultEnv env;
    FakePrinter printer;
    std::unique_ptr<Store> store;
    std::thread worker;
};

TEST_F(LanesTest, AJobStartsWhenFiledAndARetryWhenDue) {
    printer.Script({"paper out"});
    start(printer.Fn());
    const std::string id = enqueue("Caja");
    EXPECT_EQ(statusOf(id), JobStatus::Done);
    ASSERT_EQ(printer.Calls().size(), 2u);
    EXPECT_TRUE(log.WaitLine("jobs: " + id + " fallo intento 1 (paper out); reintento en 0s"));
    EXPECT_TRUE(log.WaitLine("jobs: " + id + " impreso ok (intento 2, impresora \"Caja\")"));
}

// A destination that hangs holds only its own lane: the other prints at once, and the hung
// destination's jobs wait their turn one by one.
TEST_F(LanesTest, ADestinationPrintsOneJobAtATimeAndHoldsNoOther) {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int insideDead = 0, mostDead = 0;
    start([&](const Destination& dest, std::span<const std::uint8_t>) -> Status {
        if (dest.PrinterName != "Cocina") return {};
        std::unique_lock lock(mu);
        mostDead = std::max(mostDead, ++insideDead);
        cv.wait_for(lock, kEventLimit, [&] { return open; });
        --insideDead;
        return {};
    });
    std::vector<std::string> dead;
    for (int i = 0; i < 5; ++i) dead.push_back(enqueue("Cocina"));
    const std::string till = enqueue("Caja");
    EXPECT_EQ(statusOf(till), JobStatus::Done);
    EXPECT_EQ(store->Get(dead[0])->Status, JobStatus::Printing);
    for (size_t i = 1; i < dead.size(); ++i) EXPECT_EQ(store->Get(dead[i])->Status, JobStatus::Pending);
    {
        std::lock_guard lock(mu);
        open = true;
    }
    cv.notify_all();
    for (const auto& id : dead) EXPECT_EQ(statusOf(id), JobStatus::Done);
    std::lock_guard lock(mu);
    EXPECT_EQ(mostDead, 1);
}

TEST_F(LanesTest, DifferentDestinationsPrintAtOnceUpToSixteen) {
    printer.Hold();
    start(printer.Fn());
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(enqueue("P" + std::to_string(i)));
    ASSERT_TRUE(printer.WaitCalls(16));
    // A network destination is its own lane too, apart from a printer of the same name.
    const std::string tcp = store->Enqueue("", {"P0", "127.0.0.9:9100"}, "", Bytes("t"), {})->job.ID;
    printer.Release();
    for (const auto& id : ids) EXPECT_EQ(statusOf(id), JobStatus::Done);
    EXPECT_EQ(statusOf(tcp), JobStatus::Done);
    EXPECT_EQ(printer.MaxConcurrent(), 16);
    EXPECT_EQ(printer.Calls().size(), 21u);
}

// Order within a lane: the earliest nextAttemptAt first, ties by filing order; a canceled job
// is skipped.
TEST_F(LanesTest, ALaneTakesItsJobsInFilingOrderAndSkipsCanceledOnes) {
    printer.Hold();
    start(printer.Fn());
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(store->Enqueue("", {"Caja", ""}, "", Bytes(std::to_string(i)), {})->job.ID);
    ASSERT_TRUE(printer.WaitCalls(1));
    ASSERT_TRUE(store->Cancel(ids[2]));
    EXPECT_FALSE(store->Cancel(ids[0]));  // printing
    printer.Release();
    for (int i : {0, 1, 3}) EXPECT_EQ(statusOf(ids[static_cast<size_t>(i)]), JobStatus::Done);
    std::vector<std::string> order;
    for (const auto& c : printer.Calls()) order.emplace_back(c.data.begin(), c.data.end());
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "3"}));
}

// An orderly stop lets every print under way finish and records it: nothing is left
// "printing", in memory or in the file.
TEST_F(LanesTest, StopLetsThePrintsUnderWayFinish) {
    printer.Hold();
    start(printer.Fn());
    const std::vector<std::string> ids{enqueue("A"), enqueue("B"), enqueue("A")};
    ASSERT_TRUE(printer.WaitCalls(2));
    std::thread stopper([&] { stop(); });
    printer.Release();
    stopper.join();
    auto again = Store::NewStore(kFile, 3, {0}, std::chrono::hours(24), nullptr,
                                 StoreOptions{.workerTick = kNoTick, .clock = {}, .env = &env});
    ASSERT_TRUE(again->Load());
    size_t done = 0;
    for (const auto& id : ids) {
        const JobStatus now = store->Get(id)->Status;
        EXPECT_TRUE(now == JobStatus::Done || now == JobStatus::Pending) << StatusName(now);
        EXPECT_EQ(again->Get(id)->Status, now);
        done += now == JobStatus::Done;
    }
    EXPECT_EQ(store->Get(ids[0])->Status, JobStatus::Done);
    EXPECT_EQ(store->Get(ids[1])->Status, JobStatus::Done);
    EXPECT_EQ(printer.Calls().size(), done);
}

// Both schedulers report the same changes, in order, without the store's mutex held (the
// listener reads the store), after the change is in the file.
TEST(JobChanges, EveryNewJobAndEveryChangeIsReportedInOrder) {
    for (int mode = 0; mode < 4; ++mode) {
        const bool lanes = mode & 1, journal = mode & 2;
        SCOPED_TRACE(std::string(lanes ? "lanes" : "ticking worker") + (journal ? ", journal" : ", snapshot"));
        LogWaiter quiet;
        FaultEnv env;
        FakePrinter printer;
        printer.Script({"jam"});
        std::mutex mu;
        std::map<std::string, std::vector<std::string>> seen;
        Store* self = nullptr;
        auto store = Store::NewStore(
            kFile, 3, {0}, std::chrono::hours(24), printer.Fn(),
            StoreOptions{.workerTick = std::chrono::milliseconds(1),
                         .clock = {},
                         .env = &env,
                         .lanes = lanes,
                         .journal = journal,
                         .onJobChange = [&](const Job& job) {
                             auto now = self->Get(job.ID);
                             const bool inFile =
                                 (env.Contents(kFile).value_or("") + env.Contents(kFile + ".journal").value_or(""))
                                     .find(job.ID) != std::string::npos;
                             std::lock_guard lock(mu);
                             seen[job.ID].push_back(std::string(job.StatusText()) + (now && inFile ? "" : "?"));
                         }});
        self = store.get();
        ASSERT_TRUE(store->Load());
        auto printed = store->Enqueue("", {"A", ""}, "", Bytes("x"), {});
        auto canceled = store->Enqueue("", {"B", ""}, "", Bytes("y"), {});
        ASSERT_TRUE(printed && canceled);
        (void)store->Cancel(canceled->job.ID);
        std::thread worker([&] { store->RunWorker(); });
        ASSERT_TRUE(store->WaitResult(printed->job.ID, kEventLimit));
        store->Stop();
        worker.join();
        std::lock_guard lock(mu);
        EXPECT_EQ(seen[printed->job.ID],
                  (std::vector<std::string>{"pending", "printing", "pending", "printing", "done"}));
        // Canceled before the worker ran, or printed first when the lane was quicker.
        const auto& other = seen[canceled->job.ID];
        ASSERT_FALSE(other.empty());
        EXPECT_EQ(other.front(), "pending");
        EXPECT_TRUE(other.back() == "canceled" || other.back() == "done") << other.back();
    }
}

}  // namespace
}  // namespace qvx::jobs
