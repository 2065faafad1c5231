#include "jobs/store.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/log.h"
#include "common/stop.h"
#include "common/text.h"
#include "jobs/detail/job_json.h"
#include "platform/fs.h"

namespace qvx::jobs {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Whatever waits on a job's next change; notified with the store's mutex held.
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual void Notify() = 0;
};

// Holds at most one notification: Notify never blocks, and a notification given before the
// waiter arrives is kept for it.
class OneSlotSignal final : public Waiter {
public:
    void Notify() override {
        {
            std::lock_guard lock(mu_);
            set_ = true;
        }
        cv_.notify_one();
    }
    // True when notified before the deadline.
    bool WaitUntil(SteadyClock::time_point deadline) {
        std::unique_lock lock(mu_);
        return cv_.wait_until(lock, deadline, [&] { return set_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
};

// now + d without running past the end of the clock's range.
SteadyClock::time_point deadlineAfter(Duration d) {
    auto now = SteadyClock::now();
    auto room = SteadyClock::time_point::max() - now;
    if (d > room) return SteadyClock::time_point::max();
    return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// A periodic timer that drops ticks: ticks fall on start + k*period while passes are short.
// Ticks missed during a long pass collapse into one that is served at once, and the rhythm
// starts again one period after that catch-up tick.
class Ticker {
public:
    explicit Ticker(Duration period)
        : period_(std::clamp<SteadyClock::duration>(std::chrono::duration_cast<SteadyClock::duration>(period),
                                                    SteadyClock::duration(1), kLongest)),
          next_(SteadyClock::now() + period_) {}

    // Waits for the next tick or the stop signal; true on a tick.
    bool Wait(std::stop_token stop) {
        if (WaitForStopUntil(stop, next_)) return false;
        const auto now = SteadyClock::now();
        next_ += period_;
        // Behind the rhythm: this tick is the one catch-up pass. Moving only to the last
        // grid point would leave the next tick in the past too, and a second pass would
        // follow at once.
        if (next_ <= now) next_ = now + period_;
        return true;
    }

private:
    // A configured interval of centuries would overflow the clock; a century is never reached.
    static constexpr SteadyClock::duration kLongest = std::chrono::hours(24 * 365 * 100);

    SteadyClock::duration period_;
    SteadyClock::time_point next_;
};

class StoreImpl;

// The steps of WaitResult as a state machine: each pass runs through `post`, never on a
// thread of its own, and a notification only schedules the next pass.
class AsyncWaitImpl final : public AsyncWait, public Waiter, public std::enable_shared_from_this<AsyncWaitImpl> {
public:
    AsyncWaitImpl(StoreImpl* store, std::string id, SteadyClock::time_point deadline, PostFunc post,
                  std::function<void(std::optional<Job>)> done)
        : store_(store), id_(std::move(id)), deadline_(deadline), post_(std::move(post)), done_(std::move(done)) {}

    void Notify() override;  // the store's mutex is held
    void Expire() override;
    void Pass();

private:
    friend class StoreImpl;
    void finishLocked(std::optional<Job> answer);

    StoreImpl* const store_;
    const std::string id_;
    const SteadyClock::time_point deadline_;
    const PostFunc post_;
    std::function<void(std::optional<Job>)> done_;
    // Guarded by the store's mutex.
    bool finished_ = false;
    bool listed_ = false;
    std::list<std::shared_ptr<Waiter>>::iterator entry_;
};

class StoreImpl final : public Store {
public:
    StoreImpl(std::string queueFile, std::int64_t maxAttempts, std::vector<Duration> backoff, Duration retention,
              PrintFunc print, StoreOptions options)
        : queueFile_(std::move(queueFile)),
          queueDir_(platform::ParentDir(queueFile_)),
          maxAttempts_(maxAttempts),
          backoff_(std::move(backoff)),
          retention_(retention),
          print_(std::move(print)),
          tick_(options.workerTick),
          clock_(options.clock ? std::move(options.clock) : std::function<Timestamp()>(&Timestamp::Now)),
          env_(options.env != nullptr ? options.env : platform::Env::Default()) {}

    Status Load() override;
    Result<Enqueued> Enqueue(const std::string& requestID, const Destination& dest, const std::string& source,
                             std::span<const std::uint8_t> raw, std::vector<std::string> warnings) override;
    std::optional<Job> Get(const std::string& id) override;
    std::vector<Job> Recent(std::int64_t limit) override;
    Result<Job> Cancel(const std::string& id) override;
    std::optional<Job> WaitResult(const std::string& id, Duration limit) override;
    std::shared_ptr<AsyncWait> WaitResultAsync(const std::string& id, SteadyClock::time_point deadline, PostFunc post,
                                               std::function<void(std::optional<Job>)> done) override;
    void RunWorker() override;
    void RunCleanup(Duration interval) override;
    void Stop() override;

private:
    friend class AsyncWaitImpl;
    struct Entry {
        // The payload's bytes are shared with every copy handed out, so reading jobs under the
        // mutex copies no payload.
        Job job;
        std::uint64_t seq = 0;  // insertion order: settles equal CreatedAt in the snapshot
        // The job's element of the snapshot array, with its leading ",\n", split around the
        // payload's base64 text, which is encoded as the file is written (all of the element
        // in `head` when a kept text needs escapes); empty when stale.
        std::string head;
        std::string tail;
        bool split = false;
    };
    struct OldestFirst {
        bool operator()(const Entry* a, const Entry* b) const {
            if (a->job.CreatedAt < b->job.CreatedAt) return true;
            if (b->job.CreatedAt < a->job.CreatedAt) return false;
            return a->seq < b->seq;
        }
    };
    using JobMap = std::unordered_map<std::string, std::unique_ptr<Entry>>;

    Status persistLocked();
    Status writeSnapshotLocked();
    Status appendChunksLocked(platform::WritableFile& file);
    void retryDirty(bool atStop);
    // The log is written after the store mutex is released: a write that blocks (a console
    // held by a selection, a slow disk) must never hold up the worker or the requests.
    static void logOutsideLock(const std::string& line) {
        if (!line.empty()) Log(line);
    }
    Status restore(std::string& line);
    void record(const std::string& id, const Status& outcome, std::string& line);
    std::int64_t cleanupLocked();
    void notifyLocked(const std::string& id);
    Entry& insertLocked(Job job);
    JobMap::iterator eraseLocked(JobMap::iterator it);
    static void changed(Entry& e);
    static void encode(Entry& e);
    static Job copyOf(const Entry& e) { return e.job; }

    void processNext();
    std::mutex& printerLock(const std::string& key);
    void finish(std::string id, Status outcome);
    void recordUnrecorded();
    void cleanup();

    std::mutex mu_;
    // An attempt's outcome whose recording threw (memory ran out, say): kept by the worker
    // thread and recorded before the next job starts, so the job does not stay "printing".
    std::optional<std::pair<std::string, Status>> unrecorded_;
    JobMap jobs_;                        // guarded by mu_
    std::set<Entry*, OldestFirst> order_;  // guarded by mu_; the same entries, by CreatedAt
    std::uint64_t nextSeq_ = 0;          // guarded by mu_
    std::unordered_map<std::string, std::string> byRequestID_;  // guarded by mu_
    std::unordered_map<std::string, std::list<std::shared_ptr<Waiter>>> waiters_;  // guarded by mu_
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> printerLocks_;         // guarded by mu_
    std::vector<std::string_view> chunks_;  // guarded by mu_; reused by every snapshot write
    std::string encoded_;                   // guarded by mu_; payloads' base64 text, one batch at a time

    const std::string queueFile_;
    const std::string queueDir_;
    const std::int64_t maxAttempts_;
    const std::vector<Duration> backoff_;
    const Duration retention_;
    const PrintFunc print_;
    const Duration tick_;
    const std::function<Timestamp()> clock_;
    platform::Env* const env_;
    // The file lags behind memory since a write failed; guarded by mu_.
    bool dirty_ = false;
    std::stop_source stop_;
    // Set once the worker has left its loop and written what it still owed. A mutex and a
    // condition rather than std::latch: see common/stop.h for what libstdc++'s own waits do
    // on Windows.
    std::mutex leftMu_;
    std::condition_variable leftCv_;
    bool workerLeft_ = false;  // guarded by leftMu_
};

StoreImpl::Entry& StoreImpl::insertLocked(Job job) {
    if (auto old = jobs_.find(job.ID); old != jobs_.end()) eraseLocked(old);
    auto entry = std::make_unique<Entry>();
    entry->job = std::move(job);
    entry->seq = nextSeq_++;
    Entry& e = *entry;
    // Both containers or neither, whatever throws.
    auto [it, inserted] = jobs_.try_emplace(e.job.ID, std::move(entry));
    try {
        order_.insert(&e);
    } catch (...) {
        jobs_.erase(it);
        throw;
    }
    return e;
}

StoreImpl::JobMap::iterator StoreImpl::eraseLocked(JobMap::iterator it) {
    order_.erase(it->second.get());
    return jobs_.erase(it);
}

// Called before a job changes: its cached element goes stale.
void StoreImpl::changed(Entry& e) {
    e.head.clear();
    e.tail.clear();
}

void StoreImpl::encode(Entry& e) {
    // Sized up front: grown piece by piece, a string would end up with up to twice the memory
    // it needs, for as long as the job is kept.
    const Job& j = e.job;
    std::size_t estimate = 512 + j.ID.size() + j.RequestID.size() + j.Dest.PrinterName.size() +
                           j.Dest.TargetHost.size() + j.Source.size() + j.UnrecognisedStatus.size() + j.Error.size();
    for (const auto& w : j.Warnings) estimate += w.size() + 16;
    // Built aside and swapped in, so that a failed allocation leaves no half element behind.
    std::string head, tail;
    const bool split = e.job.Raw.PlainText();
    if (split) {
        head.reserve(estimate);
        head = ",\n  ";
        std::size_t at = 0;
        detail::AppendJobObject(head, e.job, detail::kSnapshotElement, &at);  // with an empty payload
        tail.assign(head, at);
        head.resize(at);
    } else {
        head = ",\n  ";
        detail::AppendJobObject(head, e.job, detail::kSnapshotElement);
    }
    e.head.swap(head);
    e.tail.swap(tail);
    e.split = split;
}

Status StoreImpl::persistLocked() {
    Status st;
    try {
        st = writeSnapshotLocked();
    } catch (const std::exception& e) {
        st = FailWrap("cannot write queue tmp", Error(e.what()));
    }
    dirty_ = !st.has_value();
    return st;
}

// Payloads are written in batches of about this much base64 text: the text of the whole queue
// is never held at once.
constexpr std::size_t kEncodeBatch = std::size_t{1} << 20;

Status StoreImpl::writeSnapshotLocked() {
    // Only jobs changed since the last write are encoded again; the rest of the file is
    // copied from each job's cached element, and each payload's base64 text is made into a
    // reused buffer on the way to the file.
    try {
        std::size_t largest = 0;
        for (Entry* e : order_) {
            if (e->head.empty()) encode(*e);
            if (e->split) largest = std::max(largest, e->job.Raw.Base64Size());
        }
        // A batch's worth, or one very large payload's, which is given back after the write.
        if (encoded_.capacity() > 2 * kEncodeBatch) std::string().swap(encoded_);
        encoded_.reserve(std::max(kEncodeBatch, largest));
        chunks_.reserve(3 * std::min<std::size_t>(order_.size(), kEncodeBatch / 64) + 2);
    } catch (const std::exception& e) {
        return FailWrap("cannot encode queue", Error(e.what()));
    }
    env_->MakeDirs(queueDir_);
    const std::string tmp = queueFile_ + ".tmp";
    auto file = env_->NewWritableFile(tmp, 0600);
    if (!file) return FailWrap("cannot write queue tmp", file.error());
    if (auto st = appendChunksLocked(**file); !st) return FailWrap("cannot write queue tmp", st.error());
    // The contents must be on disk before the rename publishes them: file systems may commit
    // the rename first, and a crash would then leave an empty snapshot under the real name.
    if (auto st = (*file)->Sync(); !st) return FailWrap("cannot write queue tmp", st.error());
    if (auto st = (*file)->Close(); !st) return FailWrap("cannot write queue tmp", st.error());
    if (auto st = env_->RenameFile(tmp, queueFile_); !st) return FailWrap("cannot replace queue file", st.error());
    // Until its directory is synced the rename itself can be undone by a crash, and with it
    // a change the caller was told is saved.
    if (auto st = env_->SyncDir(queueDir_); !st) return FailWrap("cannot replace queue file", st.error());
    return {};
}

Status StoreImpl::appendChunksLocked(platform::WritableFile& file) {
    chunks_.clear();
    encoded_.clear();
    if (order_.empty()) {
        chunks_.push_back("[]");
        return file.Append(chunks_);
    }
    // The views into encoded_ stay valid: its capacity holds a batch and the largest payload.
    const auto flush = [&]() -> Status {
        auto st = file.Append(chunks_);
        chunks_.clear();
        encoded_.clear();
        return st;
    };
    chunks_.push_back("[");
    bool first = true;
    for (Entry* e : order_) {
        std::string_view head = e->head;
        if (first) head.remove_prefix(1);  // the first element has no comma
        first = false;
        chunks_.push_back(head);
        if (!e->split) continue;
        const std::size_t from = encoded_.size();
        if (from > 0 && from + e->job.Raw.Base64Size() > encoded_.capacity()) {
            chunks_.pop_back();
            if (auto st = flush(); !st) return st;
            chunks_.push_back(head);
        }
        const std::size_t at = encoded_.size();
        e->job.Raw.AppendBase64(encoded_);
        chunks_.push_back(std::string_view(encoded_).substr(at));
        chunks_.push_back(e->tail);
    }
    chunks_.push_back("\n]");
    return flush();
}

void StoreImpl::retryDirty(bool atStop) {
    std::string line;
    {
        std::lock_guard lock(mu_);
        if (!dirty_) return;
        if (auto st = persistLocked(); st) {
            line = fmt::format("jobs: snapshot guardado de nuevo en {} tras un fallo", queueFile_);
        } else if (atStop) {
            line = fmt::format("jobs: al detener, el snapshot {} quedo sin guardar: {}", queueFile_,
                               st.error().message());
        }
    }
    logOutsideLock(line);
}

void StoreImpl::notifyLocked(const std::string& id) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    auto list = std::move(it->second);
    waiters_.erase(it);
    for (auto& signal : list) signal->Notify();
}

Status StoreImpl::Load() {
    std::string line;
    auto st = restore(line);
    logOutsideLock(line);
    return st;
}

Status StoreImpl::restore(std::string& line) {
    std::lock_guard lock(mu_);
    auto read = env_->ReadWholeFile(queueFile_);
    if (!read) return FailWrap("cannot read queue file", read.error());
    if (!*read) return {};
    const std::string_view bytes = (*read)->view;

    auto decoded = detail::DecodeSnapshot(bytes);
    if (!decoded) {
        const std::string corrupt = queueFile_ + ".corrupt";
        if (auto f = env_->NewWritableFile(corrupt, 0644)) {
            // Best effort: the copy is for a person to look at later.
            if ((*f)->Append(std::span(&bytes, 1))) (void)(*f)->Close();
        }
        line = fmt::format("jobs: snapshot corrupto, se guardo en {} y se inicia vacio", corrupt);
        return {};
    }

    const Timestamp now = clock_();
    for (auto& elem : *decoded) {
        if (!elem || elem->ID.empty()) continue;
        Job& job = *elem;
        if (job.Status == JobStatus::Printing) job.Status = JobStatus::Pending;
        if (isTerminal(job.Status) && Sub(now, job.UpdatedAt) > retention_) continue;
        if (job.MaxAttempts <= 0) job.MaxAttempts = maxAttempts_;
        std::string id = job.ID;
        std::string requestID = job.RequestID;
        insertLocked(std::move(job));
        if (!requestID.empty()) byRequestID_[requestID] = std::move(id);
    }
    line = fmt::format("jobs: {} trabajos recuperados de {}", jobs_.size(), queueFile_);
    return {};
}

Result<Enqueued> StoreImpl::Enqueue(const std::string& requestID, const Destination& dest, const std::string& source,
                                    std::span<const std::uint8_t> raw, std::vector<std::string> warnings) {
    if (text::TrimSpace(dest.PrinterName).empty() && text::TrimSpace(dest.TargetHost).empty())
        return Fail("nombreImpresora o targetHost es requerido");
    if (raw.empty()) return Fail("el payload crudo esta vacio");
    const std::string rid(text::TrimSpace(requestID));

    try {
        std::lock_guard lock(mu_);
        if (!rid.empty()) {
            if (auto ref = byRequestID_.find(rid); ref != byRequestID_.end()) {
                if (auto it = jobs_.find(ref->second); it != jobs_.end()) return Enqueued{copyOf(*it->second), false};
            }
        }
        const Timestamp now = clock_();
        std::string id = newJobID();
        // A repeated id would overwrite another job, and undoing a failed write would then lose it.
        while (jobs_.contains(id)) id = newJobID();

        // Whatever fails or throws from here on, the job is not kept: a caller told of a failure
        // must never see the job print.
        bool inserted = false;
        const auto undo = [&] {
            if (!inserted) return;
            if (auto it = jobs_.find(id); it != jobs_.end()) eraseLocked(it);
            if (!rid.empty()) {
                if (auto ref = byRequestID_.find(rid); ref != byRequestID_.end() && ref->second == id) byRequestID_.erase(ref);
            }
        };
        try {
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
            Entry& e = insertLocked(std::move(job));
            inserted = true;
            if (!rid.empty()) byRequestID_[rid] = id;

            if (auto st = persistLocked(); !st) {
                undo();
                return FailWrap("no se pudo persistir el trabajo", st.error());
            }
            Enqueued out{copyOf(e), true};
            notifyLocked(id);
            return out;
        } catch (const std::exception& ex) {
            undo();
            // The file may hold the job already; the next write takes it out again.
            dirty_ = true;
            return FailWrap("no se pudo persistir el trabajo", Error(ex.what()));
        }
    } catch (const std::exception& ex) {
        // Thrown before the job was filed: nothing to undo.
        return FailWrap("no se pudo persistir el trabajo", Error(ex.what()));
    }
}

std::optional<Job> StoreImpl::Get(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return copyOf(*it->second);
}

std::vector<Job> StoreImpl::Recent(std::int64_t limit) {
    std::lock_guard lock(mu_);
    size_t n = order_.size();
    if (limit > 0 && static_cast<std::uint64_t>(limit) < n) n = static_cast<size_t>(limit);
    std::vector<Job> out;
    out.reserve(n);
    for (auto it = order_.rbegin(); it != order_.rend() && out.size() < n; ++it) out.push_back(copyOf(**it));
    return out;
}

Result<Job> StoreImpl::Cancel(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return Fail("trabajo no encontrado");
    Entry& e = *it->second;
    if (e.job.Status != JobStatus::Pending)
        return Fail(fmt::format("solo se pueden cancelar trabajos pendientes (estado actual: {})", e.job.StatusText()));
    changed(e);
    e.job.Status = JobStatus::Canceled;
    e.job.UpdatedAt = clock_();
    (void)persistLocked();  // the cancellation stands in memory; the next write catches up
    notifyLocked(id);
    return copyOf(e);
}

std::optional<Job> StoreImpl::WaitResult(const std::string& id, Duration limit) {
    const auto deadline = deadlineAfter(limit);
    for (;;) {
        auto signal = std::make_shared<OneSlotSignal>();
        std::optional<Job> answer;
        {
            std::lock_guard lock(mu_);
            auto it = jobs_.find(id);
            if (it == jobs_.end()) return std::nullopt;
            const Entry& e = *it->second;
            if (isTerminal(e.job.Status) || SteadyClock::now() >= deadline) {
                answer = copyOf(e);
            } else {
                waiters_[id].push_back(signal);
            }
        }
        if (answer) return answer;
        if (signal->WaitUntil(deadline)) continue;

        // Timed out: take our signal back so that waiters on a job that never changes do not
        // pile up.
        std::lock_guard lock(mu_);
        if (auto w = waiters_.find(id); w != waiters_.end()) {
            w->second.remove(signal);
            if (w->second.empty()) waiters_.erase(w);
        }
        return std::nullopt;
    }
}

std::shared_ptr<AsyncWait> StoreImpl::WaitResultAsync(const std::string& id, SteadyClock::time_point deadline,
                                                      PostFunc post, std::function<void(std::optional<Job>)> done) {
    auto wait = std::make_shared<AsyncWaitImpl>(this, id, deadline, std::move(post), std::move(done));
    wait->Pass();
    return wait;
}

void AsyncWaitImpl::Pass() {
    std::lock_guard lock(store_->mu_);
    if (finished_) return;
    auto it = store_->jobs_.find(id_);
    if (it == store_->jobs_.end()) return finishLocked(std::nullopt);
    const auto& e = *it->second;
    if (isTerminal(e.job.Status) || SteadyClock::now() >= deadline_) return finishLocked(StoreImpl::copyOf(e));
    auto& list = store_->waiters_[id_];
    entry_ = list.insert(list.end(), shared_from_this());
    listed_ = true;
}

void AsyncWaitImpl::Notify() {
    // notifyLocked has taken the whole list out already.
    listed_ = false;
    if (finished_) return;
    post_([self = shared_from_this()] { self->Pass(); });
}

void AsyncWaitImpl::Expire() {
    std::lock_guard lock(store_->mu_);
    if (finished_) return;
    if (listed_) {
        // Taken out at once: waits on a job that never changes must not pile up.
        if (auto w = store_->waiters_.find(id_); w != store_->waiters_.end()) {
            w->second.erase(entry_);
            if (w->second.empty()) store_->waiters_.erase(w);
        }
        listed_ = false;
    }
    finishLocked(std::nullopt);
}

void AsyncWaitImpl::finishLocked(std::optional<Job> answer) {
    finished_ = true;
    post_([done = std::move(done_), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

// What a pass throws is logged and the loop goes on: the queue must keep being served.
template <class Pass>
void guarded(std::string_view task, Pass&& pass) {
    try {
        pass();
    } catch (const std::exception& e) {
        Logf("jobs: error inesperado en {}: {}", task, e.what());
    } catch (...) {
        Logf("jobs: error inesperado en {}", task);
    }
}

void StoreImpl::RunWorker() {
    Ticker ticker(tick_);
    while (ticker.Wait(stop_.get_token())) {
        guarded("el worker", [&] {
            recordUnrecorded();
            retryDirty(false);
            processNext();
        });
    }
    guarded("el worker", [&] {
        recordUnrecorded();
        retryDirty(true);
    });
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

void StoreImpl::processNext() {
    std::string id;
    Destination dest;
    Payload raw;
    {
        std::lock_guard lock(mu_);
        const Timestamp now = clock_();
        Entry* pick = nullptr;
        for (auto& [key, e] : jobs_) {
            const Job& j = e->job;
            if (j.Status != JobStatus::Pending || now < j.NextAttemptAt) continue;
            if (pick == nullptr || j.NextAttemptAt < pick->job.NextAttemptAt) pick = e.get();
        }
        if (pick == nullptr) return;
        // Copied before the job changes: if a copy throws, the job is still pending.
        id = pick->job.ID;
        dest = pick->job.Dest;
        raw = pick->job.Raw;
        changed(*pick);
        Job& job = pick->job;
        job.Status = JobStatus::Printing;
        // A count read from a hand-edited file may sit at the top of the range; wrapping
        // would make it negative and the job retried practically for ever.
        if (job.Attempts < std::numeric_limits<std::int64_t>::max()) job.Attempts += 1;
        job.UpdatedAt = now;
        (void)persistLocked();
        notifyLocked(job.ID);
    }

    // From here the job is "printing": every way out records an outcome.
    Status outcome;
    try {
        auto data = raw.Bytes();
        if (!data) {
            outcome = FailWrap("payload corrupto en cola", data.error());
        } else {
            std::lock_guard destination(printerLock(dest.LockKey()));
            outcome = print_(dest, *data);
        }
    } catch (const std::exception& e) {
        // The worker must outlive a faulty output; the attempt simply failed.
        outcome = Fail(e.what());
    } catch (...) {
        outcome = Fail("unknown exception");
    }
    finish(std::move(id), std::move(outcome));
}

std::mutex& StoreImpl::printerLock(const std::string& key) {
    std::lock_guard lock(mu_);
    auto& slot = printerLocks_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

void StoreImpl::finish(std::string id, Status outcome) {
    std::string line;
    try {
        record(id, outcome, line);
    } catch (...) {
        // Moves do not throw: the outcome is kept whatever ran out.
        unrecorded_.emplace(std::move(id), std::move(outcome));
        throw;
    }
    logOutsideLock(line);
}

void StoreImpl::recordUnrecorded() {
    if (!unrecorded_) return;
    auto [id, outcome] = std::move(*unrecorded_);
    unrecorded_.reset();
    finish(std::move(id), std::move(outcome));
}

void StoreImpl::record(const std::string& id, const Status& outcome, std::string& line) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Entry& e = *it->second;
    changed(e);
    Job& job = e.job;
    const Timestamp now = clock_();
    job.UpdatedAt = now;
    if (outcome) {
        job.Status = JobStatus::Done;
        job.Error.clear();
        line = fmt::format("jobs: {} impreso ok (intento {}, impresora {})", job.ID, job.Attempts,
                           text::Quote(job.Dest.PrinterName));
    } else {
        job.Error = outcome.error().message();
        if (job.Attempts < job.MaxAttempts) {
            // An attempt count below 1 can only come from a hand-edited file; it takes the
            // first delay.
            auto last = static_cast<std::int64_t>(backoff_.size()) - 1;
            std::int64_t index = std::clamp<std::int64_t>(job.Attempts - 1, 0, last);
            Duration delay = backoff_[static_cast<size_t>(index)];
            job.Status = JobStatus::Pending;
            job.NextAttemptAt = AddDuration(now, delay);
            line = fmt::format("jobs: {} fallo intento {} ({}); reintento en {}", job.ID, job.Attempts, job.Error,
                               FormatDuration(delay));
        } else {
            job.Status = JobStatus::Error;
            line = fmt::format("jobs: {} agoto reintentos ({}): {}", job.ID, job.Attempts, job.Error);
        }
    }
    (void)persistLocked();
    notifyLocked(id);
}

void StoreImpl::RunCleanup(Duration interval) {
    if (interval <= Duration::zero()) interval = Minutes(5);
    Ticker ticker(interval);
    while (ticker.Wait(stop_.get_token())) guarded("la limpieza", [&] { cleanup(); });
}

void StoreImpl::cleanup() {
    std::int64_t removed = 0;
    {
        std::lock_guard lock(mu_);
        removed = cleanupLocked();
    }
    if (removed > 0) Logf("jobs: {} trabajos terminales purgados", removed);
}

std::int64_t StoreImpl::cleanupLocked() {
    const Timestamp now = clock_();
    const Timestamp cutoff =
        AddDuration(now, retention_ == Duration::min() ? Duration::max() : Duration(-retention_.count()));
    std::int64_t removed = 0;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        const Job& job = it->second->job;
        if (!isTerminal(job.Status) || !(job.UpdatedAt < cutoff)) {
            ++it;
            continue;
        }
        if (!job.RequestID.empty()) {
            // Only the entry that still names this job: a restored file may have handed the
            // request id to a later job.
            auto ref = byRequestID_.find(job.RequestID);
            if (ref != byRequestID_.end() && ref->second == job.ID) byRequestID_.erase(ref);
        }
        it = eraseLocked(it);
        ++removed;
    }
    if (removed > 0) (void)persistLocked();
    return removed;
}

}  // namespace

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
