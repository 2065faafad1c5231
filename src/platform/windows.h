#pragma once
// What every Windows file needs: UTF-8 to and from the UTF-16 of the Windows API, the system's
// text for an error code, and handles closed once. Windows only: included by *_windows.cpp
// files.
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.h"

namespace qvx::platform {

// A byte that is not UTF-8 becomes U+FFFD; text Windows cannot measure gives an empty string.
inline std::wstring Widen(std::string_view s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// A lone surrogate becomes U+FFFD; text Windows cannot measure gives an empty string.
inline std::string Narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's text for an error code: US English where the system has it, else the default
// language, else "winapi error #N"; without the trailing line break.
inline std::string SystemMessage(DWORD code) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t buf[512];
    DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 512, nullptr);
    if (n == 0) n = ::FormatMessageW(flags, nullptr, code, 0, buf, 512, nullptr);
    while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
    if (n == 0) return "winapi error #" + std::to_string(code);
    return Narrow(std::wstring_view(buf, n));
}

// "<context>: <system text>" with the code kept, for a code the failed call left.
inline Error SystemError(std::string_view context, DWORD code) {
    std::string msg(context);
    msg.append(": ").append(SystemMessage(code));
    return Error(std::move(msg), std::error_code(static_cast<int>(code), std::system_category()));
}

// One owner for a handle of any kind, closed by `Close` when the owner goes. Both null and
// INVALID_HANDLE_VALUE mean "none", as the Windows API returns either.
template <class T, auto Close>
class Unique {
public:
    Unique() = default;
    explicit Unique(T h) : h_(h) {}
    ~Unique() { reset(); }
    Unique(Unique&& o) noexcept : h_(o.release()) {}
    Unique& operator=(Unique&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }

    T get() const { return h_; }
    explicit operator bool() const { return valid(h_); }
    // For functions that hand out a handle through a pointer; closes what it holds first.
    T* put() {
        reset();
        return &h_;
    }
    // Gives the handle up without closing it, for a caller that closes it itself and looks at
    // the result.
    T release() { return std::exchange(h_, T{}); }
    void reset(T h = T{}) {
        if (valid(h_)) Close(h_);
        h_ = h;
    }

private:
    static bool valid(T h) { return h != T{} && h != reinterpret_cast<T>(INVALID_HANDLE_VALUE); }
    T h_{};
};

using Handle = Unique<HANDLE, &::CloseHandle>;
using RegKey = Unique<HKEY, &::RegCloseKey>;
using EventSource = Unique<HANDLE, &::DeregisterEventSource>;

}  // namespace qvx::platform
