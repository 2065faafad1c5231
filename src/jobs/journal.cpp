// The journal: every change appended to "<queue file>.journal" as one record, the snapshot
// rewritten only when the journal has grown past it. A record is its payload's length and
// CRC-32 (four bytes each, little-endian), then the payload: "U" and the job's whole JSON
// object (an upsert), or "R" and the id (a removal). Replaying a record the snapshot already
// holds changes nothing, so a crash between a compaction's rename and the journal's reset
// is harmless.
#include <boost/crc.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "jobs/detail/job_json.h"
#include "jobs/detail/persistence.h"

namespace qvx::jobs::detail {
namespace {

constexpr std::size_t kHeader = 8;
// A record longer than this is not one we wrote: the length itself is damaged.
constexpr std::uint32_t kLongestRecord = std::uint32_t{1} << 30;

std::uint32_t crc32(std::string_view s) {
    boost::crc_32_type crc;
    crc.process_bytes(s.data(), s.size());
    return crc.checksum();
}

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t getU32(std::string_view s) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    return v;
}

// The jobs of a load, in the order they came, with removals applied.
class Replay {
public:
    explicit Replay(std::vector<Job> jobs) : jobs_(std::move(jobs)) {
        for (std::size_t i = 0; i < jobs_.size(); ++i) at_[jobs_[i].ID] = i;
    }
    void Upsert(Job job) {
        if (auto it = at_.find(job.ID); it != at_.end()) {
            jobs_[it->second] = std::move(job);
            return;
        }
        at_[job.ID] = jobs_.size();
        jobs_.push_back(std::move(job));
    }
    void Remove(const std::string& id) {
        if (auto it = at_.find(id); it != at_.end()) {
            jobs_[it->second].ID.clear();  // a hole, dropped at the end
            at_.erase(it);
        }
    }
    std::vector<Job> Take() {
        std::erase_if(jobs_, [](const Job& j) { return j.ID.empty(); });
        return std::move(jobs_);
    }

private:
    std::vector<Job> jobs_;
    std::unordered_map<std::string, std::size_t> at_;
};

enum class Ending { Clean, Torn, Corrupt };

// Applies the records of `bytes`; `valid` gets the length of the records that read.
Ending replay(std::string_view bytes, Replay& into, std::uint64_t& valid) {
    std::size_t at = 0;
    valid = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kHeader) return Ending::Torn;
        const std::uint32_t length = getU32(bytes.substr(at));
        const std::uint32_t sum = getU32(bytes.substr(at + 4));
        if (length == 0 || length > kLongestRecord) return Ending::Corrupt;
        if (bytes.size() - at - kHeader < length) return Ending::Torn;
        const std::string_view payload = bytes.substr(at + kHeader, length);
        if (crc32(payload) != sum) return Ending::Corrupt;
        if (payload[0] == 'R') {
            into.Remove(std::string(payload.substr(1)));
        } else if (payload[0] == 'U') {
            std::string array = "[";
            array.append(payload.substr(1));
            array.push_back(']');
            auto decoded = DecodeSnapshot(array);
            if (!decoded || decoded->size() != 1 || !(*decoded)[0] || (*decoded)[0]->ID.empty())
                return Ending::Corrupt;
            into.Upsert(std::move(*(*decoded)[0]));
        } else {
            return Ending::Corrupt;
        }
        at += kHeader + length;
        valid = at;
    }
    return Ending::Clean;
}

class Journal final : public Persistence {
public:
    Journal(std::string queueFile, platform::Env* env, std::uint64_t minCompaction)
        : minCompaction_(minCompaction),
          snapshot_(NewSnapshot(queueFile, env)),
          path_(queueFile + ".journal"),
          old_(queueFile + ".journal.old"),
          corrupt_(queueFile + ".journal.corrupt"),
          dir_(platform::ParentDir(queueFile)),
          env_(env) {}

    Result<std::optional<std::vector<Job>>> Load(std::string& line) override;
    Status Save(const Plan& plan, bool& replaced) override;
    std::uint64_t Size() const override { return snapshot_->Size(); }
    bool Appends() const override { return true; }
    bool NeedsSave() const override { return needSave_; }
    Status Append(const std::vector<Batch::Change>& changes) override;
    bool StartCompaction() override;
    Status Compact(Queue& copy) override;

private:
    // Closes the journal and cuts it back to what was flushed; with fileMu_.
    void cutBack();
    // Drops the journals once the snapshot holds all they held; with fileMu_.
    void dropJournals(bool current);

    const std::uint64_t minCompaction_;
    const std::unique_ptr<Persistence> snapshot_;
    const std::string path_, old_, corrupt_, dir_;
    platform::Env* const env_;
    bool needSave_ = false;

    std::mutex snapshotMu_;  // one snapshot write at a time
    std::mutex fileMu_;      // the journal's file and its counts
    std::unique_ptr<platform::WritableFile> file_;
    bool exists_ = false;           // the journal's name is in the directory
    bool oldExists_ = false;        // a generation waits to be folded into the snapshot
    bool compacting_ = false;
    std::uint64_t valid_ = 0;       // flushed records in the current journal
    std::uint64_t oldBytes_ = 0;    // the older generation's
    std::string buffer_;
};

Result<std::optional<std::vector<Job>>> Journal::Load(std::string& line) {
    auto snap = snapshot_->Load(line);
    if (!snap) return snap;
    bool any = snap->has_value();
    Replay jobs(any ? std::move(**snap) : std::vector<Job>());
    for (const std::string* name : {&old_, &path_}) {
        auto read = env_->ReadWholeFile(*name);
        if (!read) return FailWrap("cannot read queue journal", read.error());
        if (!*read) continue;
        any = true;
        std::uint64_t valid = 0;
        const Ending end = replay((*read)->view, jobs, valid);
        if (name == &old_) {
            oldExists_ = true;
            oldBytes_ = (*read)->view.size();
        } else {
            exists_ = true;
            valid_ = valid;  // a torn tail is cut off before the next append
        }
        if (end == Ending::Corrupt) {
            // What was read stands; the rest is kept for a person to look at, and the
            // snapshot is written at once so that nothing depends on the damaged file.
            (void)env_->RenameFile(*name, corrupt_);
            // Logged at once (the load runs before anything else uses the store): the store's
            // own line follows.
            if (!line.empty()) Log(line);
            line.clear();
            Logf("jobs: journal corrupto, se guardo en {} y se carga hasta el registro anterior", corrupt_);
            needSave_ = true;
            break;
        }
    }
    if (!any) return std::optional<std::vector<Job>>();
    return std::optional<std::vector<Job>>(jobs.Take());
}

void Journal::dropJournals(bool current) {
    if (current) {
        if (file_) (void)file_->Close();
        file_.reset();
        if (exists_) (void)env_->RemoveFile(path_);
        exists_ = false;
        valid_ = 0;
    }
    if (oldExists_) (void)env_->RemoveFile(old_);
    oldExists_ = false;
    oldBytes_ = 0;
}

Status Journal::Save(const Plan& plan, bool& replaced) {
    std::lock_guard snap(snapshotMu_);
    if (auto st = snapshot_->Save(plan, replaced); !st) return st;
    std::lock_guard lock(fileMu_);
    // A crash before these removals replays records the snapshot holds already: harmless.
    dropJournals(true);
    needSave_ = false;
    return {};
}

void Journal::cutBack() {
    if (file_) (void)file_->Close();
    file_.reset();
    // At once, so that a crash does not find the failed records: reopening cuts them off.
    if (auto f = env_->NewAppendableFile(path_, valid_, 0600)) {
        if ((*f)->Sync()) file_ = std::move(*f);
    }
}

Status Journal::Append(const std::vector<Batch::Change>& changes) {
    std::lock_guard lock(fileMu_);
    try {
        buffer_.clear();
        for (const auto& [id, job] : changes) {
            const std::size_t at = buffer_.size();
            buffer_.append(kHeader, '\0');
            if (job) {
                buffer_.push_back('U');
                AppendJobObject(buffer_, *job, kCompact);
            } else {
                buffer_.push_back('R');
                buffer_.append(id);
            }
            const std::string_view payload = std::string_view(buffer_).substr(at + kHeader);
            std::string header;
            putU32(header, static_cast<std::uint32_t>(payload.size()));
            putU32(header, crc32(payload));
            std::copy(header.begin(), header.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
        }
    } catch (const std::exception& e) {
        return FailWrap("cannot encode queue journal", Error(e.what()));
    }
    if (!file_) {
        env_->MakeDirs(dir_);
        auto f = env_->NewAppendableFile(path_, valid_, 0600);
        if (!f) return FailWrap("cannot write queue journal", f.error());
        file_ = std::move(*f);
        if (!exists_) {
            // A new journal's name must be as durable as the records in it.
            if (auto st = env_->SyncDir(dir_); !st) {
                cutBack();
                return FailWrap("cannot write queue journal", st.error());
            }
            exists_ = true;
        }
    }
    const std::string_view chunk = buffer_;
    if (auto st = file_->Append(std::span(&chunk, 1)); !st) {
        cutBack();
        return FailWrap("cannot write queue journal", st.error());
    }
    if (auto st = file_->Sync(); !st) {
        cutBack();
        return FailWrap("cannot write queue journal", st.error());
    }
    valid_ += buffer_.size();
    if (buffer_.capacity() > (std::size_t{1} << 20)) std::string().swap(buffer_);  // one large job's worth
    return {};
}

bool Journal::StartCompaction() {
    std::lock_guard lock(fileMu_);
    if (compacting_) return false;
    const std::uint64_t grown = valid_ + oldBytes_;
    if (grown <= std::max(minCompaction_, snapshot_->Size())) return false;
    if (!oldExists_) {
        // A new generation takes the changes from here on; its creation syncs the directory,
        // and with it this rename.
        if (file_) (void)file_->Close();
        file_.reset();
        if (auto st = env_->RenameFile(path_, old_); !st) return false;
        oldExists_ = true;
        exists_ = false;
        oldBytes_ = valid_;
        valid_ = 0;
    }
    compacting_ = true;
    return true;
}

Status Journal::Compact(Queue& copy) {
    Status st;
    {
        std::lock_guard snap(snapshotMu_);
        bool replaced = false;
        auto plan = PlanLocked(copy, nullptr);
        st = plan ? snapshot_->Save(*plan, replaced) : Status(std::unexpected(plan.error()));
    }
    std::lock_guard lock(fileMu_);
    compacting_ = false;
    if (st) dropJournals(false);
    return st;
}

}  // namespace

std::unique_ptr<Persistence> NewJournal(std::string queueFile, platform::Env* env, std::uint64_t minCompaction) {
    return std::make_unique<Journal>(std::move(queueFile), env, minCompaction);
}

}  // namespace qvx::jobs::detail
