#pragma once
// The operating-system services the job store needs: random bytes for job ids, the local
// UTC offset, and the file operations of the snapshot (whole reads, chunked writes with
// permissions, replacement by rename). One implementation per platform.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qvx::jobs::platform {

// Fills `out` from the system's cryptographic source. False when the source failed.
bool RandomBytes(std::span<std::uint8_t> out);

// Offset east of UTC, in seconds, of the local time zone at the given instant.
std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds);

// The bytes of a whole file and whatever holds them (a mapping or a buffer); the view is valid
// while `keep` lives.
struct FileBytes {
    std::string_view view;
    std::shared_ptr<const void> keep;
};

// The whole file, or nothing when it (or a directory on its path) does not exist. Errors read
// "open <path>: <reason>" or "read <path>: <reason>".
Result<std::optional<FileBytes>> ReadWholeFile(const std::string& path);

// Creates or truncates `path` (new files get `mode` where the platform has such permissions)
// and writes the chunks in order. Errors read "open <path>: <reason>" or "write <path>: <reason>".
Status WriteChunks(const std::string& path, std::span<const std::string_view> chunks, unsigned mode);

// Renames `from` over `to`, replacing `to` if it exists.
Status ReplaceFile(const std::string& from, const std::string& to);

// The directory part of a path ("" when it has none), as the platform separates it.
std::string ParentDir(const std::string& path);

// Creates a directory and its missing parents (0755 where that means something). Failures
// are not reported: the write that follows reports them.
void MakeDirs(const std::string& dir);

}  // namespace qvx::jobs::platform
