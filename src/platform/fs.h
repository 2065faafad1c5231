#pragma once
// The file system, as every module sees it. The job store goes through an Env, so that tests
// can fail any call or cut the power between two of them; the stub output and the log's file
// copy use the free functions below, which run on the same platform code. Errors carry the
// operation and the path in front ("open <path>: <reason>") and keep the system's code.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qvx::platform {

// The bytes of a whole file and whatever holds them (a mapping or a buffer); the view is valid
// while `keep` lives.
struct FileBytes {
    std::string_view view;
    std::shared_ptr<const void> keep;
};

// A file open for writing from its start. Closed (without a sync) when destroyed.
class WritableFile {
public:
    virtual ~WritableFile() = default;
    // Writes the chunks in order, after what was written before.
    virtual Status Append(std::span<const std::string_view> chunks) = 0;
    // Returns once what was written is on stable storage. Only the file's contents: a new
    // name for it is stable only once its directory is synced too.
    virtual Status Sync() = 0;
    virtual Status Close() = 0;
};

class Env {
public:
    virtual ~Env() = default;

    // The platform's file system; lives for the whole process.
    static Env* Default();

    // The whole file, or nothing when it (or a directory on its path) does not exist.
    virtual Result<std::optional<FileBytes>> ReadWholeFile(const std::string& path) = 0;
    // Creates or truncates `path`; a new file gets `mode` where the platform has such
    // permissions.
    virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned mode) = 0;
    // Opens `path` for appending, creating it (with `mode`) when missing. A longer file is cut
    // to its first `keep` bytes first (a torn tail), and writes land after them.
    virtual Result<std::unique_ptr<WritableFile>> NewAppendableFile(const std::string& path, std::uint64_t keep,
                                                                    unsigned mode) = 0;
    // Renames `from` over `to`, replacing `to` if it exists.
    virtual Status RenameFile(const std::string& from, const std::string& to) = 0;
    // Makes the directory's entries (a rename into it, a new file) stable. "" is the current
    // directory.
    virtual Status SyncDir(const std::string& dir) = 0;
    virtual Status RemoveFile(const std::string& path) = 0;
    // Creates a directory and its missing parents (0755 where that means something). Failures
    // are not reported: the write that follows reports them.
    virtual void MakeDirs(const std::string& dir) = 0;
};

// The directory part of a path ("" when it has none), as the platform separates it.
std::string ParentDir(const std::string& path);

// Creates the directory and every missing parent with the given permissions (where the
// platform has them); an existing directory is fine. The error names the first directory
// that could not be made ("mkdir <path>: <reason>").
Status CreateDirs(const std::string& path, unsigned mode);

// Creates or truncates the file (a new one gets `mode`) and writes all of `data`; no sync.
Status WriteWholeFile(const std::string& path, std::span<const std::uint8_t> data, unsigned mode);

// A file opened for appending, as the log's file copy holds it: every write lands at the end
// even when another process appends to the same file, and others may read, append and rename
// it meanwhile. Errors name the path alone ("<path>: <reason>"), or "write".
struct AppendFile {
    std::intptr_t handle = -1;
    std::uint64_t size = 0;  // bytes already in the file
};
Result<AppendFile> OpenAppend(const std::string& path);
// Writes all of `data` with as few calls as the platform allows (one in practice).
Status AppendAll(std::intptr_t handle, std::string_view data);
void CloseAppend(std::intptr_t handle);

}  // namespace qvx::platform
