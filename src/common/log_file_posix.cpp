/*
 * Backs the log file copy with raw POSIX descriptors, carried between calls as intptr_t.
 * OpenAppend yields the handle and current size that the caller keeps; WriteAll and Close take
 * that handle, while RenameReplace and Remove work on paths alone. Failures come back as errors
 * built from errno, except in Close and Remove, which drop them.
 */
#include "common/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qvx::logfile {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

Result<OpenFile> OpenAppend(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return Fail(Error::FromCode(path, lastError()));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // Read before close, which may overwrite errno.
        auto ec = lastError();
        ::close(fd);
        return Fail(Error::FromCode(path, ec));
    }
    return OpenFile{fd, static_cast<std::uint64_t>(st.st_size)};
}

Status WriteAll(std::intptr_t handle, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(handle), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it gets io_error; retrying could loop for ever.
        if (n <= 0) return Fail(Error::FromCode("write", n < 0 ? lastError() : std::make_error_code(std::errc::io_error)));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void Close(std::intptr_t handle) {
    if (handle >= 0) ::close(static_cast<int>(handle));
}

Status RenameReplace(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromCode("rename " + from, lastError()));
    return {};
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace qvx::logfile
