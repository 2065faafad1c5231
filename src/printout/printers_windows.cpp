// The installed printers on Windows, as PowerShell's Get-Printer lists them.

#include <windows.h>

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/windows.h"
#include "printout/printers.h"
#include "printout/printout.h"

namespace qvx::printout {
namespace {

constexpr wchar_t kUTF8Output[] = L"[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";
constexpr wchar_t kCommand[] = L"Get-Printer | Select-Object Name,DriverName,PortName | ConvertTo-Json -Depth 3";

using platform::Handle;

Error lastError(std::string_view context) {
    DWORD code = GetLastError();
    return Error::FromCode(context, std::error_code(static_cast<int>(code), std::system_category()));
}

// Windows PowerShell from the system directory, never through the search path: a service runs
// as LocalSystem, and a powershell.exe planted in a folder of PATH would run with its rights.
Result<std::wstring> systemPowerShell() {
    wchar_t dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Fail(lastError("system directory"));
    std::wstring exe(dir, n);
    if (exe.back() != L'\\') exe += L'\\';
    return exe + L"WindowsPowerShell\\v1.0\\powershell.exe";
}

// PowerShell 5.1 writes redirected output in the console's OEM code page unless told
// otherwise; names with accents must arrive as UTF-8, without a byte order mark.
std::wstring commandLine(const std::wstring& exe) {
    // Arguments quoted the usual way: only the command text holds blanks, and no quotes.
    return L"\"" + exe + L"\" -NoProfile -NonInteractive -Command \"" + kUTF8Output + kCommand + L"\"";
}

// The listing decoded from the OEM code page, for a PowerShell that did not switch to UTF-8.
std::optional<std::string> fromOEMCodePage(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int len = static_cast<int>(bytes.size());
    int wn = MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes.data(), len, nullptr, 0);
    if (wn <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(wn), L'\0');
    MultiByteToWideChar(CP_OEMCP, MB_ERR_INVALID_CHARS, bytes.data(), len, wide.data(), wn);
    std::string out = platform::Narrow(wide);
    if (out.empty()) return std::nullopt;
    return out;
}

// Runs PowerShell and returns what it wrote to standard output.
Result<std::string> runPowerShell() {
    auto found = systemPowerShell();
    if (!found) return Fail(found.error());
    const std::wstring& exe = *found;

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd, nul;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0)) return Fail(lastError("pipe"));
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
    if (!nul) return Fail(lastError("open NUL"));

    // Only these two handles reach the child, so that concurrent listings never hold each
    // other's pipes open.
    HANDLE inherited[] = {writeEnd.get(), nul.get()};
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
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = writeEnd.get();
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = attrs;

    std::wstring cmdLine = commandLine(exe);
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
            if (!PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
            DWORD n = 0;
            if (!ReadFile(readEnd.get(), buf, avail < sizeof(buf) ? avail : sizeof(buf), &n, nullptr) || n == 0) return;
            out.append(buf, n);
        }
    };
    for (;;) {
        drain();
        DWORD waited = WaitForSingleObject(process.get(), 50);
        if (waited == WAIT_OBJECT_0) break;
        if (waited == WAIT_FAILED) return Fail(lastError("wait powershell"));
        if (GetTickCount64() - start >= limitMillis) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5000);
            return Fail(Error(fmt::format("timed out after {}", FormatDuration(kListingLimit)),
                              std::make_error_code(std::errc::timed_out)));
        }
    }
    // What the child wrote before it ended. A grandchild still holding the pipe open is not
    // waited for: only what is already there is read.
    drain();
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return Fail(lastError("wait powershell"));
    if (code != 0) return Fail(fmt::format("exit status {}", code));
    return out;
}

}  // namespace

Result<std::vector<Printer>> ListInstalled() {
    auto out = runPowerShell();
    if (!out) return FailWrap("cannot query printers from powershell", out.error());
    return detail::ParsePowerShellPrinters(*out, fromOEMCodePage);
}

}  // namespace qvx::printout
