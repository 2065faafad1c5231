/*
 * Reaches the disk, the random source and the local clock through POSIX and Linux calls, turning a
 * failed file call into an Error that names the operation and the path. A writer goes through
 * PosixEnv in a fixed order: NewWritableFile hands out a PosixFile, then Append, Sync and Close
 * finish it, RenameFile publishes it and SyncDir makes the new name durable. ReadWholeFile is the
 * way back, giving a view together with the owner that keeps its memory alive. PosixEnv has no
 * fields, so the one instance Env::Default returns carries no state between calls.
 */
#include "jobs/platform.h"

#include "jobs/env.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

namespace qvx::jobs::platform {
namespace {

// The error number comes in by value because building the text allocates, which may change errno
// before it is used.
Error sysError(std::string_view op, const std::string& path, int err) {
    std::string context(op);
    context.append(" ").append(path);
    return Error::FromCode(context, std::error_code(err, std::generic_category()));
}

// Sole owner of a descriptor, with -1 for none. Copying is deleted because two owners would close
// the same number twice.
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
        // Forgotten even when close failed: the number may already belong to a file another thread
        // opened, and the destructor must not close that one.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

bool RandomBytes(std::span<std::uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // asks again for the part still missing. An empty span succeeds without a call.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // A failed conversion yields 0, which a caller cannot tell from a zone that is on UTC. Zones
    // west of Greenwich are negative: three hours behind gives -10800.
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::string ParentDir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // "a/b/q" gives "a/b" and "q" gives "". "/q" has to give "/", since cutting at the slash would
    // leave an empty string, which SyncDir takes for the current directory.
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
        iov.reserve(chunks.size() < IOV_MAX ? chunks.size() : IOV_MAX);
        size_t next = 0;  // next chunk not yet in iov
        // Each round tops iov up to IOV_MAX entries, the limit of one writev, and then removes
        // what the kernel took. Chunks of 4 and 6 bytes with a write of 7: the first buffer is
        // dropped, left becomes 3, and the second moves on by 3 with 3 bytes to go.
        while (next < chunks.size() || !iov.empty()) {
            while (iov.size() < IOV_MAX && next < chunks.size()) {
                std::string_view c = chunks[next++];
                // Empty chunks are left out, so a writev here has at least one byte to write. The
                // cast is only for iovec's non-const field; writev reads the buffer.
                if (!c.empty()) iov.push_back({const_cast<char*>(c.data()), c.size()});
            }
            // Reached when the remaining chunks were all empty.
            if (iov.empty()) break;
            ssize_t n = ::writev(fd_.get(), iov.data(), static_cast<int>(iov.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                return Fail(sysError("write", path_, errno));
            }
            // No progress without an error would repeat this loop for ever. errno is not set in
            // that case, so EIO stands in for it.
            if (n == 0) return Fail(sysError("write", path_, EIO));
            // Drop what was written; a partly written buffer stays at the front.
            size_t left = static_cast<size_t>(n);
            size_t done = 0;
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

    // A failed close can be the first sign of a lost write.
    Status Close() override {
        // Closing again after the first call is a success that does nothing. Without an explicit
        // Close the destructor still closes the descriptor, but its result is lost.
        if (fd_.get() < 0) return {};
        if (fd_.Close() != 0) return Fail(sysError("close", path_, errno));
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
        // An existing file is emptied at once, so writing under the final name would put the old
        // contents at risk. The mode counts only when the file is created, and the umask still
        // narrows it. O_CLOEXEC keeps the descriptor out of programs this process starts.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd < 0) return Fail(sysError("open", path, errno));
        return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(path, fd));
    }

    Status RenameFile(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            // Saved first, because joining the strings below may overwrite errno.
            int err = errno;
            return Fail(Error::FromCode("rename " + from + " " + to, std::error_code(err, std::generic_category())));
        }
        return {};
    }

    Status SyncDir(const std::string& dir) override {
        // ParentDir gives "" for a bare file name, which means the current directory; open would
        // refuse an empty path.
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

    void MakeDirs(const std::string& dir) override;
};

Result<std::optional<FileBytes>> PosixEnv::ReadWholeFile(const std::string& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        int err = errno;
        // A missing file, or a path that runs through something that is no directory, is an empty
        // optional and not an error. The store's first start relies on this.
        if (err == ENOENT || err == ENOTDIR) return std::optional<FileBytes>();
        return Fail(sysError("open", path, err));
    }
    Fd fd(raw);
    struct stat st{};
    size_t want = 64 * 1024;
    // A length of 0 cannot be mapped, and some special files report 0 although they have contents.
    // Those, and files whose mapping fails, go through the read loop below.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // Mapping a snapshot of tens of megabytes saves copying it and touching as much fresh
        // memory. The store replaces the file by rename, never in place, so the mapped pages
        // stay valid.
        auto size = static_cast<size_t>(st.st_size);
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
        if (p != MAP_FAILED) {
            // The mapping outlives the descriptor, which closes on return. The last copy of keep
            // unmaps it, so the view must not be used after that.
            std::shared_ptr<const void> keep(p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
            return std::optional<FileBytes>(FileBytes{std::string_view(static_cast<const char*>(p), size), keep});
        }
        // The extra byte lets one pass find the end: for 100 bytes the buffer has room for 101,
        // the first read fills 100 and the next returns 0.
        want = size + 1;
    }

    // Read until end of file rather than trusting the size: the file may change meanwhile.
    std::string data;
    int err = 0;
    bool eof = false;
    while (!eof && err == 0) {
        size_t old = data.size();
        // Keeps the first `old` characters and hands over the new room without zeroing it. The
        // callback's return value becomes the length, so a short read leaves no unset bytes in the
        // string.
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
        // Asking for as much again doubles the buffer, so a file of unknown size takes few passes:
        // 64 KiB, 128 KiB, 256 KiB.
        want = data.size();
    }
    if (err != 0) return Fail(sysError("read", path, err));
    // Moved into its shared home before the view is taken: a short string keeps its characters
    // inside the object, and a view of `data` would dangle.
    auto owned = std::make_shared<const std::string>(std::move(data));
    return std::optional<FileBytes>(FileBytes{*owned, owned});
}

// Failure is not reported here; it shows when a file is then opened in the missing directory.
// "/var/lib/q" tries "/var", "/var/lib" and the whole path.
void PosixEnv::MakeDirs(const std::string& dir) {
    if (dir.empty()) return;
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) return;
    // Create each missing prefix in turn, parents first.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string prefix = dir.substr(0, pos);
        // A doubled or trailing slash would name the same directory again.
        if (prefix.empty() || prefix.back() == '/') continue;
        // EEXIST covers parents that are already there and a directory another process made in the
        // meantime.
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

}  // namespace qvx::jobs::platform

namespace qvx::jobs {

// Built on the first call, which the language makes thread-safe for a local static. The caller
// must not delete the pointer.
Env* Env::Default() {
    static platform::PosixEnv env;
    return &env;
}

}  // namespace qvx::jobs
