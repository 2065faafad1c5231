/* Prints what the service control manager and the file system hold for an installed service,
   one "key=value" line each, for the Wine test: Wine's sc has no qc, qfailure or failureflag,
   and its icacls is a stub. Usage: svcinfo <service> <path>...
   Keys: account, dependencies, start, failure-reset, failure-actions, failure-flag,
   preshutdown-ms, and one "acl <path>" per path (SDDL of its DACL and its protection). A query
   that fails prints "<key>=error <code>". Exit status 0 once the service could be opened.

   svcinfo --watch <service> <state> <limit-ms> follows the service's status instead, as the
   service control manager holds it, until it reaches <state> (1 stopped, 4 running): one line
   "state=S checkpoint=C wait-hint=W" for each status that differs from the one before, the
   first at once. Exit status 0 once the state is reached, 1 when the limit passes first. */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <stdlib.h>

static void *query2(SC_HANDLE svc, DWORD level, DWORD *err) {
    DWORD needed = 0;
    QueryServiceConfig2W(svc, level, NULL, 0, &needed);
    *err = GetLastError();
    if (*err != ERROR_INSUFFICIENT_BUFFER) return NULL;
    void *buf = malloc(needed);
    if (!QueryServiceConfig2W(svc, level, buf, needed, &needed)) {
        *err = GetLastError();
        free(buf);
        return NULL;
    }
    *err = 0;
    return buf;
}

static void putText(const char *key, const wchar_t *value) {
    char out[4096];
    WideCharToMultiByte(CP_UTF8, 0, value ? value : L"", -1, out, sizeof out, NULL, NULL);
    printf("%s=%s\n", key, out);
}

/* Looked at every 50 ms: checkpoints come every half second, so none is missed. */
static int watch(const wchar_t *name, DWORD until, DWORD limitMs) {
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceW(scm, name, SERVICE_QUERY_STATUS) : NULL;
    if (!svc) {
        printf("open=error %lu\n", GetLastError());
        return 1;
    }
    SERVICE_STATUS_PROCESS last = {0}, now;
    int first = 1;
    ULONGLONG end = GetTickCount64() + limitMs;
    for (;;) {
        DWORD needed = 0;
        if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, (BYTE *)&now, sizeof now, &needed)) {
            printf("status=error %lu\n", GetLastError());
            return 1;
        }
        if (first || now.dwCurrentState != last.dwCurrentState || now.dwCheckPoint != last.dwCheckPoint ||
            now.dwWaitHint != last.dwWaitHint) {
            printf("state=%lu checkpoint=%lu wait-hint=%lu\n", now.dwCurrentState, now.dwCheckPoint, now.dwWaitHint);
            fflush(stdout);
            last = now;
            first = 0;
        }
        if (now.dwCurrentState == until) return 0;
        if (GetTickCount64() >= end) return 1;
        Sleep(50);
    }
}

int wmain(int argc, wchar_t **argv) {
    if (argc == 5 && wcscmp(argv[1], L"--watch") == 0)
        return watch(argv[2], wcstoul(argv[3], NULL, 10), wcstoul(argv[4], NULL, 10));
    if (argc < 2) return 2;
    SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm ? OpenServiceW(scm, argv[1], SERVICE_QUERY_CONFIG) : NULL;
    if (!svc) {
        printf("open=error %lu\n", GetLastError());
        return 1;
    }
    DWORD needed = 0, err = 0;
    QueryServiceConfigW(svc, NULL, 0, &needed);
    QUERY_SERVICE_CONFIGW *qc = malloc(needed ? needed : 1);
    if (needed && QueryServiceConfigW(svc, qc, needed, &needed)) {
        putText("account", qc->lpServiceStartName);
        /* A list of texts, each ended by a NUL, the list by another. */
        wchar_t deps[1024] = L"";
        for (const wchar_t *d = qc->lpDependencies; d && *d; d += wcslen(d) + 1) {
            if (deps[0]) wcscat(deps, L",");
            wcsncat(deps, d, 1000 - wcslen(deps));
        }
        putText("dependencies", deps);
        printf("start=%lu\n", qc->dwStartType);
    } else {
        printf("config=error %lu\n", GetLastError());
    }

    SERVICE_FAILURE_ACTIONSW *fa = query2(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &err);
    if (fa) {
        printf("failure-reset=%lu\n", fa->dwResetPeriod);
        printf("failure-actions=");
        for (DWORD i = 0; i < fa->cActions; i++)
            printf("%s%s/%lu", i ? "," : "", fa->lpsaActions[i].Type == SC_ACTION_RESTART ? "restart" : "other",
                   fa->lpsaActions[i].Delay);
        printf("\n");
    } else {
        printf("failure-actions=error %lu\n", err);
    }
    SERVICE_FAILURE_ACTIONS_FLAG *flag = query2(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &err);
    if (flag) printf("failure-flag=%d\n", flag->fFailureActionsOnNonCrashFailures ? 1 : 0);
    else printf("failure-flag=error %lu\n", err);
    SERVICE_PRESHUTDOWN_INFO *pre = query2(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &err);
    if (pre) printf("preshutdown-ms=%lu\n", pre->dwPreshutdownTimeout);
    else printf("preshutdown-ms=error %lu\n", err);

    for (int i = 2; i < argc; i++) {
        char path[1024], key[1100];
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, path, sizeof path, NULL, NULL);
        snprintf(key, sizeof key, "acl %s", path);
        PSECURITY_DESCRIPTOR sd = NULL;
        PACL dacl = NULL;
        DWORD rc = GetNamedSecurityInfoW(argv[i], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl, NULL,
                                         &sd);
        if (rc != ERROR_SUCCESS) {
            printf("%s=error %lu\n", key, rc);
            continue;
        }
        LPWSTR sddl = NULL;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl,
                                                                 NULL)) {
            putText(key, sddl);
            LocalFree(sddl);
        } else {
            printf("%s=error %lu\n", key, GetLastError());
        }
        LocalFree(sd);
    }
    return 0;
}
