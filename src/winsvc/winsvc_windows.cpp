#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winsvc/eventlog.h"
#include "winsvc/handler.h"
#include "winsvc/winsvc.h"
#include "platform/windows.h"

namespace qvx::winsvc {

namespace {

Error LastError(std::string_view context) {
    return Error::FromCode(context, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// Reports through SetServiceStatus and remembers the last report, which the control handler
// hands back with every change request.
class ScmDispatcher : public Dispatcher {
public:
    // The handle arrives after the control handler is registered, and the handler may run
    // before that: until then it reads the empty status.
    void SetHandle(SERVICE_STATUS_HANDLE handle) {
        std::lock_guard lock(mu_);
        handle_ = handle;
    }

    void Report(const ServiceStatus& s) override {
        SERVICE_STATUS st{};
        st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        st.dwCurrentState = s.state;
        st.dwControlsAccepted = s.accepts;
        st.dwWin32ExitCode = s.win32ExitCode;
        st.dwServiceSpecificExitCode = s.serviceExitCode;
        st.dwCheckPoint = s.checkPoint;
        st.dwWaitHint = s.waitHint;
        SERVICE_STATUS_HANDLE handle = nullptr;
        {
            std::lock_guard lock(mu_);
            last_ = s;
            handle = handle_;
        }
        // A failed report leaves the service control manager with the previous state; there
        // is nobody to tell, and the handler goes on as if it had been taken.
        (void)SetServiceStatus(handle, &st);
    }

    ServiceStatus Last() {
        std::lock_guard lock(mu_);
        return last_;
    }

private:
    std::mutex mu_;
    SERVICE_STATUS_HANDLE handle_ = nullptr;  // guarded by mu_
    ServiceStatus last_;
};

// The service dispatcher calls ServiceMain and the control handler without a way to pass our
// state, except the handler's context pointer; ServiceMain finds it here. One service per
// process, started once.
struct ServiceProcess {
    std::wstring name;
    ServiceHandler handler;
    ControlQueue requests;
    // Exists before the control handler is registered: the service control manager may send
    // a request (an early interrogate) before RegisterServiceCtrlHandlerExW has returned.
    ScmDispatcher dispatcher;
};
ServiceProcess* gService = nullptr;

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* svc = static_cast<ServiceProcess*>(context);
    svc->requests.Push({.code = control, .current = svc->dispatcher.Last()});
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
    ServiceProcess* svc = gService;
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(svc->name.c_str(), ControlHandler, svc);
    if (h == nullptr) return;  // nothing can be reported without a handle
    svc->dispatcher.SetHandle(h);

    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(platform::Narrow(argv[i] != nullptr ? argv[i] : L""));

    ExecuteResult r = svc->handler.Execute(args, svc->requests, svc->dispatcher);

    ServiceStatus stopped{.state = kStateStopped};
    if (r.serviceSpecific) {
        stopped.win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        stopped.serviceExitCode = r.exitCode;
    } else {
        stopped.win32ExitCode = r.exitCode;
    }
    svc->dispatcher.Report(stopped);
}

}  // namespace

// The service control manager starts services through services.exe, so the parent process
// tells. The process reads no arguments to say so, and StartServiceCtrlDispatcherW's
// refusal in a console process can take seconds to arrive, so it is not used as the test.
Result<bool> IsWindowsService() {
    platform::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return Fail(LastError("CreateToolhelp32Snapshot"));

    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    bool foundSelf = false;
    std::vector<PROCESSENTRY32W> entries;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    if (!Process32FirstW(snap.get(), &e)) return Fail(LastError("Process32FirstW"));
    do {
        if (e.th32ProcessID == self) {
            parent = e.th32ParentProcessID;
            foundSelf = true;
        }
        entries.push_back(e);
        e.dwSize = sizeof(e);
    } while (Process32NextW(snap.get(), &e));

    if (!foundSelf) return Fail("cannot find the current process in the process list");
    for (const auto& p : entries) {
        if (p.th32ProcessID != parent) continue;
        return CompareStringOrdinal(p.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
    }
    return false;  // the parent has already ended: not the service control manager
}

Status RunService(const std::string& name, RunFunc run) {
    static ServiceProcess svc;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    svc.name = platform::Widen(name);
    // The event names the system's error number too ("10048" for a port in use), which is
    // what an administrator searches for.
    svc.handler.onRunEnded = [source = svc.name](const std::string& reason, int code) {
        std::string text = "service stopped with error: " + reason;
        if (code != 0) text += " (Windows error " + std::to_string(code) + ")";
        ReportEventLogError(source, text);
    };
    svc.handler.run = [run = std::move(run), finished](std::stop_token stop, StartedFunc started) {
        Status st = run(std::move(stop), std::move(started));
        finished->store(true);
        return st;
    };
    gService = &svc;

    SERVICE_TABLE_ENTRYW table[] = {
        {svc.name.data(), ServiceMain},
        {nullptr, nullptr},
    };
    if (!StartServiceCtrlDispatcherW(table)) return Fail(LastError("StartServiceCtrlDispatcherW"));
    // The service is already reported stopped. A run still going after the stop limit uses
    // state that the caller is about to destroy on its way out, so the process ends here, at
    // once and with exit status 0, rather than unwinding under it.
    if (!finished->load()) TerminateProcess(GetCurrentProcess(), 0);
    return {};
}

}  // namespace qvx::winsvc
