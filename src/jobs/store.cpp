// The store: the queue's operations, made durable through its persistence and served by its
// scheduler. The parts live in files of their own: the queue and its waiters (queue.cpp), the
// snapshot (snapshot.cpp), the ticking worker and the lanes (ticking_worker.cpp, lanes.cpp),
// the retention cleanup (cleanup.cpp).
#include "jobs/store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "common/stop.h"
#include "common/text.h"
#include "jobs/detail/cleanup.h"
#include "jobs/detail/persistence.h"
#include "jobs/detail/queue.h"
#include "jobs/detail/scheduler.h"
#include "jobs/detail/ticker.h"
#include "platform/fs.h"

namespace qvx::jobs {
namespace {

using SteadyClock = std::chrono::steady_clock;
using detail::Entry;
using detail::Queue;
using detail::Started;

constexpr int kMaxLanes = 16;

class StoreImpl final : public Store, private detail::Driver {
public:
    StoreImpl(std::string queueFile, std::int64_t maxAttempts, std::vector<Duration> backoff, Duration retention,
              PrintFunc print, StoreOptions options)
        : queueFile_(std::move(queueFile)),
          maxAttempts_(maxAttempts),
          backoff_(std::move(backoff)),
          retention_(retention),
          print_(std::move(print)),
          clock_(options.clock ? std::move(options.clock) : std::function<Timestamp()>(&Timestamp::Now)),
          onChange_(std::move(options.onJobChange)),
          persistence_(options.journal
                           ? detail::NewJournal(queueFile_, options.env != nullptr ? options.env : platform::Env::Default(),
                                                options.journalMinCompaction)
                           : detail::NewSnapshot(queueFile_,
                                                 options.env != nullptr ? options.env : platform::Env::Default())),
          scheduler_(options.lanes ? detail::NewLanes(*this, kMaxLanes, options.workerTick)
                                   : detail::NewTickingWorker(*this, options.workerTick)) {}

    Status Load() override;
    Result<Enqueued> Enqueue(const std::string& requestID, const Destination& dest, const std::string& source,
                             std::span<const std::uint8_t> raw, std::vector<std::string> warnings) override;
    std::optional<Job> Get(const std::string& id) override;
    std::vector<Job> Recent(std::int64_t limit) override;
    Result<Job> Cancel(const std::string& id) override;
    std::optional<Job> WaitResult(const std::string& id, Duration limit) override {
        return queue_.WaitResult(id, limit);
    }
    std::shared_ptr<AsyncWait> WaitResultAsync(const std::string& id, SteadyClock::time_point deadline, PostFunc post,
                                               std::function<void(std::optional<Job>)> done) override {
        return queue_.WaitResultAsync(id, deadline, std::move(post), std::move(done));
    }
    void RunWorker() override;
    void RunCleanup(Duration interval) override;
    void Stop() override;

private:
    // Driver
    void Upkeep(bool atStop) override;
    std::optional<Started> StartEarliest() override;
    std::vector<Started> StartDue(const std::set<std::string>& busy, std::size_t room,
                                  std::optional<SteadyClock::time_point>& nextDue) override;
    void Print(Started job) override;

    // What a failed save does to a change: undone (the caller is told it failed), or kept
    // in memory for the next write to catch up. With the journal a failed flush always undoes.
    // A change may be run more than once (the snapshot makes it again when a write came
    // between), so each run sets everything it hands out afresh.
    enum class OnFailure { Undo, Stand };
    Status commit(OnFailure policy, const std::function<Status(detail::Batch&)>& change);
    Status commitSnapshot(OnFailure policy, const std::function<Status(detail::Batch&)>& change);
    struct Request {
        const std::function<Status(detail::Batch&)>* change;
        bool alone = false;  // runs by itself, with no batch: a whole save
        Status result;
        std::exception_ptr thrown;
        bool done = false;
    };
    Status commitAppending(const std::function<Status(detail::Batch&)>& change, bool alone = false);
    void runGroup(const std::vector<Request*>& group);
    // Runs `fn` as the one writer of the queue's file: while no change is being written
    // (the snapshot) or appended (the journal), and none starts until `fn` returns.
    void leaderDo(const std::function<void()>& fn);
    // A turn in the snapshot's writers' line, first come first served; `lock` holds
    // queue_.mu and stays locked. The turn ends when the Turn goes, whatever way out is taken.
    class Turn {
    public:
        Turn(StoreImpl& store, std::unique_lock<std::mutex>& lock) : store_(store), lock_(lock) {
            const std::uint64_t mine = store_.nextTurn_++;
            store_.writerCv_.wait(lock_, [&] { return store_.serving_ == mine; });
        }
        ~Turn() {
            if (!lock_.owns_lock()) lock_.lock();
            ++store_.serving_;
            store_.writerCv_.notify_all();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        StoreImpl& store_;
        std::unique_lock<std::mutex>& lock_;
    };
    void compact();
    void announceLocked(const detail::Batch& batch);
    // Writes the whole queue as it is now, by the writer whose turn it is: `lock` holds
    // queue_.mu for the plan and is released for the write. Nothing changes the queue
    // meanwhile, since every change waits for its turn.
    Status persistAsWriter(std::unique_lock<std::mutex>& lock);
    void setDirtyLocked(bool dirty);
    void retryDirty(bool atStop);
    Status restore(std::string& line);
    bool record(const std::string& id, const Status& outcome, std::string& line);
    Started startIn(detail::Batch& batch, const Job& current, const Timestamp& now);
    void finish(std::string id, Status outcome);
    void keepUnrecorded(std::string id, Status outcome);
    void recordUnrecorded();
    std::mutex& printerLock(const std::string& key);
    void cleanup();

    // A job as callers now see it, for onJobChange; delivered by deliver() once the mutex is
    // released.
    void changedLocked(const Entry& e) {
        if (onChange_) outbox_.push_back(e.job);
    }
    void deliver();
    // The log is written after the store mutex is released: a write that blocks (a console
    // held by a selection, a slow disk) must never hold up the worker or the requests.
    static void logOutsideLock(const std::string& line) {
        if (!line.empty()) Log(line);
    }

    Queue queue_;  // its mutex is the store's
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> printerLocks_;  // guarded by queue_.mu
    std::vector<Job> outbox_;                                                    // guarded by queue_.mu
    std::mutex deliverMu_;  // keeps onJobChange's calls in the order of the changes
    // Outcomes whose recording threw (memory ran out, say): kept by the printing thread and
    // recorded at the next upkeep, so that the job does not stay "printing".
    std::mutex unrecordedMu_;
    std::vector<std::pair<std::string, Status>> unrecorded_;  // guarded by unrecordedMu_
    // The journal's changes waiting to be appended, the first in line appending for all.
    std::mutex writersMu_;
    std::condition_variable writersCv_;
    std::deque<Request*> writers_;  // guarded by writersMu_
    std::atomic<bool> compactionDue_{false};
    // The snapshot's writers' line: the turn being served and the next one handed out; a
    // write under way keeps its change out of the queue until the file holds it. Guarded by
    // queue_.mu; writerCv_ waits with it. In line order, not in the order of waking: a request
    // must not wait behind every write that arrives after it.
    std::uint64_t serving_ = 0;
    std::uint64_t nextTurn_ = 0;
    std::condition_variable writerCv_;

    const std::string queueFile_;
    const std::int64_t maxAttempts_;
    const std::vector<Duration> backoff_;
    const Duration retention_;
    const PrintFunc print_;
    const std::function<Timestamp()> clock_;
    const std::function<void(const Job&)> onChange_;
    // Loaded with queue_.mu held; written by the writer whose turn it is, without it.
    const std::unique_ptr<detail::Persistence> persistence_;
    const std::unique_ptr<detail::Scheduler> scheduler_;

    // The file lags behind memory since a write failed; guarded by queue_.mu. Retried after a
    // delay that doubles on each failure: a full disk is not rewritten twice a second for ever.
    static constexpr Duration kFirstRetry = std::chrono::milliseconds(500);
    static constexpr Duration kLastRetry = std::chrono::seconds(30);
    bool dirty_ = false;
    Duration retryDelay_ = kFirstRetry;    // guarded by queue_.mu
    SteadyClock::time_point nextRetry_{};  // guarded by queue_.mu

    std::stop_source stop_;
    // Set once the worker has left its loop and written what it still owed. A mutex and a
    // condition rather than std::latch: see common/stop.h for what libstdc++'s own waits do
    // on Windows.
    std::mutex leftMu_;
    std::condition_variable leftCv_;
    bool workerLeft_ = false;  // guarded by leftMu_
};

void StoreImpl::deliver() {
    if (!onChange_) return;
    std::lock_guard order(deliverMu_);
    std::vector<Job> batch;
    {
        std::lock_guard lock(queue_.mu);
        batch.swap(outbox_);
    }
    for (const Job& job : batch) {
        try {
            onChange_(job);
        } catch (...) {
            // The listener's trouble is its own; the queue goes on.
        }
    }
}

Status StoreImpl::persistAsWriter(std::unique_lock<std::mutex>& lock) {
    Status st;
    {
        auto plan = detail::PlanLocked(queue_, nullptr);
        lock.unlock();
        bool replaced = false;
        st = plan ? persistence_->Save(*plan, replaced) : Status(std::unexpected(plan.error()));
    }
    lock.lock();
    setDirtyLocked(!st.has_value());
    return st;
}

void StoreImpl::setDirtyLocked(bool dirty) {
    if (dirty && !dirty_) {
        retryDelay_ = kFirstRetry;
        nextRetry_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(retryDelay_);
    }
    dirty_ = dirty;
}

void StoreImpl::retryDirty(bool atStop) {
    {
        // A clean store does not wait for a write under way.
        std::lock_guard lock(queue_.mu);
        if (!dirty_ || (!atStop && SteadyClock::now() < nextRetry_)) return;
    }
    std::string line;
    leaderDo([&] {
        std::unique_lock lock(queue_.mu);
        if (!dirty_) return;
        const auto now = SteadyClock::now();
        if (!atStop && now < nextRetry_) return;
        const Duration delay = retryDelay_;
        if (auto st = persistAsWriter(lock); st) {
            line = fmt::format("jobs: snapshot guardado de nuevo en {} tras un fallo", queueFile_);
        } else if (atStop) {
            line = fmt::format("jobs: al detener, el snapshot {} quedo sin guardar: {}", queueFile_,
                               st.error().message());
        } else {
            retryDelay_ = std::min(2 * delay, kLastRetry);
            nextRetry_ = now + std::chrono::duration_cast<SteadyClock::duration>(retryDelay_);
        }
    });
    logOutsideLock(line);
}

Status StoreImpl::Load() {
    std::string line;
    Status st;
    leaderDo([&] { st = restore(line); });
    logOutsideLock(line);
    return st;
}

Status StoreImpl::restore(std::string& line) {
    std::unique_lock lock(queue_.mu);
    auto stored = persistence_->Load(line);
    if (!stored) return Fail(stored.error());
    if (!*stored) return {};
    const Timestamp now = clock_();
    for (Job& job : **stored) {
        if (job.Status == JobStatus::Printing) job.Status = JobStatus::Pending;
        if (isTerminal(job.Status) && Sub(now, job.UpdatedAt) > retention_) continue;
        if (job.MaxAttempts <= 0) job.MaxAttempts = maxAttempts_;
        // Only a hand-edited file holds a count below zero; counted as none made, the job gets
        // its limit in all instead of a practically endless run of retries.
        if (job.Attempts < 0) job.Attempts = 0;
        std::string id = job.ID;
        std::string requestID = job.RequestID;
        queue_.Insert(std::move(job));
        if (!requestID.empty()) queue_.MapRequest(requestID, id);
    }
    line = fmt::format("jobs: {} trabajos recuperados de {}", queue_.Jobs().size(), queueFile_);
    // A damaged journal: what was read is written to the snapshot at once.
    if (persistence_->NeedsSave()) (void)persistAsWriter(lock);
    return {};
}

constexpr std::string_view kSaveFailed = "no se pudo persistir el trabajo";

Status StoreImpl::commit(OnFailure policy, const std::function<Status(detail::Batch&)>& change) {
    try {
        return persistence_->Appends() ? commitAppending(change) : commitSnapshot(policy, change);
    } catch (const std::exception& ex) {
        if (policy == OnFailure::Stand) throw;
        return FailWrap(kSaveFailed, Error(ex.what()));
    }
}

// One change per write, as callers have always had it, and one write at a time: the change is
// made into a batch with the mutex held, the file written without it, and only then is the
// batch applied, where readers, waiters and the worker see it. A change that changes nothing
// answers from what readers see without waiting for a write under way: all of that is in the
// file already (or stands after a failed write, as it would have before).
Status StoreImpl::commitSnapshot(OnFailure policy, const std::function<Status(detail::Batch&)>& change) {
    std::unique_lock lock(queue_.mu);
    std::optional<detail::Batch> batch;
    batch.emplace(queue_);
    if (auto st = change(*batch); !st) return st;
    if (batch->Empty()) return {};
    const bool waited = serving_ != nextTurn_;
    std::optional<Turn> turn(std::in_place, *this, lock);
    if (waited) {
        // The write that was under way may have changed what this change read: made again.
        batch.emplace(queue_);
        if (auto st = change(*batch); !st) return st;
        if (batch->Empty()) return {};
    }

    std::vector<std::pair<std::string, std::shared_ptr<const detail::Element>>> made;
    bool replaced = false;
    Status st;
    {
        auto plan = detail::PlanLocked(queue_, &*batch, &made);
        lock.unlock();
        st = plan ? persistence_->Save(*plan, replaced) : Status(std::unexpected(plan.error()));
    }
    lock.lock();
    if (!st && policy == OnFailure::Undo) {
        // Never applied: readers never saw it.
        if (replaced) {
            // The file holds the change already: taken out again at once, so that a crash
            // does not bring back what its caller was told had failed.
            (void)persistAsWriter(lock);
        }
        // Otherwise the file still holds what memory holds.
        return FailWrap(kSaveFailed, st.error());
    }
    std::vector<detail::Batch::Change> before;
    bool applied = false;
    try {
        before = batch->Apply();
        applied = true;
        // Made for these very versions: the next write does not encode them again.
        for (auto& [id, element] : made)
            if (Entry* e = queue_.Find(id)) e->element = std::move(element);
        announceLocked(*batch);
    } catch (...) {
        if (applied && policy == OnFailure::Undo) batch->Undo(std::move(before));
        // The file and memory may differ now; the next write brings them together.
        setDirtyLocked(true);
        throw;
    }
    setDirtyLocked(!st.has_value());
    turn.reset();
    lock.unlock();
    deliver();
    return {};
}

void StoreImpl::announceLocked(const detail::Batch& batch) {
    for (const auto& [id, job] : batch.Log()) {
        queue_.NotifyLocked(id);
        if (const Entry* e = queue_.Find(id); e != nullptr && job) changedLocked(*e);
    }
}

// Changes that arrive together share one append and one flush: the first in line takes all
// that wait behind it. None is applied to the queue, where readers and lanes would see it,
// before its record is flushed; a failed flush fails the whole group.
Status StoreImpl::commitAppending(const std::function<Status(detail::Batch&)>& change, bool alone) {
    Request req;
    req.change = &change;
    req.alone = alone;
    std::unique_lock lock(writersMu_);
    writers_.push_back(&req);
    writersCv_.wait(lock, [&] { return req.done || writers_.front() == &req; });
    if (req.done) {
        if (req.thrown) std::rethrow_exception(req.thrown);
        return req.result;
    }
    std::vector<Request*> group;
    for (Request* r : writers_) {
        if (!group.empty() && (r->alone || group.front()->alone)) break;
        group.push_back(r);
    }
    lock.unlock();
    runGroup(group);
    lock.lock();
    for (std::size_t i = 0; i < group.size(); ++i) {
        writers_.front()->done = true;
        writers_.pop_front();
    }
    writersCv_.notify_all();
    lock.unlock();
    if (req.thrown) std::rethrow_exception(req.thrown);
    return req.result;
}

void StoreImpl::runGroup(const std::vector<Request*>& group) {
    if (group.front()->alone) {
        detail::Batch none(queue_);
        try {
            group.front()->result = (*group.front()->change)(none);
        } catch (...) {
            group.front()->thrown = std::current_exception();
        }
        return;
    }
    detail::Batch batch(queue_);
    {
        std::lock_guard lock(queue_.mu);
        for (Request* r : group) {
            try {
                r->result = (*r->change)(batch);
            } catch (...) {
                r->thrown = std::current_exception();
            }
        }
    }
    if (batch.Empty()) return;
    Status flushed = persistence_->Append(batch.Log());
    {
        std::lock_guard lock(queue_.mu);
        if (flushed) {
            try {
                (void)batch.Apply();
                announceLocked(batch);
            } catch (...) {
                // Memory ran out half-way: what is durable is read back at the next start.
                flushed = Fail("out of memory");
            }
        }
        if (!flushed) {
            for (Request* r : group)
                if (r->result && !r->thrown) r->result = FailWrap(kSaveFailed, flushed.error());
        }
    }
    deliver();
    if (flushed && persistence_->StartCompaction()) compactionDue_ = true;
}

void StoreImpl::leaderDo(const std::function<void()>& fn) {
    if (!persistence_->Appends()) {
        std::unique_lock lock(queue_.mu);
        Turn turn(*this, lock);
        lock.unlock();
        fn();
        return;
    }
    const std::function<Status(detail::Batch&)> wrapped = [&](detail::Batch&) -> Status {
        fn();
        return {};
    };
    (void)commitAppending(wrapped, true);
}

void StoreImpl::compact() {
    if (!compactionDue_.exchange(false)) return;
    // A copy of the queue as it is now: the snapshot is written from it while changes go on.
    Queue copy;
    {
        std::lock_guard lock(queue_.mu);
        for (const Entry* e : queue_.ByAge()) copy.Insert(e->job);
    }
    std::lock_guard lock(copy.mu);
    if (auto st = persistence_->Compact(copy); !st)
        Logf("jobs: no se pudo compactar el journal de {}: {}", queueFile_, st.error().message());
}

Result<Enqueued> StoreImpl::Enqueue(const std::string& requestID, const Destination& dest, const std::string& source,
                                    std::span<const std::uint8_t> raw, std::vector<std::string> warnings) {
    if (text::TrimSpace(dest.PrinterName).empty() && text::TrimSpace(dest.TargetHost).empty())
        return Fail("nombreImpresora o targetHost es requerido");
    if (raw.empty()) return Fail("el payload crudo esta vacio");
    const std::string rid(text::TrimSpace(requestID));

    Enqueued out;
    auto st = commit(OnFailure::Undo, [&](detail::Batch& batch) -> Status {
        if (!rid.empty()) {
            if (auto id = batch.FindRequest(rid)) {
                out = Enqueued{*batch.Find(*id), false};
                return {};
            }
        }
        const Timestamp now = clock_();
        std::string id = newJobID();
        // A repeated id would overwrite another job, and undoing a failed write would then lose it.
        while (batch.Find(id) != nullptr) id = newJobID();
        Job job;
        job.ID = id;
        job.RequestID = rid;
        job.Dest.PrinterName = dest.PrinterName;
        job.Dest.TargetHost = std::string(text::TrimSpace(dest.TargetHost));
        job.Dest.SystemPrinter = dest.SystemPrinter;
        job.Source = std::string(text::TrimSpace(source));
        job.Raw = Payload(raw);
        job.Status = JobStatus::Pending;
        job.Attempts = 0;
        job.MaxAttempts = maxAttempts_;
        job.Warnings = std::move(warnings);
        job.CreatedAt = job.UpdatedAt = job.NextAttemptAt = now;
        out = Enqueued{job, true};
        batch.Put(std::move(job));
        return {};
    });
    if (!st) return std::unexpected(st.error());
    if (out.created) scheduler_->Wake();
    return out;
}

std::optional<Job> StoreImpl::Get(const std::string& id) {
    std::lock_guard lock(queue_.mu);
    const Entry* e = queue_.Find(id);
    if (e == nullptr) return std::nullopt;
    return e->job;
}

std::vector<Job> StoreImpl::Recent(std::int64_t limit) {
    std::lock_guard lock(queue_.mu);
    const auto& order = queue_.ByAge();
    size_t n = order.size();
    if (limit > 0 && static_cast<std::uint64_t>(limit) < n) n = static_cast<size_t>(limit);
    std::vector<Job> out;
    out.reserve(n);
    for (auto it = order.rbegin(); it != order.rend() && out.size() < n; ++it) out.push_back((*it)->job);
    return out;
}

Result<Job> StoreImpl::Cancel(const std::string& id) {
    Job answer;
    // With the snapshot the cancellation stands in memory when its write fails, and the next
    // write catches up; the journal fails it instead.
    auto st = commit(OnFailure::Stand, [&](detail::Batch& batch) -> Status {
        const Job* current = batch.Find(id);
        if (current == nullptr) return Fail("trabajo no encontrado");
        if (current->Status != JobStatus::Pending)
            return Fail(fmt::format("solo se pueden cancelar trabajos pendientes (estado actual: {})",
                                    current->StatusText()));
        Job job = *current;
        job.Status = JobStatus::Canceled;
        job.UpdatedAt = clock_();
        answer = job;
        batch.Put(std::move(job));
        return {};
    });
    if (!st) return std::unexpected(st.error());
    return answer;
}

void StoreImpl::RunWorker() {
    scheduler_->Run(stop_.get_token());
    if (persistence_->Appends()) {
        // The whole queue into the snapshot, and the journal emptied: an agent without the
        // journal reads everything after a clean stop.
        std::string line;
        detail::Guarded("el worker", [&] {
            leaderDo([&] {
                std::unique_lock lock(queue_.mu);
                if (auto st = persistAsWriter(lock); !st)
                    line = fmt::format("jobs: al detener, el snapshot {} quedo sin guardar: {}", queueFile_,
                                       st.error().message());
            });
        });
        logOutsideLock(line);
    }
    {
        std::lock_guard lock(leftMu_);
        workerLeft_ = true;
    }
    leftCv_.notify_all();
}

void StoreImpl::Stop() {
    stop_.request_stop();
    std::unique_lock lock(leftMu_);
    leftCv_.wait(lock, [&] { return workerLeft_; });
}

void StoreImpl::Upkeep(bool atStop) {
    recordUnrecorded();
    retryDirty(atStop);
    if (!atStop) compact();
}

Started StoreImpl::startIn(detail::Batch& batch, const Job& current, const Timestamp& now) {
    Job job = current;
    job.Status = JobStatus::Printing;
    // A count read from a hand-edited file may sit at the top of the range; wrapping
    // would make it negative and the job retried practically for ever.
    if (job.Attempts < std::numeric_limits<std::int64_t>::max()) job.Attempts += 1;
    job.UpdatedAt = now;
    Started s{job.ID, job.Dest, job.Raw};
    batch.Put(std::move(job));
    return s;
}

std::optional<Started> StoreImpl::StartEarliest() {
    std::optional<Started> started;
    auto st = commit(OnFailure::Stand, [&](detail::Batch& batch) -> Status {
        started.reset();  // a change may be made again: nothing of an earlier run stays
        const Timestamp now = clock_();
        const Job* pick = nullptr;
        for (auto& [key, e] : queue_.Jobs()) {
            const Job* j = batch.Find(key);
            if (j == nullptr || j->Status != JobStatus::Pending || now < j->NextAttemptAt) continue;
            if (pick == nullptr || j->NextAttemptAt < pick->NextAttemptAt) pick = j;
        }
        if (pick != nullptr) started = startIn(batch, *pick, now);
        return {};
    });
    if (!st) return std::nullopt;  // the journal refused it: still pending
    return started;
}

std::vector<Started> StoreImpl::StartDue(const std::set<std::string>& busy, std::size_t room,
                                         std::optional<SteadyClock::time_point>& nextDue) {
    std::vector<Started> started;
    auto st = commit(OnFailure::Stand, [&](detail::Batch& batch) -> Status {
        started.clear();
        nextDue.reset();
        const Timestamp now = clock_();
        // Each free destination's first job: earliest nextAttemptAt, ties by filing order.
        struct Pick {
            const Job* job;
            std::uint64_t seq;
        };
        std::unordered_map<std::string, Pick> first;
        for (auto& [id, e] : queue_.Jobs()) {
            const Job* j = batch.Find(id);
            if (j == nullptr || j->Status != JobStatus::Pending) continue;
            std::string key = j->Dest.LockKey();
            if (busy.contains(key)) continue;
            auto [slot, fresh] = first.try_emplace(std::move(key), Pick{j, e->seq});
            if (!fresh && (j->NextAttemptAt < slot->second.job->NextAttemptAt ||
                           (j->NextAttemptAt == slot->second.job->NextAttemptAt && e->seq < slot->second.seq)))
                slot->second = Pick{j, e->seq};
        }
        std::vector<Pick> due;
        std::optional<Timestamp> soonest;
        for (auto& [key, p] : first) {
            if (now < p.job->NextAttemptAt) {
                if (!soonest || p.job->NextAttemptAt < *soonest) soonest = p.job->NextAttemptAt;
            } else {
                due.push_back(p);
            }
        }
        std::sort(due.begin(), due.end(), [](const Pick& a, const Pick& b) {
            if (a.job->NextAttemptAt < b.job->NextAttemptAt) return true;
            if (b.job->NextAttemptAt < a.job->NextAttemptAt) return false;
            return a.seq < b.seq;
        });
        if (due.size() > room) due.resize(room);
        if (soonest) {
            const Duration wait = Sub(*soonest, now);
            const auto steadyNow = SteadyClock::now();
            nextDue = wait >= std::chrono::hours(24)
                          ? steadyNow + std::chrono::hours(24)
                          : steadyNow + std::chrono::duration_cast<SteadyClock::duration>(wait);
        }
        // Copied first: Put moves the batch's own copies, which the picks point into.
        std::vector<Job> picked;
        picked.reserve(due.size());
        for (const Pick& p : due) picked.push_back(*p.job);
        for (const Job& j : picked) started.push_back(startIn(batch, j, now));
        return {};
    });
    if (!st) started.clear();  // the journal refused them: still pending
    return started;
}


void StoreImpl::Print(Started job) {
    // From here the job is "printing": every way out records an outcome.
    Status outcome;
    try {
        auto data = job.raw.Bytes();
        if (!data) {
            outcome = FailWrap("payload corrupto en cola", data.error());
        } else {
            std::lock_guard destination(printerLock(job.dest.LockKey()));
            outcome = print_(job.dest, *data);
        }
    } catch (const std::exception& e) {
        // The worker must outlive a faulty output; the attempt simply failed.
        outcome = Fail(e.what());
    } catch (...) {
        outcome = Fail("unknown exception");
    }
    finish(std::move(job.id), std::move(outcome));
}

std::mutex& StoreImpl::printerLock(const std::string& key) {
    std::lock_guard lock(queue_.mu);
    auto& slot = printerLocks_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

void StoreImpl::finish(std::string id, Status outcome) {
    std::string line;
    bool kept = false;
    try {
        kept = record(id, outcome, line);
    } catch (...) {
        keepUnrecorded(std::move(id), std::move(outcome));
        throw;
    }
    if (!kept) {
        // The journal refused the outcome: the job stays "printing" until it is recorded.
        keepUnrecorded(std::move(id), std::move(outcome));
        return;
    }
    logOutsideLock(line);
    scheduler_->Wake();
}

void StoreImpl::keepUnrecorded(std::string id, Status outcome) {
    std::lock_guard lock(unrecordedMu_);
    unrecorded_.emplace_back(std::move(id), std::move(outcome));
}

void StoreImpl::recordUnrecorded() {
    std::vector<std::pair<std::string, Status>> pending;
    {
        std::lock_guard lock(unrecordedMu_);
        pending.swap(unrecorded_);
    }
    for (auto& [id, outcome] : pending) finish(std::move(id), std::move(outcome));
}

bool StoreImpl::record(const std::string& id, const Status& outcome, std::string& line) {
    auto st = commit(OnFailure::Stand, [&](detail::Batch& batch) -> Status {
        line.clear();
        const Job* current = batch.Find(id);
        if (current == nullptr) return {};
        Job job = *current;
        const Timestamp now = clock_();
        job.UpdatedAt = now;
        if (outcome) {
            job.Status = JobStatus::Done;
            job.Error.clear();
            line = fmt::format("jobs: {} impreso ok (intento {}, impresora {})", job.ID, job.Attempts,
                               text::Quote(job.Dest.PrinterName));
        } else if (outcome.error().Is(ErrNotAttempted())) {
            // Counted when it started, but nothing was tried: the count goes back.
            job.Error = outcome.error().message();
            if (job.Attempts > 0) job.Attempts -= 1;
            Duration delay = backoff_.front();
            job.Status = JobStatus::Pending;
            job.NextAttemptAt = AddDuration(now, delay);
            line = fmt::format("jobs: {} espera a la impresora ({}); reintento en {}", job.ID, job.Error,
                               FormatDuration(delay));
        } else {
            job.Error = outcome.error().message();
            if (job.Attempts < job.MaxAttempts) {
                auto last = static_cast<std::int64_t>(backoff_.size()) - 1;
                std::int64_t index = std::clamp<std::int64_t>(job.Attempts - 1, 0, last);
                Duration delay = backoff_[static_cast<size_t>(index)];
                job.Status = JobStatus::Pending;
                job.NextAttemptAt = AddDuration(now, delay);
                line = fmt::format("jobs: {} fallo intento {} ({}); reintento en {}", job.ID, job.Attempts,
                                   job.Error, FormatDuration(delay));
            } else {
                job.Status = JobStatus::Error;
                line = fmt::format("jobs: {} agoto reintentos ({}): {}", job.ID, job.Attempts, job.Error);
            }
        }
        batch.Put(std::move(job));
        return {};
    });
    return st.has_value();
}

void StoreImpl::RunCleanup(Duration interval) {
    if (interval <= Duration::zero()) interval = Minutes(5);
    detail::Ticker ticker(interval);
    while (ticker.Wait(stop_.get_token())) detail::Guarded("la limpieza", [&] { cleanup(); });
}

void StoreImpl::cleanup() {
    std::int64_t removed = 0;
    auto st = commit(OnFailure::Stand, [&](detail::Batch& batch) -> Status {
        removed = detail::PurgeIn(batch, queue_, clock_(), retention_);
        return {};
    });
    if (st && removed > 0) Logf("jobs: {} trabajos terminales purgados", removed);
}

}  // namespace

const Error& ErrNotAttempted() {
    static const Error e("not attempted");
    return e;
}

std::unique_ptr<Store> Store::NewStore(std::string queueFile, std::int64_t maxAttempts,
                                       std::vector<std::int64_t> backoffSeconds, Duration retention,
                                       PrintFunc print) {
    return NewStore(std::move(queueFile), maxAttempts, std::move(backoffSeconds), retention, std::move(print),
                    StoreOptions{});
}

std::unique_ptr<Store> Store::NewStore(std::string queueFile, std::int64_t maxAttempts,
                                       std::vector<std::int64_t> backoffSeconds, Duration retention,
                                       PrintFunc print, StoreOptions options) {
    std::vector<Duration> backoff;
    for (std::int64_t s : backoffSeconds) backoff.push_back(Seconds(s));
    if (backoff.empty()) backoff = {Seconds(2), Seconds(4), Seconds(8)};
    if (maxAttempts <= 0) maxAttempts = 4;
    return std::make_unique<StoreImpl>(std::move(queueFile), maxAttempts, std::move(backoff), retention,
                                       std::move(print), std::move(options));
}

}  // namespace qvx::jobs
