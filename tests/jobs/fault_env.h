#pragma once
// A file system in memory for the job store's tests. Any call can be made to fail, and the
// power can be cut: what a real disk may lose then is lost here for certain. A file keeps only
// the contents it had at its last Sync, and a directory only the entries (names created,
// renamed or removed) it had at its last SyncDir; the rest is dropped.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace qvx::jobs::testing {

class FaultEnv final : public platform::Env {
public:
    enum class Op { Read, Open, Append, Sync, Close, Rename, SyncDir, Remove };

    // Asked before every call with its path (the source for a rename); an error fails the call
    // before it does anything.
    using Fault = std::function<std::optional<Error>(Op op, const std::string& path)>;
    void SetFault(Fault fault);

    // Drops every write not synced and every directory change not synced, and clears the
    // fault. Files open at the cut must not be used afterwards.
    void LosePower();

    // Every call so far.
    long Calls();
    // Every call so far, as "op path" lines.
    std::vector<std::string> Trace();

    // The file as a reader sees it now; nothing when it does not exist.
    std::optional<std::string> Contents(const std::string& path);
    // Writes a whole file, synced and with its name synced.
    void Put(const std::string& path, const std::string& contents);

    Result<std::optional<platform::FileBytes>> ReadWholeFile(const std::string& path) override;
    Result<std::unique_ptr<platform::WritableFile>> NewWritableFile(const std::string& path, unsigned mode) override;
    Result<std::unique_ptr<platform::WritableFile>> NewAppendableFile(const std::string& path, std::uint64_t keep,
                                                                      unsigned mode) override;
    Status RenameFile(const std::string& from, const std::string& to) override;
    Status SyncDir(const std::string& dir) override;
    Status RemoveFile(const std::string& path) override;
    void MakeDirs(const std::string&) override {}

private:
    friend class FaultFile;
    struct Inode {
        std::string data;
        std::string synced;
    };
    using Names = std::map<std::string, std::shared_ptr<Inode>>;

    // Counts the call and asks the fault; mu_ held.
    Status enter(Op op, const std::string& path);

    std::mutex mu_;
    Fault fault_;
    long calls_ = 0;
    std::vector<std::string> trace_;
    Names live_;     // what a reader sees
    Names durable_;  // what the disk keeps
};

inline std::string ToString(FaultEnv::Op op) {
    switch (op) {
        case FaultEnv::Op::Read: return "read";
        case FaultEnv::Op::Open: return "open";
        case FaultEnv::Op::Append: return "append";
        case FaultEnv::Op::Sync: return "sync";
        case FaultEnv::Op::Close: return "close";
        case FaultEnv::Op::Rename: return "rename";
        case FaultEnv::Op::SyncDir: return "syncdir";
        case FaultEnv::Op::Remove: return "remove";
    }
    return "?";
}

}  // namespace qvx::jobs::testing
