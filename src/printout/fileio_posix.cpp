/*
 * Creates directories and writes whole files through POSIX calls, turning each failure into an
 * error made of the operation, the path and the system's reason. MkdirAll works by recursion from
 * the deepest missing directory up to an existing parent, then creates downwards. WriteFile
 * overwrites in place, so a failed write leaves a partial file behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "printout/fileio.h"

namespace qvx::printout::detail {
namespace {

Error pathError(std::string_view op, const std::string& path, int err) {
    std::string context(op);
    context.append(" ").append(path);
    return Error::FromCode(context, std::error_code(err, std::system_category()));
}

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status MkdirAll(const std::string& path, unsigned mode) {
    if (path.empty()) return Fail(pathError("mkdir", path, ENOENT));
    struct stat st {};
    // A stat failure of any kind goes on to mkdir, whose own error is the one reported.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(pathError("mkdir", path, ENOTDIR));
    }
    // Parents first, trailing separators ignored.
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};  // the root
    std::size_t sep = path.find_last_of('/', end);
    if (sep != std::string::npos) {
        // Skips repeated separators: "/a/b//" has its last name at 3 and the separator at 2, so
        // the parent is "/a". For "/a" nothing precedes the separator and no recursion follows.
        std::size_t parentEnd = path.find_last_not_of('/', sep);
        if (parentEnd != std::string::npos) {
            if (auto st = MkdirAll(path.substr(0, parentEnd + 1), mode); !st) return st;
        }
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        // Saved first, because the stat inside isDir may overwrite errno.
        int err = errno;
        // Someone else may have made it in the meantime.
        if (isDir(path)) return {};
        return Fail(pathError("mkdir", path, err));
    }
    return {};
}

Status WriteFile(const std::string& path, std::span<const std::uint8_t> data, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(pathError("open", path, errno));
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    // write may take fewer bytes than offered, so the loop advances by the count returned; a zero
    // count becomes EIO rather than looping forever.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return Fail(pathError("write", path, err));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Closing can report a delayed write error. EINTR is not retried, since the descriptor may
    // already be released and its number reused.
    if (::close(fd) != 0 && errno != EINTR) return Fail(pathError("close", path, errno));
    return {};
}

}  // namespace qvx::printout::detail
