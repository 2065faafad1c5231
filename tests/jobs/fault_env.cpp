/*
 * Keeps two maps from names to shared inodes, one for what readers see and one for what outlives a
 * power cut, while an inode holds both its current and its synced bytes. Appends, truncations and
 * name changes touch the live side; FaultFile::Sync carries bytes across and SyncDir carries
 * names, so a newly created file outlives LosePower only after both. Reads, writes, syncs and name
 * changes made through the Env interface first pass through enter, under one mutex, and a fault
 * there leaves the files unchanged.
 */
#include "jobs/fault_env.h"

#include <system_error>

namespace qvx::jobs::testing {

// A handle is bound to an inode, not to a name, so after a rename or removal it goes on writing to
// the same bytes. It holds a plain reference to the FaultEnv, which must outlive it.
class FaultFile final : public platform::WritableFile {
public:
    FaultFile(FaultEnv& env, std::string path, std::shared_ptr<FaultEnv::Inode> inode)
        : env_(env), path_(std::move(path)), inode_(std::move(inode)) {}

    Status Append(std::span<const std::string_view> chunks) override {
        std::lock_guard lock(env_.mu_);
        if (auto st = env_.enter(FaultEnv::Op::Append, path_); !st) return st;
        for (auto c : chunks) inode_->data.append(c);
        return {};
    }
    Status Sync() override {
        std::lock_guard lock(env_.mu_);
        if (auto st = env_.enter(FaultEnv::Op::Sync, path_); !st) return st;
        inode_->synced = inode_->data;
        return {};
    }
    Status Close() override {
        std::lock_guard lock(env_.mu_);
        // Closing syncs nothing: bytes appended since the last Sync are still lost at a power cut.
        return env_.enter(FaultEnv::Op::Close, path_);
    }

private:
    FaultEnv& env_;
    std::string path_;
    std::shared_ptr<FaultEnv::Inode> inode_;
};

namespace {

Error notFound(std::string_view op, const std::string& path) {
    return Error::FromCode(std::string(op) + " " + path, std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

void FaultEnv::SetFault(Fault fault) {
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
}

void FaultEnv::LosePower() {
    std::lock_guard lock(mu_);
    fault_ = nullptr;
    // Restoring the names first brings back the inodes that unsynced renames and removals had
    // dropped, so the loop resets their bytes too. The call count and trace carry on across the
    // cut.
    live_ = durable_;
    for (auto& [name, inode] : live_) inode->data = inode->synced;
}

long FaultEnv::Calls() {
    std::lock_guard lock(mu_);
    return calls_;
}

std::vector<std::string> FaultEnv::Trace() {
    std::lock_guard lock(mu_);
    return trace_;
}

std::optional<std::string> FaultEnv::Contents(const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = live_.find(path);
    if (it == live_.end()) return std::nullopt;
    return it->second->data;
}

void FaultEnv::Put(const std::string& path, const std::string& contents) {
    std::lock_guard lock(mu_);
    auto inode = std::make_shared<Inode>(Inode{contents, contents});
    live_[path] = inode;
    durable_[path] = inode;
}

// The fault runs with mu_ held, and std::mutex is not recursive, so it must not call back into
// this FaultEnv. Calls it fails are counted and traced as well.
Status FaultEnv::enter(Op op, const std::string& path) {
    ++calls_;
    trace_.push_back(ToString(op) + " " + path);
    if (fault_) {
        if (auto err = fault_(op, path)) return Fail(*err);
    }
    return {};
}

Result<std::optional<platform::FileBytes>> FaultEnv::ReadWholeFile(const std::string& path) {
    std::lock_guard lock(mu_);
    if (auto st = enter(Op::Read, path); !st) return Fail(st.error());
    auto it = live_.find(path);
    // A missing file is a success holding an empty optional; only a fault makes a read fail.
    if (it == live_.end()) return std::optional<platform::FileBytes>();
    auto copy = std::make_shared<const std::string>(it->second->data);
    return std::optional<platform::FileBytes>(platform::FileBytes{*copy, copy});
}

Result<std::unique_ptr<platform::WritableFile>> FaultEnv::NewWritableFile(const std::string& path, unsigned) {
    std::lock_guard lock(mu_);
    if (auto st = enter(Op::Open, path); !st) return Fail(st.error());
    auto& inode = live_[path];
    if (!inode) inode = std::make_shared<Inode>();
    inode->data.clear();  // truncated; what was synced stays until the next sync
    return std::unique_ptr<platform::WritableFile>(std::make_unique<FaultFile>(*this, path, inode));
}

Result<std::unique_ptr<platform::WritableFile>> FaultEnv::NewAppendableFile(const std::string& path,
                                                                            std::uint64_t keep, unsigned) {
    std::lock_guard lock(mu_);
    if (auto st = enter(Op::Open, path); !st) return Fail(st.error());
    auto& inode = live_[path];
    if (!inode) inode = std::make_shared<Inode>();
    // With 10 bytes, a keep of 4 leaves 4, and a keep of 20 leaves all 10 without padding.
    if (inode->data.size() > keep) inode->data.resize(keep);  // what was synced stays until the next sync
    return std::unique_ptr<platform::WritableFile>(std::make_unique<FaultFile>(*this, path, inode));
}

Status FaultEnv::RenameFile(const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    if (auto st = enter(Op::Rename, from); !st) return st;
    auto it = live_.find(from);
    if (it == live_.end()) return Fail(notFound("rename " + from, to));
    auto inode = it->second;
    live_.erase(it);
    live_[to] = std::move(inode);
    return {};
}

Status FaultEnv::SyncDir(const std::string& dir) {
    std::lock_guard lock(mu_);
    if (auto st = enter(Op::SyncDir, dir); !st) return st;
    // Erasing before copying is what makes removals and renames away durable. The directory is
    // matched as text, so it must be spelled as ParentDir returns it.
    std::erase_if(durable_, [&](const auto& kv) { return platform::ParentDir(kv.first) == dir; });
    for (const auto& [name, inode] : live_)
        if (platform::ParentDir(name) == dir) durable_[name] = inode;
    return {};
}

Status FaultEnv::RemoveFile(const std::string& path) {
    std::lock_guard lock(mu_);
    if (auto st = enter(Op::Remove, path); !st) return st;
    if (live_.erase(path) == 0) return Fail(notFound("remove", path));
    return {};
}

}  // namespace qvx::jobs::testing
