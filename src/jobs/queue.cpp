#include "jobs/detail/queue.h"

#include <algorithm>
#include <condition_variable>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace qvx::jobs::detail {
namespace {

using SteadyClock = std::chrono::steady_clock;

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

}  // namespace

// The steps of WaitResult as a state machine: each pass runs through `post`, never on a
// thread of its own, and a notification only schedules the next pass.
class AsyncWaitImpl final : public AsyncWait, public Waiter, public std::enable_shared_from_this<AsyncWaitImpl> {
public:
    AsyncWaitImpl(Queue* queue, std::string id, SteadyClock::time_point deadline, PostFunc post,
                  std::function<void(std::optional<Job>)> done)
        : queue_(queue), id_(std::move(id)), deadline_(deadline), post_(std::move(post)), done_(std::move(done)) {}

    void Notify() override;  // the queue's mutex is held
    void Expire() override;
    void Pass();

private:
    void finishLocked(std::optional<Job> answer);

    Queue* const queue_;
    const std::string id_;
    const SteadyClock::time_point deadline_;
    const PostFunc post_;
    std::function<void(std::optional<Job>)> done_;
    // Guarded by the queue's mutex.
    bool finished_ = false;
    bool listed_ = false;
    std::list<std::shared_ptr<Waiter>>::iterator entry_;
};

Entry* Queue::Find(const std::string& id) {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second.get();
}

Entry& Queue::Insert(Job job) {
    if (auto old = jobs_.find(job.ID); old != jobs_.end()) Erase(old);
    auto entry = std::make_unique<Entry>();
    entry->job = std::move(job);
    entry->seq = nextSeq_++;
    Entry& e = *entry;
    auto [it, inserted] = jobs_.try_emplace(e.job.ID, std::move(entry));
    try {
        order_.insert(&e);
    } catch (...) {
        jobs_.erase(it);
        throw;
    }
    return e;
}

Queue::JobMap::iterator Queue::Erase(JobMap::iterator it) {
    order_.erase(it->second.get());
    return jobs_.erase(it);
}

void Queue::Erase(const std::string& id) {
    if (auto it = jobs_.find(id); it != jobs_.end()) Erase(it);
}

Entry* Queue::FindRequest(const std::string& requestID) {
    auto ref = byRequestID_.find(requestID);
    return ref == byRequestID_.end() ? nullptr : Find(ref->second);
}

void Queue::UnmapRequest(const std::string& requestID, const std::string& id) {
    if (auto ref = byRequestID_.find(requestID); ref != byRequestID_.end() && ref->second == id) byRequestID_.erase(ref);
}

void Queue::NotifyLocked(const std::string& id) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    auto list = std::move(it->second);
    waiters_.erase(it);
    for (auto& signal : list) signal->Notify();
}

std::optional<Job> Queue::WaitResult(const std::string& id, Duration limit) {
    const auto deadline = deadlineAfter(limit);
    for (;;) {
        auto signal = std::make_shared<OneSlotSignal>();
        std::optional<Job> answer;
        {
            std::lock_guard lock(mu);
            const Entry* e = Find(id);
            if (e == nullptr) return std::nullopt;
            if (isTerminal(e->job.Status) || SteadyClock::now() >= deadline) {
                answer = e->job;
            } else {
                waiters_[id].push_back(signal);
            }
        }
        if (answer) return answer;
        if (signal->WaitUntil(deadline)) continue;

        // Timed out: take our signal back so that waiters on a job that never changes do not
        // pile up.
        std::lock_guard lock(mu);
        if (auto w = waiters_.find(id); w != waiters_.end()) {
            w->second.remove(signal);
            if (w->second.empty()) waiters_.erase(w);
        }
        return std::nullopt;
    }
}

std::shared_ptr<AsyncWait> Queue::WaitResultAsync(const std::string& id, SteadyClock::time_point deadline,
                                                  PostFunc post, std::function<void(std::optional<Job>)> done) {
    auto wait = std::make_shared<AsyncWaitImpl>(this, id, deadline, std::move(post), std::move(done));
    wait->Pass();
    return wait;
}

void AsyncWaitImpl::Pass() {
    std::lock_guard lock(queue_->mu);
    if (finished_) return;
    const Entry* e = queue_->Find(id_);
    if (e == nullptr) return finishLocked(std::nullopt);
    if (isTerminal(e->job.Status) || SteadyClock::now() >= deadline_) return finishLocked(e->job);
    auto& list = queue_->waiters_[id_];
    entry_ = list.insert(list.end(), shared_from_this());
    listed_ = true;
}

void AsyncWaitImpl::Notify() {
    // NotifyLocked has taken the whole list out already.
    listed_ = false;
    if (finished_) return;
    post_([self = shared_from_this()] { self->Pass(); });
}

void AsyncWaitImpl::Expire() {
    std::lock_guard lock(queue_->mu);
    if (finished_) return;
    if (listed_) {
        // Taken out at once: waits on a job that never changes must not pile up.
        if (auto w = queue_->waiters_.find(id_); w != queue_->waiters_.end()) {
            w->second.erase(entry_);
            if (w->second.empty()) queue_->waiters_.erase(w);
        }
        listed_ = false;
    }
    finishLocked(std::nullopt);
}

void AsyncWaitImpl::finishLocked(std::optional<Job> answer) {
    finished_ = true;
    post_([done = std::move(done_), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

}  // namespace qvx::jobs::detail

namespace qvx::jobs::detail {

const Job* Batch::Find(const std::string& id) const {
    if (auto it = overlay_.find(id); it != overlay_.end()) return it->second ? &*it->second : nullptr;
    const Entry* e = queue_.Find(id);
    return e == nullptr ? nullptr : &e->job;
}

std::optional<std::string> Batch::FindRequest(const std::string& requestID) const {
    if (auto it = requests_.find(requestID); it != requests_.end() && Find(it->second) != nullptr) return it->second;
    if (const Entry* e = queue_.FindRequest(requestID); e != nullptr && Find(e->job.ID) != nullptr) return e->job.ID;
    return std::nullopt;
}

void Batch::Put(Job job) {
    if (!job.RequestID.empty()) requests_[job.RequestID] = job.ID;
    overlay_[job.ID] = job;
    std::string id = job.ID;
    log_.emplace_back(std::move(id), std::move(job));
}

void Batch::Remove(const std::string& id) {
    overlay_[id] = std::nullopt;
    log_.emplace_back(id, std::nullopt);
}

std::vector<std::string> Batch::touched() const {
    std::vector<std::string> ids;
    std::unordered_set<std::string_view> seen;
    for (const auto& [id, job] : log_)
        if (seen.insert(id).second) ids.push_back(id);
    return ids;
}

std::vector<Batch::Upcoming> Batch::Preview() const {
    // Filed afresh by Apply, in its order: each gets a later filing number than every job held.
    std::vector<const Job*> filed;
    // The held jobs the batch touches, found by entry: a walk of the whole queue looks each up.
    std::unordered_map<const Entry*, const std::optional<Job>*> held;
    for (const std::string& id : touched()) {
        const auto& value = overlay_.at(id);
        const Entry* e = queue_.Find(id);
        if (e != nullptr) held.emplace(e, &value);
        if (value && (e == nullptr || !(e->job.CreatedAt == value->CreatedAt))) filed.push_back(&*value);
    }
    std::stable_sort(filed.begin(), filed.end(),
                     [](const Job* a, const Job* b) { return a->CreatedAt < b->CreatedAt; });
    std::vector<Upcoming> out;
    out.reserve(queue_.Jobs().size() + filed.size());
    auto next = filed.begin();
    for (Entry* e : queue_.ByAge()) {
        const Job* changed = nullptr;
        if (auto it = held.find(e); it != held.end()) {
            const std::optional<Job>& value = *it->second;
            if (!value || !(value->CreatedAt == e->job.CreatedAt)) continue;  // removed, or filed afresh
            changed = &*value;
        }
        // Created at the same instant as a held job, a freshly filed one comes after it.
        while (next != filed.end() && (*next)->CreatedAt < e->job.CreatedAt) out.push_back({nullptr, *next++});
        out.push_back({e, changed});
    }
    while (next != filed.end()) out.push_back({nullptr, *next++});
    return out;
}

std::vector<Batch::Change> Batch::Apply() {
    std::vector<Change> before;
    const std::vector<std::string> ids = touched();
    before.reserve(ids.size());
    for (const std::string& id : ids) {
        Entry* e = queue_.Find(id);
        before.emplace_back(id, e != nullptr ? std::optional<Job>(e->job) : std::nullopt);
    }
    // In order of first touch, so that the jobs filed afresh are filed as Preview foretold.
    for (const std::string& id : ids) {
        const std::optional<Job>& value = overlay_.at(id);
        Entry* e = queue_.Find(id);
        if (!value) {
            if (e == nullptr) continue;
            if (!e->job.RequestID.empty()) queue_.UnmapRequest(e->job.RequestID, id);
            queue_.Erase(id);
            continue;
        }
        if (e != nullptr && e->job.CreatedAt == value->CreatedAt) {
            Queue::Changed(*e);
            e->job = *value;  // in place: its filing order stays
        } else {
            queue_.Insert(*value);
            if (!value->RequestID.empty()) queue_.MapRequest(value->RequestID, id);
        }
    }
    return before;
}

void Batch::Undo(std::vector<Change> before) {
    for (auto& [id, job] : before) {
        Entry* now = queue_.Find(id);
        if (!job) {
            if (now != nullptr && !now->job.RequestID.empty()) queue_.UnmapRequest(now->job.RequestID, id);
            queue_.Erase(id);
            continue;
        }
        if (now != nullptr && now->job.CreatedAt == job->CreatedAt) {
            Queue::Changed(*now);
            now->job = std::move(*job);
        } else {
            const std::string requestID = job->RequestID;
            queue_.Insert(std::move(*job));
            if (!requestID.empty()) queue_.MapRequest(requestID, id);
        }
    }
}

}  // namespace qvx::jobs::detail
