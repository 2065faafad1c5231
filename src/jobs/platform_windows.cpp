/*
 * Gives the store its files, random bytes and local time through Win32 calls, taking paths as
 * UTF-8 and widening them at each call. WindowsEnv opens a WindowsFile for writing; after Append,
 * Sync and Close, RenameFile puts it under its real name and waits for the disk, which leaves
 * SyncDir nothing to do. Failures carry the system's own message plus the numeric code.
 * ReadWholeFile copies the contents into a shared string and returns it with a view of it.
 */
#include "jobs/platform.h"

#include "jobs/env.h"
#include "common/wide_windows.h"

#include <windows.h>
#include <bcrypt.h>

#include <ctime>
#include <vector>

namespace qvx::jobs::platform {
namespace {

// The first call only measures and the second converts. With an explicit length no terminator is
// counted, so the string holds exactly the converted text; a failed measurement gives 0 and an
// empty string.
std::string narrow(const wchar_t* w, int len) {
    if (len <= 0) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
    return s;
}

// The system's text for an error code, without the trailing line break.
std::string systemMessage(DWORD code) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
    // cast of a pointer's address and the LocalFree below. IGNORE_INSERTS leaves placeholders such
    // as %1 as they are, since there are no arguments to fill them.
    DWORD len = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string msg;
    if (len > 0 && buf != nullptr) {
        while (len > 0 && (buf[len - 1] == L'\r' || buf[len - 1] == L'\n' || buf[len - 1] == L' ')) --len;
        msg = narrow(buf, static_cast<int>(len));
    }
    if (buf != nullptr) ::LocalFree(buf);
    // Codes the system has no text for still give a usable message, such as "error 1234".
    if (msg.empty()) msg = "error " + std::to_string(code);
    return msg;
}

// Takes the code as a value, so GetLastError is read before the calls made here can replace it.
// The number is kept in the error_code, while the text is for people.
Error sysError(std::string_view op, const std::string& path, DWORD code) {
    std::string msg(op);
    msg.append(" ").append(path).append(": ").append(systemMessage(code));
    return Error(std::move(msg), std::error_code(static_cast<int>(code), std::system_category()));
}

// Sole owner of a file handle. The empty state is INVALID_HANDLE_VALUE, not null, because that is
// what CreateFileW returns on failure.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool Close() {
        BOOL ok = ::CloseHandle(h_);
        // Cleared whatever CloseHandle said, so the destructor does not close a value the system
        // may have handed out again.
        h_ = INVALID_HANDLE_VALUE;
        return ok != 0;
    }

private:
    HANDLE h_;
};

}  // namespace

bool RandomBytes(std::span<std::uint8_t> out) {
    // The null algorithm handle goes with BCRYPT_USE_SYSTEM_PREFERRED_RNG, so no provider has to
    // be opened or closed.
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds) {
    __time64_t t = unixSeconds;
    std::tm local{};
    if (::_localtime64_s(&local, &t) != 0) return 0;
    // Reading the local calendar fields back as if they were UTC gives the offset.
    __time64_t asUTC = ::_mkgmtime64(&local);
    if (asUTC == -1) return 0;
    // At instant 1000000 in a zone one hour ahead, the local fields read back as 1003600, giving
    // 3600. Three hours behind gives -10800.
    return static_cast<std::int32_t>(asUTC - t);
}

std::string ParentDir(const std::string& path) {
    size_t sep = path.find_last_of("/\\");
    if (sep == std::string::npos) {
        // "C:file" is relative to the drive's current directory; keep the drive.
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : std::string();
    }
    // A root keeps its separator: "C:\q" gives "C:\", because "C:" alone would mean the drive's
    // current directory. "C:\a\q" gives "C:\a".
    if (sep == 0 || (sep == 2 && path[1] == ':')) return path.substr(0, sep + 1);
    return path.substr(0, sep);
}


namespace {

class WindowsFile final : public WritableFile {
public:
    WindowsFile(std::string path, HANDLE h) : path_(std::move(path)), h_(h) {}

    Status Append(std::span<const std::string_view> chunks) override {
        // Buffered files have no gather write; join the chunks in blocks of a few MiB.
        constexpr size_t kBlock = 4 << 20;
        std::string block;
        // The order of bytes must hold, so whatever waits in block is written before a chunk that
        // bypasses it. Chunks of 3, 2 and 5 MiB: the 3 is held, the 2 would pass 4 and pushes the
        // 3 out, then the 5 first flushes the 2 and is written directly without a copy.
        for (std::string_view c : chunks) {
            if (c.size() >= kBlock) {
                if (auto st = write(block); !st) return st;
                block.clear();
                if (auto st = write(c); !st) return st;
                continue;
            }
            if (block.size() + c.size() > kBlock) {
                if (auto st = write(block); !st) return st;
                block.clear();
            }
            block.append(c);
        }
        // Writes the rest; an empty block makes no system call.
        return write(block);
    }

    Status Sync() override {
        // Flushing needs a handle opened for writing, which NewWritableFile provides.
        if (!::FlushFileBuffers(h_.get())) return Fail(sysError("flush", path_, ::GetLastError()));
        return {};
    }

    Status Close() override {
        // A second Close succeeds without doing anything.
        if (h_.get() == INVALID_HANDLE_VALUE) return {};
        if (!h_.Close()) return Fail(sysError("close", path_, ::GetLastError()));
        return {};
    }

private:
    Status write(std::string_view data) {
        while (!data.empty()) {
            // WriteFile counts in 32 bits, so a view is cut into parts of at most 1 GiB: 2.5 GiB
            // takes at least three calls. The loop then advances by what was really written, not
            // by what was asked.
            DWORD part = static_cast<DWORD>(data.size() > (1u << 30) ? (1u << 30) : data.size());
            DWORD wrote = 0;
            if (!::WriteFile(h_.get(), data.data(), part, &wrote, nullptr))
                return Fail(sysError("write", path_, ::GetLastError()));
            data.remove_prefix(wrote);
        }
        return {};
    }

    std::string path_;
    Handle h_;
};

// Virus scanners and indexers open a freshly written file for a moment; a rename that meets
// them fails with a sharing violation and succeeds a little later.
constexpr DWORD kRenameRetryMillis = 1000;
// Gives about twenty tries within the limit before the error is reported.
constexpr DWORD kRenameRetryStepMillis = 50;

class WindowsEnv final : public Env {
public:
    Result<std::optional<FileBytes>> ReadWholeFile(const std::string& path) override;

    // Share mode 0 keeps other opens out while the handle lives, so the file must be closed before
    // RenameFile can move it. CREATE_ALWAYS empties a file that already exists.
    Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned /*mode*/) override {
        // Permission bits have no counterpart here: the file inherits the directory's ACL.
        HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        if (h == INVALID_HANDLE_VALUE) return Fail(sysError("open", path, ::GetLastError()));
        return std::unique_ptr<WritableFile>(std::make_unique<WindowsFile>(path, h));
    }

    // May block the calling thread for about a second. The store calls it with its mutex held, so
    // raising the limit also makes requests and the worker wait longer.
    Status RenameFile(const std::string& from, const std::string& to) override {
        const std::wstring wfrom = Widen(from), wto = Widen(to);
        // Write-through: the call returns once the new name is on disk, which is what a
        // directory sync gives elsewhere.
        const ULONGLONG start = ::GetTickCount64();
        for (;;) {
            if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return {};
            DWORD err = ::GetLastError();
            // Access denied is included because a target held open by another program can be
            // reported that way. A real lack of permission gives the same code and so fails only
            // after the full wait.
            bool transient = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
            // Checked after an attempt, so the rename is tried at least once and other errors
            // return immediately.
            if (!transient || ::GetTickCount64() - start >= kRenameRetryMillis) {
                return Fail(Error("rename " + from + " " + to + ": " + systemMessage(err),
                                  std::error_code(static_cast<int>(err), std::system_category())));
            }
            ::Sleep(kRenameRetryStepMillis);
        }
    }

    // MOVEFILE_WRITE_THROUGH already made the rename stable; NTFS has no directory flush.
    Status SyncDir(const std::string&) override { return {}; }

    Status RemoveFile(const std::string& path) override {
        // A file that is not there is reported as an error, unlike in ReadWholeFile.
        if (!::DeleteFileW(Widen(path).c_str())) return Fail(sysError("remove", path, ::GetLastError()));
        return {};
    }

    void MakeDirs(const std::string& dir) override;
};

Result<std::optional<FileBytes>> WindowsEnv::ReadWholeFile(const std::string& path) {
    // All three share flags let others write, rename or delete the file while it is being read;
    // without them this read could itself make a rename fail.
    Handle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        DWORD err = ::GetLastError();
        // A missing file or directory is an empty optional, which the store takes as a start with
        // no jobs.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<FileBytes>();
        return Fail(sysError("open", path, err));
    }
    std::string data;
    LARGE_INTEGER size{};
    // The size only saves reallocations. The loop below reads to the real end, so a file that
    // grows or shrinks meanwhile is still read correctly.
    if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart) + 1);
    char buf[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return Fail(sysError("read", path, ::GetLastError()));
        // A successful read of 0 bytes is the end of the file.
        if (got == 0) break;
        data.append(buf, got);
    }
    // The string settles in its shared home before the view is taken, since moving a short string
    // afterwards would move its characters too.
    auto owned = std::make_shared<const std::string>(std::move(data));
    return std::optional<FileBytes>(FileBytes{*owned, owned});
}

void WindowsEnv::MakeDirs(const std::string& dir) {
    if (dir.empty()) return;
    std::wstring w = Widen(dir);
    DWORD attrs = ::GetFileAttributesW(w.c_str());
    // Anything that already has this name ends the work, a plain file included; opening a file
    // below it then reports the problem.
    if (attrs != INVALID_FILE_ATTRIBUTES) return;
    // Create each missing prefix in turn, parents first; drive and share roots fail harmlessly.
    for (size_t pos = 1; pos <= w.size(); ++pos) {
        // Both separators count. "C:\q\jobs" stops at "C:", which is skipped below as a bare
        // drive, then at "C:\q" and at the whole path. Results are ignored because a parent that
        // already exists fails too, and the next level must still be tried.
        if (pos != w.size() && w[pos] != L'\\' && w[pos] != L'/') continue;
        std::wstring prefix = w.substr(0, pos);
        if (prefix.back() == L'\\' || prefix.back() == L'/' || prefix.back() == L':') continue;
        ::CreateDirectoryW(prefix.c_str(), nullptr);
    }
}

}  // namespace

}  // namespace qvx::jobs::platform

namespace qvx::jobs {

// One instance for the whole process, built on first use and owned by this function. WindowsEnv
// has no fields, so threads share no state through it.
Env* Env::Default() {
    static platform::WindowsEnv env;
    return &env;
}

}  // namespace qvx::jobs
