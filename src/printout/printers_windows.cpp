// The installed printers on Windows, as PowerShell's Get-Printer lists them.

#include <windows.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "printout/printers.h"
#include "printout/printout.h"

namespace qvx::printout {
namespace {

constexpr wchar_t kCommand[] = L"Get-Printer | Select-Object Name,DriverName,PortName | ConvertTo-Json -Depth 3";

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

Error lastError(std::string_view context) {
    DWORD code = GetLastError();
    return Error::FromCode(context, std::error_code(static_cast<int>(code), std::system_category()));
}

// The program found through PATH, trying the extensions of PATHEXT. Only absolute
// directories are searched: the current directory never supplies the program.
std::wstring findInPath(const std::wstring& program) {
    auto env = [](const wchar_t* name) {
        DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
        std::wstring v(n, L'\0');
        if (n > 0) v.resize(GetEnvironmentVariableW(name, v.data(), n));
        return v;
    };
    std::wstring exts = env(L"PATHEXT");
    if (exts.empty()) exts = L".COM;.EXE;.BAT;.CMD";
    std::wstring path = env(L"PATH");
    auto split = [](const std::wstring& s) {
        std::vector<std::wstring> parts;
        std::size_t start = 0;
        while (start <= s.size()) {
            std::size_t end = s.find(L';', start);
            if (end == std::wstring::npos) end = s.size();
            std::wstring part = s.substr(start, end - start);
            if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') part = part.substr(1, part.size() - 2);
            if (!part.empty()) parts.push_back(part);
            start = end + 1;
        }
        return parts;
    };
    for (const auto& dir : split(path)) {
        bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                        dir.starts_with(L"\\\\");
        if (!absolute) continue;
        std::wstring base = dir;
        if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
        base += program;
        for (const auto& ext : split(exts)) {
            std::wstring candidate = base + ext;
            DWORD attrs = GetFileAttributesW(candidate.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
        }
    }
    return {};
}

// Runs PowerShell and returns what it wrote to standard output.
Result<std::string> runPowerShell() {
    std::wstring exe = findInPath(L"powershell");
    if (exe.empty()) return Fail("exec: \"powershell\": executable file not found in %PATH%");

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd, nul;
    if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return Fail(lastError("pipe"));
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
    nul.h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr);
    if (nul.h == INVALID_HANDLE_VALUE) return Fail(lastError("open NUL"));

    // Only these two handles reach the child, so that concurrent listings never hold each
    // other's pipes open.
    HANDLE inherited[] = {writeEnd.h, nul.h};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return Fail(lastError("attribute list"));
    struct AttrListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrListGuard() { DeleteProcThreadAttributeList(a); }
    } attrGuard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited), nullptr,
                                   nullptr))
        return Fail(lastError("attribute list"));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = writeEnd.h;
    si.StartupInfo.hStdError = nul.h;
    si.lpAttributeList = attrs;

    // Arguments quoted the usual way: only the command text holds blanks, and no quotes.
    std::wstring cmdLine = L"\"" + exe + L"\" -NoProfile -NonInteractive -Command \"" + kCommand + L"\"";
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr, &si.StartupInfo, &pi)) {
        return Fail(lastError("exec powershell"));
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    // Our copy of the write end must go, or the pipe never reports its end.
    writeEnd.reset();
    nul.reset();

    // Read what is there while waiting for the end, so that a full pipe never stalls the
    // child, and stop the child once the listing's time is up.
    const ULONGLONG limitMillis = static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kListingLimit).count());
    const ULONGLONG start = GetTickCount64();
    std::string out;
    char buf[8192];
    const auto drain = [&] {
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(readEnd.h, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
            DWORD n = 0;
            if (!ReadFile(readEnd.h, buf, avail < sizeof(buf) ? avail : sizeof(buf), &n, nullptr) || n == 0) return;
            out.append(buf, n);
        }
    };
    for (;;) {
        drain();
        DWORD waited = WaitForSingleObject(process.h, 50);
        if (waited == WAIT_OBJECT_0) break;
        if (waited == WAIT_FAILED) return Fail(lastError("wait powershell"));
        if (GetTickCount64() - start >= limitMillis) {
            TerminateProcess(process.h, 1);
            WaitForSingleObject(process.h, 5000);
            return Fail(Error(fmt::format("timed out after {}", FormatDuration(kListingLimit)),
                              std::make_error_code(std::errc::timed_out)));
        }
    }
    // What the child wrote before it ended. A grandchild still holding the pipe open is not
    // waited for: only what is already there is read.
    drain();
    DWORD code = 0;
    if (!GetExitCodeProcess(process.h, &code)) return Fail(lastError("wait powershell"));
    if (code != 0) return Fail(fmt::format("exit status {}", code));
    return out;
}

}  // namespace

Result<std::vector<Printer>> ListInstalled() {
    auto out = runPowerShell();
    if (!out) return FailWrap("cannot query printers from powershell", out.error());
    return detail::ParsePowerShellPrinters(*out);
}

}  // namespace qvx::printout
