#include <algorithm>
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
    Status Save(Queue& queue, bool& replaced) override {
        try {
            return write(queue, replaced);
        } catch (const std::exception& e) {
            return FailWrap("cannot write queue tmp", Error(e.what()));
        }
    }

    std::uint64_t Size() const override { return size_; }

private:
    static void encode(Entry& e);
    Status write(Queue& queue, bool& renamed);
    Status appendChunks(Queue& queue, platform::WritableFile& file);

    const std::string queueFile_;
    const std::string queueDir_;
    platform::Env* const env_;
    std::vector<std::string_view> chunks_;  // reused by every write
    std::string encoded_;                   // payloads' base64 text, one batch at a time
    std::uint64_t size_ = 0;
    std::uint64_t writing_ = 0;             // bytes of the write under way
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

void Snapshot::encode(Entry& e) {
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
        AppendJobObject(head, e.job, kSnapshotElement, &at);  // with an empty payload
        tail.assign(head, at);
        head.resize(at);
    } else {
        head = ",\n  ";
        AppendJobObject(head, e.job, kSnapshotElement);
    }
    e.head.swap(head);
    e.tail.swap(tail);
    e.split = split;
}

// Payloads are written in batches of about this much base64 text: the text of the whole queue
// is never held at once.
constexpr std::size_t kEncodeBatch = std::size_t{1} << 20;

Status Snapshot::write(Queue& queue, bool& renamed) {
    // Only jobs changed since the last write are encoded again; the rest of the file is
    // copied from each job's cached element, and each payload's base64 text is made into a
    // reused buffer on the way to the file.
    try {
        std::size_t largest = 0;
        for (Entry* e : queue.ByAge()) {
            if (e->head.empty()) encode(*e);
            if (e->split) largest = std::max(largest, e->job.Raw.Base64Size());
        }
        // A batch's worth, or one very large payload's, which is given back after the write.
        if (encoded_.capacity() > 2 * kEncodeBatch) std::string().swap(encoded_);
        encoded_.reserve(std::max(kEncodeBatch, largest));
        chunks_.reserve(3 * std::min<std::size_t>(queue.ByAge().size(), kEncodeBatch / 64) + 2);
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
    if (auto st = appendChunks(queue, **file); !st) return drop("cannot write queue tmp", st.error());
    // The contents must be on disk before the rename publishes them: file systems may commit
    // the rename first, and a crash would then leave an empty snapshot under the real name.
    if (auto st = (*file)->Sync(); !st) return drop("cannot write queue tmp", st.error());
    if (auto st = (*file)->Close(); !st) return drop("cannot write queue tmp", st.error());
    if (auto st = env_->RenameFile(tmp, queueFile_); !st) return drop("cannot replace queue file", st.error());
    renamed = true;
    size_ = writing_;
    // Until its directory is synced the rename itself can be undone by a crash, and with it
    // a change the caller was told is saved.
    if (auto st = env_->SyncDir(queueDir_); !st) return FailWrap("cannot replace queue file", st.error());
    return {};
}

Status Snapshot::appendChunks(Queue& queue, platform::WritableFile& file) {
    writing_ = 0;
    chunks_.clear();
    encoded_.clear();
    if (queue.ByAge().empty()) {
        chunks_.push_back("[]");
        writing_ = 2;
        return file.Append(chunks_);
    }
    // The views into encoded_ stay valid: its capacity holds a batch and the largest payload.
    const auto flush = [&]() -> Status {
        for (auto c : chunks_) writing_ += c.size();
        auto st = file.Append(chunks_);
        chunks_.clear();
        encoded_.clear();
        return st;
    };
    chunks_.push_back("[");
    bool first = true;
    for (Entry* e : queue.ByAge()) {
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

}  // namespace

std::unique_ptr<Persistence> NewSnapshot(std::string queueFile, platform::Env* env) {
    return std::make_unique<Snapshot>(std::move(queueFile), env);
}

}  // namespace qvx::jobs::detail
