#include "platform/fs.h"

#include "platform/windows.h"

#include <limits>
#include <vector>

namespace qvx::platform {
namespace {

Error sysError(std::string_view op, const std::string& path, DWORD code) {
    std::string context(op);
    context.append(" ").append(path);
    return SystemError(context, code);
}

// The log's file copy words its errors as the standard library does: "<context>: <text>".
Error lastError(std::string_view context) {
    return Error::FromCode(context, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

}  // namespace

std::string ParentDir(const std::string& path) {
    size_t sep = path.find_last_of("/\\");
    if (sep == std::string::npos) {
        // "C:file" is relative to the drive's current directory; keep the drive.
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : std::string();
    }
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
        return write(block);
    }

    Status Sync() override {
        if (!::FlushFileBuffers(h_.get())) return Fail(sysError("flush", path_, ::GetLastError()));
        return {};
    }

    Status Close() override {
        if (!h_) return {};
        if (!::CloseHandle(h_.release())) return Fail(sysError("close", path_, ::GetLastError()));
        return {};
    }

private:
    Status write(std::string_view data) {
        while (!data.empty()) {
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
constexpr DWORD kRenameRetryStepMillis = 50;

class WindowsEnv final : public Env {
public:
    Result<std::optional<FileBytes>> ReadWholeFile(const std::string& path) override;

    Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path, unsigned /*mode*/) override {
        // Permission bits have no counterpart here: the file inherits the directory's ACL.
        HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        if (h == INVALID_HANDLE_VALUE) return Fail(sysError("open", path, ::GetLastError()));
        return std::unique_ptr<WritableFile>(std::make_unique<WindowsFile>(path, h));
    }

    Result<std::unique_ptr<WritableFile>> NewAppendableFile(const std::string& path, std::uint64_t keep,
                                                            unsigned /*mode*/) override {
        HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return Fail(sysError("open", path, ::GetLastError()));
        auto file = std::make_unique<WindowsFile>(path, h);
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(h, &size)) return Fail(sysError("stat", path, ::GetLastError()));
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<std::uint64_t>(size.QuadPart) > keep ? static_cast<LONGLONG>(keep) : size.QuadPart;
        if (!::SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return Fail(sysError("seek", path, ::GetLastError()));
        if (at.QuadPart < size.QuadPart && !::SetEndOfFile(h)) return Fail(sysError("truncate", path, ::GetLastError()));
        return std::unique_ptr<WritableFile>(std::move(file));
    }

    Status RenameFile(const std::string& from, const std::string& to) override {
        const std::wstring wfrom = Widen(from), wto = Widen(to);
        // Write-through: the call returns once the new name is on disk, which is what a
        // directory sync gives elsewhere.
        const ULONGLONG start = ::GetTickCount64();
        for (;;) {
            if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return flushRenamed(to, wto);
            DWORD err = ::GetLastError();
            bool transient = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
            if (!transient || ::GetTickCount64() - start >= kRenameRetryMillis) {
                return Fail(SystemError("rename " + from + " " + to, err));
            }
            ::Sleep(kRenameRetryStepMillis);
        }
    }

    // MOVEFILE_WRITE_THROUGH is documented to flush only a move that copies; a rename on one
    // volume is made stable by flushing the file under its new name, which commits the
    // file's metadata (its name included) to the volume's log.
    static Status flushRenamed(const std::string& to, const std::wstring& wto) {
        Handle h(::CreateFileW(wto.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h) return Fail(sysError("open", to, ::GetLastError()));
        if (!::FlushFileBuffers(h.get())) return Fail(sysError("flush", to, ::GetLastError()));
        return {};
    }

    // The rename was flushed with its file; NTFS has no directory flush.
    Status SyncDir(const std::string&) override { return {}; }

    Status RemoveFile(const std::string& path) override {
        if (!::DeleteFileW(Widen(path).c_str())) return Fail(sysError("remove", path, ::GetLastError()));
        return {};
    }

    void MakeDirs(const std::string& dir) override {
        if (!dir.empty()) (void)CreateDirs(dir, 0755);
    }
};

Result<std::optional<FileBytes>> WindowsEnv::ReadWholeFile(const std::string& path) {
    Handle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) {
        DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<FileBytes>();
        return Fail(sysError("open", path, err));
    }
    std::string data;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart) + 1);
    char buf[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return Fail(sysError("read", path, ::GetLastError()));
        if (got == 0) break;
        data.append(buf, got);
    }
    auto owned = std::make_shared<const std::string>(std::move(data));
    return std::optional<FileBytes>(FileBytes{*owned, owned});
}

bool isDir(const std::wstring& path) {
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Env* Env::Default() {
    static WindowsEnv env;
    return &env;
}

// Windows has no permission bits of this kind: a new directory inherits its parent's ACL.
Status CreateDirs(const std::string& path, unsigned) {
    const std::wstring w = Widen(path);
    if (isDir(w)) return {};
    // Create each missing prefix in turn, parents first; drive and share roots are skipped, and
    // a prefix that exists already (or appears meanwhile) is fine.
    for (size_t pos = 1; pos <= w.size(); ++pos) {
        if (pos != w.size() && w[pos] != L'\\' && w[pos] != L'/') continue;
        std::wstring prefix = w.substr(0, pos);
        if (prefix.back() == L'\\' || prefix.back() == L'/' || prefix.back() == L':') continue;
        if (::CreateDirectoryW(prefix.c_str(), nullptr)) continue;
        DWORD err = ::GetLastError();
        if (isDir(prefix)) continue;
        // A UNC path's host and share are no directories to make.
        if (err == ERROR_BAD_NETPATH || err == ERROR_BAD_NET_NAME || err == ERROR_INVALID_NAME) continue;
        return Fail(sysError("mkdir", Narrow(prefix), err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err));
    }
    if (!isDir(w)) return Fail(sysError("mkdir", path, ERROR_PATH_NOT_FOUND));
    return {};
}

Result<AppendFile> OpenAppend(const std::string& path) {
    // FILE_APPEND_DATA alone makes every write an append; FILE_SHARE_DELETE lets the file be
    // renamed away (by us after closing it, or by a technician) while another holder writes.
    Handle h(::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return Fail(lastError(path));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h.get(), &size)) return Fail(lastError(path));
    return AppendFile{reinterpret_cast<std::intptr_t>(h.release()), static_cast<std::uint64_t>(size.QuadPart)};
}

Status AppendAll(std::intptr_t handle, std::string_view data) {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    while (!data.empty()) {
        DWORD chunk = data.size() > std::numeric_limits<DWORD>::max() / 2 ? std::numeric_limits<DWORD>::max() / 2
                                                                           : static_cast<DWORD>(data.size());
        DWORD n = 0;
        if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return Fail(lastError("write"));
        if (n == 0) return Fail(Error::FromCode("write", std::make_error_code(std::errc::io_error)));
        data.remove_prefix(n);
    }
    return {};
}

void CloseAppend(std::intptr_t handle) {
    if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace qvx::platform
