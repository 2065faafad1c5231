/*
 * Carries out the file operations with plain POSIX calls and turns errno into an Error that names
 * the operation and path. Env::Default hands out one shared PosixEnv; its two open methods wrap
 * the new descriptor in a PosixFile, whose Fd closes it on whatever path the object dies. To
 * replace a file durably, a caller goes through Append, Sync, Close, RenameFile and then SyncDir
 * on the target's directory. The append functions at the end use none of these classes: they pass
 * a bare descriptor as an integer, which the caller must hand back to CloseAppend.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace qvx::platform {
namespace {

// "<op> <path>: <reason>"; either part may be empty, and then so is its blank.
Error sysError(std::string_view op, std::string_view path, int err) {
    // "open" and "/a/b" give "open /a/b". OpenAppend leaves out the operation and AppendAll the
    // path, so neither text starts or ends with a stray blank.
    std::string context(op);
    if (!context.empty() && !path.empty()) context.push_back(' ');
    context.append(path);
    return Error::FromCode(context, std::error_code(err, std::generic_category()));
}

// Sole owner of a descriptor; a negative value means there is nothing to close. Copying is deleted
// because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result; a failed close can be the first sign of a lost write.
    int Close() {
        int rc = ::close(fd_);
        // Forget the number even when close failed: the system may already have given it to
        // another open, and the destructor would then close that file.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

std::string ParentDir(const std::string& path) {
    // "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives "", which SyncDir takes as the
    // current directory.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

class PosixFile final : public WritableFile {
public:
    PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    Status Append(std::span<const std::string_view> chunks) override {
        // Gather writes straight from the callers' buffers: no joined copy of the whole file.
        std::vector<iovec> iov;
        // writev takes at most IOV_MAX buffers per call, so longer lists go out in several rounds,
        // with iov refilled as buffers drain.
        iov.reserve(chunks.size() < IOV_MAX ? chunks.size() : IOV_MAX);
        size_t next = 0;  // next chunk not yet in iov
        while (next < chunks.size() || !iov.empty()) {
            while (iov.size() < IOV_MAX && next < chunks.size()) {
                std::string_view c = chunks[next++];
                // Empty chunks are left out: if they were all that remained, writev would return 0
                // and be taken for an error below. The const_cast is needed by iovec's type;
                // writev only reads the buffers.
                if (!c.empty()) iov.push_back({const_cast<char*>(c.data()), c.size()});
            }
            if (iov.empty()) break;
            ssize_t n = ::writev(fd_.get(), iov.data(), static_cast<int>(iov.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                return Fail(sysError("write", path_, errno));
            }
            // iov holds at least one byte here, so a zero return means no progress; retrying could
            // loop forever.
            if (n == 0) return Fail(sysError("write", path_, EIO));
            // Drop what was written; a partly written buffer stays at the front.
            size_t left = static_cast<size_t>(n);
            size_t done = 0;
            // With buffers of 10 and 20 bytes and 15 written, the first is dropped and left
            // becomes 5; the second then starts 5 bytes further on with 15 to go.
            while (done < iov.size() && left >= iov[done].iov_len) {
                left -= iov[done].iov_len;
                ++done;
            }
            iov.erase(iov.begin(), iov.begin() + static_cast<std::ptrdiff_t>(done));
            if (left > 0) {
                iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + left;
                iov.front().iov_len -= left;
            }
        }
        return {};
    }

    Status Sync() override {
        // fdatasync would skip the size, which a truncated and rewritten file needs too.
        while (::fsync(fd_.get()) != 0) {
            if (errno != EINTR) return Fail(sysError("fsync", path_, errno));
        }
        return {};
    }

    // A failed close can be the first sign of a lost write. An interrupted close has released
    // the descriptor all the same on Linux, and what was written is with the kernel.
    Status Close() override {
        // A second Close succeeds and does nothing.
        if (fd_.get() < 0) return {};
        if (fd_.Close() != 0 && errno != EINTR) return Fail(sysError("close", path_, errno));
        return {};
    }

private:
    std::string path_;
    Fd fd_;
};

class PosixEnv final : public Env {
public:
    Result<std::optional<FileBytes>> ReadWholeFile(const std::string& path) override;

    Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned mode) override {
        int fd;
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return Fail(sysError("open", path, errno));
        return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(path, fd));
    }

    Result<std::unique_ptr<WritableFile>> NewAppendableFile(const std::string& path, std::uint64_t keep,
                                                            unsigned mode) override {
        int raw;
        do {
            // No O_TRUNC, since the existing contents are kept, and no O_APPEND: writes start at
            // the offset set by lseek below.
            raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
        } while (raw < 0 && errno == EINTR);
        if (raw < 0) return Fail(sysError("open", path, errno));
        // From here the file object owns the descriptor, so the error returns below close it.
        auto file = std::make_unique<PosixFile>(path, raw);
        struct stat st{};
        if (::fstat(raw, &st) != 0) return Fail(sysError("stat", path, errno));
        auto size = static_cast<std::uint64_t>(st.st_size);
        // With keep 100, a file of 120 bytes is cut to 100 and written from there; one of 80 stays
        // as it is and is written from 80, so no gap of zeros appears.
        if (size > keep) {
            if (::ftruncate(raw, static_cast<off_t>(keep)) != 0) return Fail(sysError("truncate", path, errno));
            size = keep;
        }
        if (::lseek(raw, static_cast<off_t>(size), SEEK_SET) < 0) return Fail(sysError("seek", path, errno));
        return std::unique_ptr<WritableFile>(std::move(file));
    }

    Status RenameFile(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            // Saved before the strings are joined, as an allocation may change errno.
            int err = errno;
            return Fail(Error::FromCode("rename " + from + " " + to, std::error_code(err, std::generic_category())));
        }
        return {};
    }

    Status SyncDir(const std::string& dir) override {
        const std::string path = dir.empty() ? "." : dir;
        int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (raw < 0) return Fail(sysError("open", path, errno));
        Fd fd(raw);
        while (::fsync(fd.get()) != 0) {
            if (errno != EINTR) return Fail(sysError("fsync", path, errno));
        }
        return {};
    }

    Status RemoveFile(const std::string& path) override {
        if (::unlink(path.c_str()) != 0) return Fail(sysError("remove", path, errno));
        return {};
    }

    void MakeDirs(const std::string& dir) override {
        if (!dir.empty()) (void)CreateDirs(dir, 0755);
    }
};

Result<std::optional<FileBytes>> PosixEnv::ReadWholeFile(const std::string& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::optional<FileBytes>();
        return Fail(sysError("open", path, err));
    }
    Fd fd(raw);
    // Plain reads, never a mapping: another process may truncate the file while it loads,
    // and a mapping's pages past the new end would fault the agent.
    struct stat st{};
    size_t want = 64 * 1024;
    // The extra byte leaves room for the read that reports end of file: a 100-byte file fills 100
    // of 101 bytes, and the next read returns 0 without growing the buffer. Files that report no
    // size start at 64 KiB.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;

    // Read until end of file rather than trusting the size: the file may change meanwhile.
    std::string data;
    int err = 0;
    bool eof = false;
    while (!eof && err == 0) {
        size_t old = data.size();
        // The callback gets the earlier bytes in place and returns the length to keep. It can't
        // return from the method itself, so it reports end of file and errors through eof and err.
        data.resize_and_overwrite(old + want, [&](char* p, size_t n) {
            size_t used = old;
            while (used < n) {
                ssize_t got = ::read(fd.get(), p + used, n - used);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                if (got == 0) {
                    eof = true;
                    break;
                }
                used += static_cast<size_t>(got);
            }
            return used;
        });
        // Reached without end of file or error only when the buffer is full; adding its own size
        // doubles it, 64 KiB to 128 to 256.
        want = data.size();
    }
    if (err != 0) return Fail(sysError("read", path, err));
    // The view must be taken after this move: a short string keeps its characters inside the
    // object, so an earlier view would point into the old one.
    auto owned = std::make_shared<const std::string>(std::move(data));
    return std::optional<FileBytes>(FileBytes{*owned, owned});
}

bool isDir(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Env* Env::Default() {
    static PosixEnv env;
    return &env;
}

Status CreateDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return Fail(sysError("mkdir", path, ENOENT));
    struct stat st{};
    // stat follows links, so a link to a directory counts as one. If stat fails for whatever
    // reason, the mkdir below gives the error to report.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(sysError("mkdir", path, ENOTDIR));
    }
    // Parents first, trailing separators ignored.
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return {};  // the root
    std::size_t sep = path.find_last_of('/', end);
    if (sep != std::string::npos) {
        // For "/a/b//c/", end is at "c", sep at the slash before it and parentEnd at "b", so the
        // recursion makes "/a/b". For "/a" only the root precedes the name, and there is no parent
        // to make.
        std::size_t parentEnd = path.find_last_not_of('/', sep);
        if (parentEnd != std::string::npos) {
            if (auto st = CreateDirs(path.substr(0, parentEnd + 1), mode); !st) return st;
        }
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        // isDir calls stat, which may overwrite errno.
        int err = errno;
        // Someone else may have made it in the meantime.
        if (isDir(path)) return {};
        return Fail(sysError("mkdir", path, err));
    }
    return {};
}

Result<AppendFile> OpenAppend(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return Fail(sysError("", path, errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Fail(sysError("", path, err));
    }
    // The size is as of opening; AppendAll doesn't update it, so a caller that needs a running
    // total must keep its own.
    return AppendFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

Status AppendAll(std::intptr_t handle, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(handle), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A zero return sets no errno, so EIO stands in; a short write instead loops on with the
        // remaining bytes.
        if (n <= 0) return Fail(sysError("write", "", n < 0 ? errno : EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void CloseAppend(std::intptr_t handle) {
    // A default AppendFile holds -1 and is ignored here.
    if (handle >= 0) ::close(static_cast<int>(handle));
}

}  // namespace qvx::platform
