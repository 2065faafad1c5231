#pragma once
// What the logger's file copy asks of the operating system: a file opened for appending,
// whole writes to it, and a rename that replaces the target. Paths are UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qvx::logfile {

struct OpenFile {
    std::intptr_t handle = -1;
    std::uint64_t size = 0;  // bytes already in the file
};

// Opens (creating if needed) for appending, so that each write lands at the end even when
// another process appends to the same file. Others may read, append and rename it meanwhile.
Result<OpenFile> OpenAppend(const std::string& path);

// Writes all of `data` with as few calls as the platform allows (one in practice).
Status WriteAll(std::intptr_t handle, std::string_view data);

void Close(std::intptr_t handle);

// Renames `from` to `to`, replacing `to` if it exists.
Status RenameReplace(const std::string& from, const std::string& to);

// Deletes the file; a file already gone is no error.
void Remove(const std::string& path);

}  // namespace qvx::logfile
