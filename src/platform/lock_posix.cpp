#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qvx::platform {
namespace {

class PosixFileLock final : public FileLock {
public:
    explicit PosixFileLock(int fd) : fd_(fd) {}
    ~PosixFileLock() override { ::close(fd_); }  // closing the last descriptor releases the lock

private:
    int fd_;
};

}  // namespace

const Error& LockHeld() {
    static const Error held("held by another process");
    return held;
}

Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
    // O_NOFOLLOW: the lock file sits beside the queue, and a link planted in its place must
    // not make the agent create or open a file elsewhere.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(Error::FromCode("lock " + path, std::error_code(errno, std::generic_category())));
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return FailWrap("lock " + path, LockHeld());
        return Fail(Error::FromCode("lock " + path, std::error_code(err, std::generic_category())));
    }
    return std::make_unique<PosixFileLock>(fd);
}

}  // namespace qvx::platform
