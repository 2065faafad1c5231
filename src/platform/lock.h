#pragma once
// An exclusive lock held on a file for as long as its owner lives, so that two processes
// never work on the same thing (the job queue) at once. The lock is the operating system's
// (flock on POSIX systems, LockFileEx on Windows): it goes with the process, so a crashed
// owner leaves nothing to clean up by hand.

#include <memory>
#include <string>

#include "common/error.h"

namespace qvx::platform {

class FileLock {
public:
    virtual ~FileLock() = default;  // releases the lock and closes the file
};

// Opens or creates `path` and takes its exclusive lock without waiting. Fails with
// LockHeld() in its chain when another process holds it, otherwise with the system's error
// ("lock <path>: <reason>"). The file is left in place when released: removing it could let
// a third process lock a new file while a second still holds the old one.
Result<std::unique_ptr<FileLock>> LockFile(const std::string& path);

// The cause in LockFile's failure when another process holds the lock; compare with Is.
const Error& LockHeld();

}  // namespace qvx::platform
