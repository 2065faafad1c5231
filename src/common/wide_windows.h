#pragma once
// UTF-8 to the UTF-16 that the Windows API takes. Included by *_windows.cpp files only.
#include <windows.h>

#include <string>
#include <string_view>

namespace qvx {

// A byte that is not UTF-8 becomes U+FFFD; text Windows cannot measure gives an empty string.
inline std::wstring Widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

}  // namespace qvx
