// The print worker, its retry policy, the stop protocol and the retention cleanup, with a
// scripted print function and a wall clock that moves only when told.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "jobs/fault_env.h"
#include "jobs/store.h"
#include "jobs/jobs_fixtures.h"
#include "support/test_support.h"

namespace qvx::jobs {
namespace {

namespace fs = std::filesystem;
using qvx::testing::ReadFile;
using qvx::testing::TempDir;
using qvx::testing::WriteFile;
using testing::Bytes;
using testing::FakeClock;
using testing::FakePrinter;
using testing::kEventLimit;
using testing::LogWaiter;

Timestamp at(std::string_view s) { return ParseRFC3339(s).value(); }

// A store whose worker (and, on request, cleanup task) runs on threads of the fixture and is
// stopped when the test ends.
class WorkerTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    Store& start(std::int64_t maxAttempts = 4, std::vector<std::int64_t> backoff = {},
                 Duration retention = std::chrono::hours(24)) {
        store = Store::NewStore(file(), maxAttempts, std::move(backoff), retention, printer.Fn(),
                                StoreOptions{.workerTick = tick, .clock = clock.Fn()});
        return *store;
    }
    void runWorker() {
        worker = std::thread([this] { store->RunWorker(); });
    }
    void stop() {
        if (!store) return;
        if (worker.joinable()) {
            store->Stop();
            worker.join();
        }
        if (cleaner.joinable()) cleaner.join();
    }
    std::string file() const { return (dir.path() / "print_queue.json").string(); }

    Duration tick = std::chrono::milliseconds(2);
    TempDir dir;
    FakeClock clock{at("2026-03-01T10:00:00+01:00")};
    FakePrinter printer;
    LogWaiter log;
    testing::FaultEnv memory;  // for stores that keep their file in memory; outlives them
    std::unique_ptr<Store> store;
    std::thread worker, cleaner;
};

TEST_F(WorkerTest, RetryScheduleUntilAttemptsRunOut) {
    struct Case {
        const char* name;
        std::int64_t maxAttempts;
        std::vector<std::int64_t> backoff;
        std::vector<Duration> delays;  // after each failed attempt but the last
        std::vector<std::string> delayTexts;
    } cases[] = {
        {"defaults", 4, {}, {Seconds(2), Seconds(4), Seconds(8)}, {"2s", "4s", "8s"}},
        {"one entry repeats", 4, {90}, {Seconds(90), Seconds(90), Seconds(90)}, {"1m30s", "1m30s", "1m30s"}},
        {"longer than the list", 5, {60, 3600}, {Seconds(60), Seconds(3600), Seconds(3600), Seconds(3600)},
         {"1m0s", "1h0m0s", "1h0m0s", "1h0m0s"}},
        {"no retry", 1, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        fs::remove(file());
        printer.FailAlways("sin papel");
        start(c.maxAttempts, c.backoff);
        auto job = store->Enqueue("", {"Caja", ""}, "", Bytes("x"), {})->job;
        runWorker();
        for (size_t i = 0; i < c.delays.size(); ++i) {
            const auto attempt = static_cast<std::int64_t>(i + 1);
            ASSERT_TRUE(log.WaitLine(fmt::format("jobs: {} fallo intento {} (sin papel); reintento en {}", job.ID,
                                                 attempt, c.delayTexts[i])));
            auto now = store->Get(job.ID).value();
            EXPECT_EQ(now.Status, JobStatus::Pending);
            EXPECT_EQ(now.Attempts, attempt);
            EXPECT_EQ(now.Error, "sin papel");
            EXPECT_EQ(Sub(now.NextAttemptAt, now.UpdatedAt), c.delays[i]);
            clock.Advance(c.delays[i]);
        }
        ASSERT_TRUE(log.WaitLine(fmt::format("jobs: {} agoto reintentos ({}): sin papel", job.ID, c.maxAttempts)));
        auto done = store->WaitResult(job.ID, kEventLimit);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->Status, JobStatus::Error);
        EXPECT_EQ(done->Attempts, c.maxAttempts);
        EXPECT_EQ(done->Error, "sin papel");
        EXPECT_NE(ReadFile(file()).find("\"status\": \"error\""), std::string::npos);
    }
}

TEST_F(WorkerTest, SuccessAfterFailuresClearsTheError) {
    printer.Script({"sin papel", "tapa abierta"});
    start(4, {0});
    auto job = store->Enqueue("", {"Caja \"1\"", ""}, "", Bytes("hola"), {})->job;
    runWorker();
    auto done = store->WaitResult(job.ID, kEventLimit);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Status, JobStatus::Done);
    EXPECT_EQ(done->Attempts, 3);
    EXPECT_EQ(done->Error, "");
    std::string json;
    AppendJobJSON(json, *done);
    EXPECT_EQ(json.find("\"error\""), std::string::npos);
    EXPECT_TRUE(log.WaitLine("jobs: " + job.ID + " fallo intento 2 (tapa abierta); reintento en 0s"));
    EXPECT_TRUE(log.WaitLine("jobs: " + job.ID + " impreso ok (intento 3, impresora \"Caja \\\"1\\\"\")"));
    ASSERT_EQ(printer.Calls().size(), 3u);
    EXPECT_EQ(printer.Calls()[0].data, Bytes("hola"));
    EXPECT_EQ(printer.Calls()[0].printerName, "Caja \"1\"");
}

TEST_F(WorkerTest, RestoredJobsOutsideTheUsualCounts) {
    // Cut off during its last attempt; a hand-edited attempt count below 1; a payload that is
    // not base64 (never reaches the printer).
    WriteFile(file(), R"([
      {"id":"last","printerName":"A","rawBase64":"eA==","status":"printing","attempts":2,"maxAttempts":2,
       "createdAt":"2026-03-01T08:00:00Z","nextAttemptAt":"2026-03-01T08:00:00Z"},
      {"id":"neg","printerName":"B","rawBase64":"eA==","status":"pending","attempts":-5,"maxAttempts":9,
       "createdAt":"2026-03-01T08:00:01Z","nextAttemptAt":"2026-03-01T08:00:01Z"},
      {"id":"bad","printerName":"C","rawBase64":"e*==","status":"pending","attempts":0,"maxAttempts":2,
       "createdAt":"2026-03-01T08:00:02Z","nextAttemptAt":"2026-03-01T08:00:02Z"}])");
    printer.FailAlways("offline");
    start(4, {7, 11});
    ASSERT_TRUE(store->Load().has_value());
    runWorker();

    auto last = store->WaitResult("last", kEventLimit);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Status, JobStatus::Error);
    EXPECT_EQ(last->Attempts, 3);

    ASSERT_TRUE(log.WaitLine("jobs: neg fallo intento 1 (offline); reintento en 7s"));
    ASSERT_TRUE(log.WaitLine("jobs: bad fallo intento 1 (payload corrupto en cola: illegal base64 data at input "
                             "byte 1); reintento en 7s"));
    clock.Advance(Seconds(7));
    auto bad = store->WaitResult("bad", kEventLimit);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->Status, JobStatus::Error);
    EXPECT_EQ(bad->Error, "payload corrupto en cola: illegal base64 data at input byte 1");
    for (const auto& call : printer.Calls()) EXPECT_NE(call.printerName, "C");
}

// A count below zero read from a file counts as none made: the job gets its limit in all,
// however far down the count was.
TEST_F(WorkerTest, NegativeAttemptCountsStillEndAtTheLimit) {
    WriteFile(file(), R"([
      {"id":"low","printerName":"A","rawBase64":"eA==","status":"pending","attempts":-1000,"maxAttempts":2,
       "createdAt":"2026-03-01T08:00:00Z","nextAttemptAt":"2026-03-01T08:00:00Z"},
      {"id":"min","printerName":"B","rawBase64":"eA==","status":"pending","attempts":-9223372036854775808,
       "maxAttempts":2,"createdAt":"2026-03-01T08:00:01Z","nextAttemptAt":"2026-03-01T08:00:01Z"}])");
    printer.FailAlways("offline");
    start(4, {0});
    ASSERT_TRUE(store->Load().has_value());
    runWorker();
    for (const char* id : {"low", "min"}) {
        auto job = store->WaitResult(id, kEventLimit);
        ASSERT_TRUE(job.has_value()) << id;
        EXPECT_EQ(job->Status, JobStatus::Error) << id;
        EXPECT_EQ(job->Attempts, 2) << id;
    }
    EXPECT_EQ(printer.Calls().size(), 4u);
}

TEST_F(WorkerTest, AttemptCountAtTheTopOfTheRangeStaysThere) {
    WriteFile(file(), R"([
      {"id":"max","printerName":"A","rawBase64":"eA==","status":"pending","attempts":9223372036854775807,
       "maxAttempts":4,"createdAt":"2026-03-01T08:00:00Z","nextAttemptAt":"2026-03-01T08:00:00Z"}])");
    printer.FailAlways("offline");
    start();
    ASSERT_TRUE(store->Load().has_value());
    runWorker();
    auto job = store->WaitResult("max", kEventLimit);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->Status, JobStatus::Error);
    EXPECT_EQ(job->Attempts, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(printer.Calls().size(), 1u);
}

// After a print longer than several ticks, one pass follows at once and the next comes a
// whole tick later: missed ticks never start two jobs back to back.
TEST_F(WorkerTest, AfterALongPrintTheRhythmResumes) {
    // In memory: disk syncs of varying length would blur the gaps measured here.
    store = Store::NewStore(file(), 4, {}, std::chrono::hours(24), printer.Fn(),
                            StoreOptions{.workerTick = std::chrono::milliseconds(200), .clock = clock.Fn(), .env = &memory});
    for (const char* name : {"one", "two", "three"}) ASSERT_TRUE(store->Enqueue("", {name, ""}, "", Bytes("x"), {}));
    printer.Hold();
    runWorker();
    ASSERT_TRUE(printer.WaitCalls(1));
    // The long print: several ticks go by while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    printer.Release();
    ASSERT_TRUE(printer.WaitCalls(3));
    auto calls = printer.Calls();
    // A whole tick apart, give or take a busy machine's scheduling; back to back is the fault.
    EXPECT_GE(calls[2].at - calls[1].at, std::chrono::milliseconds(100))
        << "the third job started "
        << std::chrono::duration_cast<std::chrono::milliseconds>(calls[2].at - calls[1].at).count()
        << " ms after the second";
}

// Whatever a pass throws is logged, and the worker and the cleanup task keep going.
TEST_F(WorkerTest, AThrowingPassIsLoggedAndServiceGoesOn) {
    std::atomic<int> throwsLeft{0};
    // Throws on this thread only: the cleanup task keeps reading the clock meanwhile.
    std::atomic<int> throwsHere{0};
    const auto self = std::this_thread::get_id();
    store = Store::NewStore(file(), 4, {}, Duration::zero(), printer.Fn(),
                            StoreOptions{.workerTick = tick, .clock = [&] {
                                             if (throwsLeft > 0 && throwsLeft-- > 0) throw std::bad_alloc();
                                             if (std::this_thread::get_id() == self && throwsHere > 0 &&
                                                 throwsHere-- > 0)
                                                 throw std::bad_alloc();
                                             return clock.Now();
                                         }});
    auto job = store->Enqueue("", {"P", ""}, "", Bytes("x"), {});
    ASSERT_TRUE(job);
    throwsLeft = 2;
    runWorker();
    cleaner = std::thread([this] { store->RunCleanup(std::chrono::milliseconds(2)); });
    EXPECT_TRUE(log.WaitLine("jobs: error inesperado en el worker: std::bad_alloc") ||
                log.WaitLine("jobs: error inesperado en la limpieza: std::bad_alloc"));
    auto done = store->WaitResult(job->job.ID, kEventLimit);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Status, JobStatus::Done);

    // An Enqueue that throws inside reports an error and files nothing.
    throwsHere = 1;
    auto failed = store->Enqueue("r", {"P", ""}, "", Bytes("y"), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "no se pudo persistir el trabajo: std::bad_alloc");
    for (const auto& j : store->Recent(0)) EXPECT_NE(j.RequestID, "r");
}

TEST_F(WorkerTest, AnOutcomeWhoseRecordingThrowsIsRecordedOnTheNextTick) {
    // The first clock read after a print returns is the one that records its outcome.
    std::atomic<bool> throwNext{false};
    auto print = [&](const Destination&, std::span<const std::uint8_t>) -> Status {
        throwNext = true;
        return {};
    };
    store = Store::NewStore(file(), 4, {}, Duration::zero(), print,
                            StoreOptions{.workerTick = tick, .clock = [&] {
                                             if (throwNext.exchange(false)) throw std::bad_alloc();
                                             return clock.Now();
                                         }});
    auto first = store->Enqueue("", {"P", ""}, "", Bytes("x"), {});
    auto second = store->Enqueue("", {"P", ""}, "", Bytes("y"), {});
    ASSERT_TRUE(first && second);
    runWorker();
    EXPECT_TRUE(log.WaitLine("jobs: error inesperado en el worker: std::bad_alloc"));
    for (const auto* j : {&first->job, &second->job}) {
        auto done = store->WaitResult(j->ID, kEventLimit);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->Status, JobStatus::Done);
        EXPECT_EQ(done->Attempts, 1);
    }
}

TEST_F(WorkerTest, OneJobPerTickEarliestFirstAndNeverTwoPrintsAtOnce) {
    start();
    clock.Set(at("2026-03-01T10:00:02+01:00"));
    auto late = store->Enqueue("", {"Caja", ""}, "", Bytes("late"), {})->job;
    clock.Set(at("2026-03-01T10:00:01+01:00"));
    auto early = store->Enqueue("", {"Bar", " 10.0.0.9 "}, "", Bytes("early"), {})->job;
    clock.Set(at("2026-03-01T10:00:03+01:00"));
    auto future = store->Enqueue("", {"Caja", ""}, "", Bytes("future"), {})->job;
    clock.Set(at("2026-03-01T10:00:02+01:00"));  // the third is not due yet

    printer.Hold();
    runWorker();
    ASSERT_TRUE(printer.WaitCalls(1));
    EXPECT_EQ(store->Get(early.ID)->Status, JobStatus::Printing);
    EXPECT_EQ(store->Get(late.ID)->Status, JobStatus::Pending);
    EXPECT_NE(ReadFile(file()).find("\"status\": \"printing\""), std::string::npos);
    // HTTP-side operations go on while a print is running.
    auto cancel = store->Cancel(early.ID);
    ASSERT_FALSE(cancel.has_value());
    EXPECT_EQ(cancel.error().message(), "solo se pueden cancelar trabajos pendientes (estado actual: printing)");
    clock.Set(at("2026-03-01T10:00:02.5+01:00"));  // the worker is inside the print: no reads
    ASSERT_TRUE(store->Enqueue("", {"Other", ""}, "", Bytes("meanwhile"), {}).has_value());
    clock.Set(at("2026-03-01T10:00:02+01:00"));
    printer.Release();

    ASSERT_TRUE(store->WaitResult(late.ID, kEventLimit).has_value());
    auto calls = printer.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].data, Bytes("early"));
    EXPECT_EQ(calls[0].printerName, "Bar");
    EXPECT_EQ(calls[0].targetHost, "10.0.0.9");
    EXPECT_EQ(calls[1].data, Bytes("late"));
    EXPECT_EQ(printer.MaxConcurrent(), 1);
    EXPECT_EQ(store->Get(future.ID)->Status, JobStatus::Pending);
}

TEST_F(WorkerTest, WaiterWokenByThePickWaitsAgain) {
    start();
    auto job = store->Enqueue("", {"P", ""}, "", Bytes("a"), {})->job;
    printer.Hold();
    std::promise<std::optional<Job>> full, cut;
    std::thread longWaiter([&] { full.set_value(store->WaitResult(job.ID, kEventLimit)); });
    // Its limit ends while the print is held: the pick woke it, but there is no result yet.
    std::thread shortWaiter([&] { cut.set_value(store->WaitResult(job.ID, std::chrono::milliseconds(200))); });
    runWorker();
    ASSERT_TRUE(printer.WaitCalls(1));
    auto shortResult = cut.get_future().get();
    shortWaiter.join();
    printer.Release();
    auto longResult = full.get_future().get();
    longWaiter.join();

    EXPECT_FALSE(shortResult.has_value());
    ASSERT_TRUE(longResult.has_value());
    EXPECT_EQ(longResult->Status, JobStatus::Done);
}

TEST_F(WorkerTest, StopWhileIdleAndDuringASlowPrint) {
    start();
    runWorker();
    stop();  // idle: returns without any tick having printed

    start();
    auto slow = store->Enqueue("", {"P", ""}, "", Bytes("slow"), {})->job;
    clock.Advance(std::chrono::minutes(1));
    auto notDue = store->Enqueue("", {"P", ""}, "", Bytes("later"), {})->job;
    clock.Advance(std::chrono::seconds(-30));
    printer.Hold();
    runWorker();
    ASSERT_TRUE(printer.WaitCalls(1));
    std::promise<void> stopCalled;
    std::thread stopper([&] {
        stopCalled.set_value();
        store->Stop();
    });
    stopCalled.get_future().wait();
    printer.Release();
    stopper.join();

    // The print's outcome was recorded and written before Stop returned.
    EXPECT_EQ(store->Get(slow.ID)->Status, JobStatus::Done);
    std::string file = ReadFile(this->file());
    EXPECT_NE(file.find("\"status\": \"done\""), std::string::npos);
    EXPECT_NE(file.find("\"status\": \"pending\""), std::string::npos);
    worker.join();
    EXPECT_EQ(store->Get(notDue.ID)->Status, JobStatus::Pending);
    EXPECT_EQ(printer.Calls().size(), 1u);
}

TEST_F(WorkerTest, CleanupRemovesOldTerminalJobsOnly) {
    // Load time 09:00Z with a retention of one hour: cutoff 08:00Z at the first sweep.
    WriteFile(file(), R"([
      {"id":"atCutoff","status":"done","requestId":"r1","updatedAt":"2026-03-01T08:30:00Z"},
      {"id":"old","status":"canceled","requestId":"r2","updatedAt":"2026-03-01T08:20:00Z"},
      {"id":"oldError","status":"error","updatedAt":"2026-03-01T08:10:00Z"},
      {"id":"pending","status":"pending","updatedAt":"2000-01-01T00:00:00Z","nextAttemptAt":"2999-01-01T00:00:00Z"},
      {"id":"odd","status":"DONE","updatedAt":"2000-01-01T00:00:00Z"}])");
    tick = std::chrono::hours(1);  // an idle worker: the clock is read by the sweeps alone
    start(4, {}, std::chrono::hours(1));
    ASSERT_TRUE(store->Load().has_value());
    runWorker();
    clock.Set(at("2026-03-01T09:30:00Z"));
    cleaner = std::thread([this] { store->RunCleanup(std::chrono::milliseconds(1)); });

    ASSERT_TRUE(log.WaitLine("jobs: 2 trabajos terminales purgados"));
    std::vector<std::string> left;
    for (const auto& j : store->Recent(0)) left.push_back(j.ID);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"atCutoff", "odd", "pending"}));
    std::string snap = ReadFile(file());
    EXPECT_EQ(snap.find("\"old\""), std::string::npos);

    // A sweep that removes nothing neither writes nor logs.
    fs::remove(file());
    ASSERT_TRUE(clock.WaitReads(3));
    EXPECT_FALSE(fs::exists(file()));

    // The freed request id makes a new job; the kept one still de-duplicates.
    auto fresh = store->Enqueue("r2", {"P", ""}, "", Bytes("x"), {});
    ASSERT_TRUE(fresh.has_value());
    EXPECT_TRUE(fresh->created);
    EXPECT_EQ(store->Enqueue("r1", {"P", ""}, "", Bytes("x"), {})->job.ID, "atCutoff");

    std::size_t purgeLines = 0;
    for (const auto& l : log.Lines()) purgeLines += l.find("purgados") != std::string::npos;
    EXPECT_EQ(purgeLines, 1u);
}

TEST_F(WorkerTest, CleanupWithZeroAndNegativeRetention) {
    for (Duration retention : {Duration::zero(), Seconds(-3600)}) {
        SCOPED_TRACE(retention.count());
        stop();
        fs::remove(file());
        log.Clear();
        clock.Set(at("2026-03-01T10:00:00Z"));
        tick = std::chrono::hours(1);  // an idle worker: the clock is read by the sweeps alone
        start(4, {}, retention);
        for (const char* payload : {"a", "b"}) {
            auto job = store->Enqueue("", {"P", ""}, "", Bytes(payload), {})->job;
            ASSERT_TRUE(store->Cancel(job.ID).has_value());  // terminal, changed "now"
        }
        runWorker();
        cleaner = std::thread([this] { store->RunCleanup(std::chrono::milliseconds(1)); });
        if (retention == Duration::zero()) {
            // Changed at the cutoff itself: kept until the clock moves on.
            ASSERT_TRUE(clock.WaitReads(3));
            EXPECT_EQ(store->Recent(0).size(), 2u);
            clock.Advance(Duration(1));
        }
        ASSERT_TRUE(log.WaitLine("jobs: 2 trabajos terminales purgados"));
        EXPECT_TRUE(store->Recent(0).empty());
        EXPECT_EQ(ReadFile(file()), "[]");
    }
}

// Zero and negative intervals mean five minutes, and an interval past the clock's range must
// not wrap round into a busy loop: none of them sweeps before the stop.
TEST_F(WorkerTest, CleanupIntervalsThatNeverComeDue) {
    for (Duration interval : {Duration::zero(), Seconds(-1), Duration::max()}) {
        SCOPED_TRACE(interval.count());
        stop();
        tick = std::chrono::hours(1);
        start();
        runWorker();
        long before = clock.Reads();
        std::promise<void> started;
        cleaner = std::thread([&] {
            started.set_value();
            store->RunCleanup(interval);
        });
        started.get_future().wait();
        std::this_thread::yield();
        stop();
        EXPECT_EQ(clock.Reads(), before);
    }
}

// Many callers at once with the worker and the cleanup task; run under ThreadSanitizer too.
TEST_F(WorkerTest, ConcurrentCallersWorkerAndCleanup) {
    printer.Script({"x", "y"});
    Store& s = start(3, {0}, Duration::zero());
    runWorker();
    cleaner = std::thread([&s] { s.RunCleanup(std::chrono::milliseconds(1)); });

    constexpr int kThreads = 6, kPerThread = 40;
    std::vector<std::thread> callers;
    std::atomic<int> created = 0, deduped = 0;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < kPerThread; ++i) {
                clock.Advance(Duration(1));
                auto r = s.Enqueue(fmt::format(" req-{} ", rng() % 20), {"P" + std::to_string(t % 3), ""}, "",
                                   Bytes("payload"), {});
                ASSERT_TRUE(r.has_value()) << r.error().message();
                (r->created ? created : deduped)++;
                switch (rng() % 4) {
                    case 0: (void)s.Cancel(r->job.ID); break;
                    case 1: (void)s.WaitResult(r->job.ID, std::chrono::milliseconds(rng() % 5)); break;
                    case 2: (void)s.Recent(10); break;
                    default: (void)s.Get(r->job.ID);
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(created + deduped, kThreads * kPerThread);
    EXPECT_GT(created.load(), 0);
    stop();

    // Whatever is left is what the file says.
    auto reloaded = Store::NewStore(file(), 3, {0}, Duration::max(), nullptr);
    ASSERT_TRUE(reloaded->Load().has_value());
    EXPECT_EQ(reloaded->Recent(0).size(), s.Recent(0).size());
    EXPECT_EQ(printer.MaxConcurrent(), 1);
}

}  // namespace
}  // namespace qvx::jobs
