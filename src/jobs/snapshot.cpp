#include <algorithm>
#include <atomic>
#include <exception>

#include "common/log.h"
#include "jobs/detail/job_json.h"
#include "jobs/detail/persistence.h"

namespace qvx::jobs::detail {
namespace {

class Snapshot final : public Persistence {
public:
    Snapshot(std::string queueFile, platform::Env* env)
        : queueFile_(std::move(queueFile)), queueDir_(platform::ParentDir(queueFile_)), env_(env) {}

    Result<std::optional<std::vector<Job>>> Load(std::string& line) override;
    Status Save(const Plan& plan, bool& replaced) override {
        try {
            return write(plan, replaced);
        } catch (const std::exception& e) {
            return FailWrap("cannot write queue tmp", Error(e.what()));
        }
    }

    std::uint64_t Size() const override { return size_.load(std::memory_order_relaxed); }

private:
    Status write(const Plan& plan, bool& renamed);
    Status appendChunks(const Plan& plan, platform::WritableFile& file, std::uint64_t& written);

    const std::string queueFile_;
    const std::string queueDir_;
    platform::Env* const env_;
    // Used by one write at a time.
    std::vector<std::string_view> chunks_;  // reused by every write
    std::string encoded_;                   // payloads' base64 text, one batch at a time
    std::atomic<std::uint64_t> size_{0};
};

Result<std::optional<std::vector<Job>>> Snapshot::Load(std::string& line) {
    auto read = env_->ReadWholeFile(queueFile_);
    if (!read) return FailWrap("cannot read queue file", read.error());
    if (!*read) return std::optional<std::vector<Job>>();
    const std::string_view bytes = (*read)->view;
    size_ = bytes.size();

    auto decoded = DecodeSnapshot(bytes);
    if (!decoded) {
        const std::string corrupt = queueFile_ + ".corrupt";
        if (auto f = env_->NewWritableFile(corrupt, 0644)) {
            // Best effort: the copy is for a person to look at later.
            if ((*f)->Append(std::span(&bytes, 1))) (void)(*f)->Close();
        }
        line = fmt::format("jobs: snapshot corrupto, se guardo en {} y se inicia vacio", corrupt);
        return std::optional<std::vector<Job>>();
    }
    std::vector<Job> jobs;
    jobs.reserve(decoded->size());
    for (auto& elem : *decoded) {
        if (elem && !elem->ID.empty()) jobs.push_back(std::move(*elem));
    }
    return std::optional<std::vector<Job>>(std::move(jobs));
}

std::shared_ptr<const Element> encode(const Job& j) {
    // Sized up front: grown piece by piece, a string would end up with up to twice the memory
    // it needs, for as long as the job is kept.
    std::size_t estimate = 512 + j.ID.size() + j.RequestID.size() + j.Dest.PrinterName.size() +
                           j.Dest.TargetHost.size() + j.Source.size() + j.UnrecognisedStatus.size() + j.Error.size();
    for (const auto& w : j.Warnings) estimate += w.size() + 16;
    auto e = std::make_shared<Element>();
    e->split = j.Raw.PlainText();
    if (e->split) {
        e->head.reserve(estimate);
        e->head = ",\n  ";
        std::size_t at = 0;
        AppendJobObject(e->head, j, kSnapshotElement, &at);  // with an empty payload
        e->tail.assign(e->head, at);
        e->head.resize(at);
    } else {
        e->head = ",\n  ";
        AppendJobObject(e->head, j, kSnapshotElement);
    }
    return e;
}

// Payloads are written in batches of about this much base64 text: the text of the whole queue
// is never held at once.
constexpr std::size_t kEncodeBatch = std::size_t{1} << 20;

Status Snapshot::write(const Plan& plan, bool& renamed) {
    // The plan holds each job's element, made once per change of the job; each payload's
    // base64 text is made into a reused buffer on the way to the file.
    try {
        std::size_t largest = 0;
        for (const Plan::Piece& p : plan.pieces)
            if (p.element->split) largest = std::max(largest, p.raw.Base64Size());
        // A batch's worth, or one very large payload's, which is given back after the write.
        if (encoded_.capacity() > 2 * kEncodeBatch) std::string().swap(encoded_);
        encoded_.reserve(std::max(kEncodeBatch, largest));
        chunks_.reserve(3 * std::min<std::size_t>(plan.pieces.size(), kEncodeBatch / 64) + 2);
    } catch (const std::exception& e) {
        return FailWrap("cannot encode queue", Error(e.what()));
    }
    env_->MakeDirs(queueDir_);
    const std::string tmp = queueFile_ + ".tmp";
    auto file = env_->NewWritableFile(tmp, 0600);
    if (!file) return FailWrap("cannot write queue tmp", file.error());
    // A half-written copy left behind would keep a nearly full disk full.
    const auto drop = [&](std::string_view context, const Error& cause) -> Status {
        (void)(*file)->Close();
        (void)env_->RemoveFile(tmp);
        return FailWrap(context, cause);
    };
    std::uint64_t written = 0;
    if (auto st = appendChunks(plan, **file, written); !st) return drop("cannot write queue tmp", st.error());
    // The contents must be on disk before the rename publishes them: file systems may commit
    // the rename first, and a crash would then leave an empty snapshot under the real name.
    if (auto st = (*file)->Sync(); !st) return drop("cannot write queue tmp", st.error());
    if (auto st = (*file)->Close(); !st) return drop("cannot write queue tmp", st.error());
    if (auto st = env_->RenameFile(tmp, queueFile_); !st) return drop("cannot replace queue file", st.error());
    renamed = true;
    size_ = written;
    // Until its directory is synced the rename itself can be undone by a crash, and with it
    // a change the caller was told is saved.
    if (auto st = env_->SyncDir(queueDir_); !st) return FailWrap("cannot replace queue file", st.error());
    return {};
}

Status Snapshot::appendChunks(const Plan& plan, platform::WritableFile& file, std::uint64_t& written) {
    chunks_.clear();
    encoded_.clear();
    if (plan.pieces.empty()) {
        chunks_.push_back("[]");
        written = 2;
        return file.Append(chunks_);
    }
    // The views into encoded_ stay valid: its capacity holds a batch and the largest payload.
    const auto flush = [&]() -> Status {
        for (auto c : chunks_) written += c.size();
        auto st = file.Append(chunks_);
        chunks_.clear();
        encoded_.clear();
        return st;
    };
    chunks_.push_back("[");
    bool first = true;
    for (const Plan::Piece& p : plan.pieces) {
        std::string_view head = p.element->head;
        if (first) head.remove_prefix(1);  // the first element has no comma
        first = false;
        chunks_.push_back(head);
        if (!p.element->split) continue;
        const std::size_t from = encoded_.size();
        if (from > 0 && from + p.raw.Base64Size() > encoded_.capacity()) {
            chunks_.pop_back();
            if (auto st = flush(); !st) return st;
            chunks_.push_back(head);
        }
        const std::size_t at = encoded_.size();
        p.raw.AppendBase64(encoded_);
        chunks_.push_back(std::string_view(encoded_).substr(at));
        chunks_.push_back(p.element->tail);
    }
    chunks_.push_back("\n]");
    return flush();
}

}  // namespace

Result<Plan> PlanLocked(Queue& queue, const Batch* batch,
                        std::vector<std::pair<std::string, std::shared_ptr<const Element>>>* made) {
    try {
        Plan plan;
        const auto hold = [&](Entry& e) {
            if (!e.element) e.element = encode(e.job);
            plan.pieces.push_back({e.element, e.job.Raw});
        };
        if (batch == nullptr) {
            plan.pieces.reserve(queue.ByAge().size());
            for (Entry* e : queue.ByAge()) hold(*e);
            return plan;
        }
        const std::vector<Batch::Upcoming> upcoming = batch->Preview();
        plan.pieces.reserve(upcoming.size());
        for (const Batch::Upcoming& u : upcoming) {
            if (u.changed == nullptr) {
                hold(*u.kept);
                continue;
            }
            auto element = encode(*u.changed);
            if (made != nullptr) made->emplace_back(u.changed->ID, element);
            plan.pieces.push_back({std::move(element), u.changed->Raw});
        }
        return plan;
    } catch (const std::exception& e) {
        return FailWrap("cannot encode queue", Error(e.what()));
    }
}

std::unique_ptr<Persistence> NewSnapshot(std::string queueFile, platform::Env* env) {
    return std::make_unique<Snapshot>(std::move(queueFile), env);
}

}  // namespace qvx::jobs::detail
