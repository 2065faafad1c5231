#include "platform/lock.h"

#include "platform/windows.h"

namespace qvx::platform {
namespace {

class WindowsFileLock final : public FileLock {
public:
    explicit WindowsFileLock(Handle h) : h_(std::move(h)) {}
    // Closing the handle releases the lock.
    ~WindowsFileLock() override = default;

private:
    Handle h_;
};

}  // namespace

const Error& LockHeld() {
    static const Error held("held by another process");
    return held;
}

Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
    const std::wstring wide = Widen(path);
    // Sharing read and write lets a second agent open the file and find the lock taken,
    // rather than fail on a sharing violation that says less. A reparse point in the file's
    // place is opened as itself, never followed.
    Handle h(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return Fail(SystemError("lock " + path, GetLastError()));
    OVERLAPPED at{};
    if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = GetLastError();
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return FailWrap("lock " + path, LockHeld());
        return Fail(SystemError("lock " + path, err));
    }
    return std::make_unique<WindowsFileLock>(std::move(h));
}

}  // namespace qvx::platform
