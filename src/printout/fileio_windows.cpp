/*
 * Creates directories and writes whole files on Windows, where std::filesystem makes the
 * directories and the C runtime's descriptor calls write the bytes. Both functions convert the
 * path to wide characters first and report failures with the operation and the original path.
 */
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

#include "printout/fileio.h"

namespace qvx::printout::detail {
namespace {

Error pathError(std::string_view op, const std::string& path, std::error_code ec) {
    std::string context(op);
    context.append(" ").append(path);
    return Error::FromCode(context, ec);
}

std::filesystem::path widePath(const std::string& path) {
    // The u8string makes the bytes read as UTF-8; a plain std::string would be read in the
    // process's narrow code page.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

// Windows has no permission bits of this kind; the mode is accepted for the same interface.
Status MkdirAll(const std::string& path, unsigned) {
    std::error_code ec;
    auto p = widePath(path);
    if (std::filesystem::is_directory(p, ec)) return {};
    std::filesystem::create_directories(p, ec);
    // A directory that exists by now counts as success, even if another process made it.
    if (ec && !std::filesystem::is_directory(p)) return Fail(pathError("mkdir", path, ec));
    return {};
}

Status WriteFile(const std::string& path, std::span<const std::uint8_t> data, unsigned) {
    int fd = -1;
    // Without _O_BINARY the runtime would write each 0x0A byte as 0x0D 0x0A and corrupt raw
    // printer data.
    errno_t err = _wsopen_s(&fd, widePath(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                            _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (err != 0) return Fail(pathError("open", path, std::error_code(err, std::generic_category())));
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // _write returns an int, so one call is offered at most INT_MAX bytes: 3221225472 bytes go
        // as 2147483647, then 1073741825 if each write is complete.
        unsigned chunk = left > INT_MAX ? INT_MAX : static_cast<unsigned>(left);
        int n = _write(fd, p, chunk);
        if (n <= 0) {
            // Read before _close, which may change errno.
            int e = n < 0 ? errno : EIO;
            _close(fd);
            return Fail(pathError("write", path, std::error_code(e, std::generic_category())));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (_close(fd) != 0) return Fail(pathError("close", path, std::error_code(errno, std::generic_category())));
    return {};
}

}  // namespace qvx::printout::detail
