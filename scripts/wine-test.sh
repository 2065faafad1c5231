#!/usr/bin/env bash
# Proves the Windows agent under Wine, end to end: console mode (health, a ticket with an image
# to stub files and to a fake network printer, every decoder path, Ctrl+C), service mode (sc
# create, net start/stop, a consistent snapshot, a taken port), the spooler through a private
# CUPS server, the printer listing through Wine's spooler, and the installer
# (silent install, upgrade keeping the settings and a queued job, silent uninstall).
#
# Self-contained: installs what is missing, builds the windows preset, works in a fresh Wine
# prefix under a temporary directory on ports of its own, and removes everything it started.
# Every wait has a time limit. Exit status 0 when every check passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
checks="python3 $root/scripts/wine-checks.py"
source "$root/scripts/private-cupsd.sh"

QVX_EXTRA_PACKAGES="wine wine64 g++-mingw-w64-x86-64-posix cups cups-client nsis procps locales ${QVX_EXTRA_PACKAGES:-}" \
  scripts/install-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows
exe=$root/build/windows/quorvex_printing_service.exe

work=$(mktemp -d /tmp/qvx-wine.XXXXXX)
# Wine keeps no event log: it writes each error entry as an "eventlog" debug line on the
# writer's standard error, which for a service is that of the service control manager.
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all,err+eventlog WINEDLLOVERRIDES="mscoree,mshtml="
# No display: Wine must not try to open windows or ask to install its browser and .NET.
unset DISPLAY WAYLAND_DISPLAY
# Wine takes its Unix code page from the locale: in the bare C locale of a new machine it would
# turn the checks' non-ASCII paths and printer names into question marks on their way out.
export LC_ALL=C.UTF-8
pids=()
failed=0 failures=()

log() { printf '== %s\n' "$*" >&2; }
fail() { printf 'FAIL: %s\n' "$*" >&2; failed=1; failures+=("$*"); }
# Whether a process of this prefix has `pattern` in its command line; another run's Wine beside
# this one has processes of the same names.
running_here() {
  local pid
  for pid in $(pgrep -f "$1"); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
# A service's process ends once the manager has taken its stopped report, which the manager
# may show first: waits up to 15 s for it to go.
wait_gone() {
  local end=$((SECONDS + 15))
  while running_here "$1"; do
    ((SECONDS < end)) || { fail "$2"; return 1; }
    sleep 0.2
  done
}

cleanup() {
  set +e
  [[ -n ${cupsd_pid:-} ]] && kill -CONT "$cupsd_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  timeout 30 wineserver -k >/dev/null 2>&1
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [[ $failed -ne 0 && -d $work ]]; then
    for f in "$work"/*.log "$work"/cups/log/error_log; do
      [[ -f $f ]] && { echo "--- $f"; tail -n 40 "$f"; } >&2
    done
    # Again after the logs, where the end of a long output shows them.
    printf 'FAIL: %s\n' "${failures[@]}" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "${BASH_SOURCE[0]}:$LINENO: command failed"' ERR

# Runs a command with a time limit, without the Wine debug chatter.
w() { timeout "${WT:-120}" wine "$@" 2>>"$work/wine.log"; }
# The same with one variable for Wine alone: w_env NAME=VALUE program args...
w_env() { local set=$1; shift; timeout "${WT:-120}" env "$set" wine "$@" 2>>"$work/wine.log"; }

# Waits until a background process ends within a limit; its exit status, or 124 on time-out.
wait_exit() {
  local pid=$1 limit=$2 end=$((SECONDS + $2))
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS >= end)); then kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; return 124; fi
    sleep 0.2
  done
  local rc=0
  wait "$pid" || rc=$?
  return $rc
}

# Starts a helper of wine-checks.py in the background and waits until it says it is ready.
start_helper() {
  local ready=$work/ready.$RANDOM
  $checks "$@" "$ready" >>"$work/helpers.log" 2>&1 &
  pids+=($!)
  local end=$((SECONDS + 20))
  until [[ -e $ready ]]; do
    ((SECONDS < end)) || { fail "helper $1 did not start: $(tail -n 3 "$work/helpers.log")"; exit 1; }
    sleep 0.1
  done
}

read -r port_console port_spool port_service port_capture port_installed second_port < <($checks free-ports 6)
printer_ip=$($checks free-ip 100 199 9100)

# --- the prefix ------------------------------------------------------------------------------
log "fresh Wine prefix in $WINEPREFIX"
# Wine ends its services (and so ours) when the server goes idle; keep it up until the end.
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null
WT=300 w wineboot --init >/dev/null
# Creating the prefix can leave two service control managers behind, and a service created
# through one is then unknown to the other; restart with exactly one.
# -k fails when no server is left to end, which is what it is for.
timeout 60 wineserver -k || true
timeout 60 wineserver -w || fail "the Wine server did not end"
wineserver -p >/dev/null 2>&1 </dev/null
WT=300 w wineboot >/dev/null
drive_c=$WINEPREFIX/drive_c

# --- a private CUPS server with a raw queue, which Wine's spooler sees as a printer ------------
cups=$work/cups
chmod 0711 "$work"
# Its spool files stay after printing: the checks read what the queue was handed.
start_private_cupsd "$cups" "$work/cupsd.log" "PreserveJobFiles Yes" "DirtyCleanInterval 0" ||
  { pids+=($cupsd_pid); fail "private cupsd did not answer"; exit 1; }
pids+=($cupsd_pid)
mkdir -p "$work/spool-capture"
start_helper listen 127.0.0.1 "$port_capture" "$work/spool-capture"
# Without -m: a raw queue, which hands the document to the device unchanged.
lpadmin -p QvxRaw -E -v "socket://127.0.0.1:$port_capture"
# Two more, never printed to, for the listing: accents, ñ and º, and a lower-case first letter.
lpadmin -p "Recepción_Nº2" -E -v "socket://127.0.0.1:9"
lpadmin -p "caja_ñ" -E -v "socket://127.0.0.1:9"

# --- stand-in powershell.exe programs, where an older agent looked: the listing must not run them
mkdir -p "$drive_c/qvxps"
cat >"$work/ps.c" <<'EOF'
/* Answers like Get-Printer | ConvertTo-Json would: the contents of C:\qvxps\output.json, kept
   in UTF-8. Like Windows PowerShell 5.1, it writes UTF-8 only when the command sets
   [Console]::OutputEncoding to it; otherwise it writes the OEM code page. */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>
int main(void) {
  const char* cmd = GetCommandLineA();
  FILE* calls = fopen("C:\\qvxps\\calls.txt", "ab");
  if (calls) { fprintf(calls, "%s\n", cmd); fclose(calls); }
  _setmode(_fileno(stdout), _O_BINARY);
  FILE* f = fopen("C:\\qvxps\\output.json", "rb");
  if (!f) return 0;
  static char buf[65536];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  if (!strstr(cmd, "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ")) {
    static WCHAR wide[65536];
    int wn = MultiByteToWideChar(CP_UTF8, 0, buf, (int)n, wide, 65536);
    n = (size_t)WideCharToMultiByte(CP_OEMCP, 0, wide, wn, buf, sizeof buf, NULL, NULL);
  }
  fwrite(buf, 1, n, stdout);
  return 0;
}
EOF
ps_dir="$drive_c/windows/system32/WindowsPowerShell/v1.0"
mkdir -p "$ps_dir"
[[ -f $ps_dir/powershell.exe ]] && mv "$ps_dir/powershell.exe" "$work/wine-powershell.exe"
x86_64-w64-mingw32-gcc-posix -O2 -static "$work/ps.c" -o "$ps_dir/powershell.exe"
# The same program planted first in the search path, where it must never run.
cp "$ps_dir/powershell.exe" "$drive_c/qvxps/powershell.exe"
# What the installer registered and the rights it set, read through the Win32 API.
x86_64-w64-mingw32-gcc-posix -O2 -municode -static "$root/tests/winsvc/svcinfo.c" -o "$drive_c/qvxps/svcinfo.exe" -ladvapi32

# --- console mode ----------------------------------------------------------------------------
# A folder with a blank and a non-ASCII letter: the agent finds itself and its queue there.
console_dir="$drive_c/qvx/caja ñ"
mkdir -p "$console_dir"
cp "$exe" "$console_dir/"
base=http://127.0.0.1:$port_console

log "console mode: stub output, network printer, every image decoder"
mkdir -p "$work/tcp-capture"
start_helper listen "$printer_ip" 9100 "$work/tcp-capture"
QVX_PORT=$port_console QVX_TOKEN=wine-test-token QVX_PRINTER_STUB_DIR=stub \
  QVX_TCP_WHITELIST=127.0.0.0/8 \
  wine "C:\\qvx\\caja ñ\\quorvex_printing_service.exe" 2>"$work/console.log" &
agent=$!
pids+=($agent)
$checks wait-health "$base" 120 || fail "console agent did not answer /health"
stub_job=$($checks stub-ticket "$base" "$console_dir/stub") || fail "stub ticket"
$checks preview "$base" "$stub_job" || fail "ticket preview"
$checks tcp-ticket "$base" "$printer_ip" "$work/tcp-capture" || fail "network printer ticket"
$checks images "$base" "$console_dir/stub" || fail "image decoders"
$checks printers "$base" '{"printers":[{"name":"QVX_STUB_PRINTER","driverName":"stub","portName":"FILE:"}],"stubMode":true}' ||
  fail "printers in stub mode"
$checks snapshot "$console_dir/print_queue.json" "$stub_job" done || fail "console snapshot beside the .exe"

log "console mode: Ctrl+C stops in order, a second one is absorbed"
kill -INT "$agent"
kill -INT "$agent" 2>/dev/null || true
rc=0
wait_exit "$agent" 60 || rc=$?
[[ $rc -eq 0 ]] || fail "console agent exited with $rc after Ctrl+C"
grep -q "quorvex_printing_service listening on 127.0.0.1:$port_console (MODO STUB: las impresiones van a C:\\\\qvx\\\\caja ñ\\\\stub)" \
  "$work/console.log" || fail "no stub-mode listening line in the console log"

log "console mode: port already in use"
start_helper hold-port 127.0.0.1 "$port_spool"
rc=0
QVX_PORT=$port_spool timeout 120 wine "C:\\qvx\\caja ñ\\quorvex_printing_service.exe" 2>"$work/busy.log" || rc=$?
[[ $rc -eq 1 ]] || fail "taken port: exit status $rc, expected 1"
grep -q "service stopped with error: " "$work/busy.log" || fail "taken port: no error line"
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true

log "console mode: spooler output and the printer listing"
base=http://127.0.0.1:$port_spool
WINEPATH='C:\qvxps' PATH="$drive_c/qvxps:$PATH" QVX_PORT=$port_spool QVX_TOKEN=wine-test-token QVX_MAX_ATTEMPTS=1 \
  QVX_TCP_WHITELIST=127.0.0.0/8 wine "C:\\qvx\\caja ñ\\quorvex_printing_service.exe" 2>"$work/spool.log" &
agent=$!
pids+=($agent)
$checks wait-health "$base" 120 || fail "spooler agent did not answer /health"
$checks spooler "$base" QvxRaw "$work/spool-capture" "$cups/spool" >"$work/unknown-printer.txt" || fail "spooler"

log "console mode: a print server that accepts and never answers"
kill -STOP "$cupsd_pid"
$checks spooler-hang "$base" QvxRaw "$printer_ip" "$work/tcp-capture" >&2 ||
  fail "frozen spooler"
kill -CONT "$cupsd_pid"

# The listing asks the spooler itself: Wine's shows the private CUPS queues, accented names
# arrive as they are, in order of name without regard to case, and no PowerShell runs (the
# stand-ins would record a call).
$checks printer-names "$base" "caja_ñ" "QvxRaw" "Recepción_Nº2" || fail "listing through EnumPrintersW"
[[ ! -s $drive_c/qvxps/calls.txt ]] || fail "the listing ran powershell: $(cat "$drive_c/qvxps/calls.txt")"
kill -INT "$agent"
rc=0
wait_exit "$agent" 60 || rc=$?
[[ $rc -eq 0 ]] || fail "spooler agent exited with $rc after Ctrl+C"

# --- service mode ----------------------------------------------------------------------------
log "service mode: sc create, net start, health, net stop"
svc_dir=$drive_c/qvxsvc
mkdir -p "$svc_dir"
cp "$exe" "$svc_dir/"
printf 'QVX_PORT=%s\r\nQVX_TOKEN=wine-test-token\r\nQVX_PRINTER_STUB_DIR=stub\r\n' "$port_service" >"$svc_dir/agent.env"
base=http://127.0.0.1:$port_service
svc=QuorvexPrintingService

state() {
  w sc query "$svc" | tr -d '\r' |
    awk '$1 == "STATE" {print $4} $1 == "WIN32_EXIT_CODE" {print $3} $1 == "SERVICE_EXIT_CODE" {print $3}' | paste -sd' '
}
wait_state() {
  local want=$1 end=$((SECONDS + 60)) got
  while :; do
    # A query that fails once (the manager busy with a start) is asked again, not the end.
    got=$(state) || got="unknown (sc query failed: $got)"
    [[ $got == "$want" ]] && return 0
    ((SECONDS < end)) || { fail "service state '$got', expected '$want'"; return 1; }
    sleep 0.5
  done
}

# Follows the service's status in the background, through the Win32 API, into a file until
# the given state (1 stopped, 4 running); returns once the first status is there. The
# follower's pid is left in $watcher.
watch_status() {
  local out=$1 want=$2 end=$((SECONDS + 20))
  : >"$out"
  w 'C:\qvxps\svcinfo.exe' --watch "$svc" "$want" 60000 >"$out" &
  watcher=$!
  pids+=($watcher)
  until [[ -s $out ]]; do
    ((SECONDS < end)) || { fail "svcinfo --watch printed nothing"; return 1; }
    sleep 0.1
  done
}

# Waits for the follower to see the state it waits for, then checks the statuses it saw
# while the service was in `pending` (2 starting, 3 stopping) on the way to `final`.
watched() {
  local out=$1 pending=$2 final=$3 what=$4 rc=0 seq
  wait_exit "$watcher" 60 || rc=$?
  ((rc == 0)) || fail "svcinfo --watch did not see the service's $what end ($rc)"
  seq=$($checks status-sequence "$out" "$pending" "$final") || fail "the $what's statuses"
  log "$what statuses (state/checkpoint/wait hint): $seq"
}

w sc create "$svc" binPath= 'C:\qvxsvc\quorvex_printing_service.exe' >>"$work/service.log" || fail "sc create"
w net start "$svc" >>"$work/service.log" || fail "net start"
$checks wait-health "$base" 120 || fail "service did not answer /health"
wait_state "RUNNING 0 0"
svc_job=$($checks stub-ticket "$base" "$svc_dir/stub") || fail "ticket through the service"
w net stop "$svc" >>"$work/service.log" || fail "net stop"
wait_state "STOPPED 0 0"
$checks snapshot "$svc_dir/print_queue.json" "$svc_job" done || fail "service snapshot"
wait_gone 'qvxsvc.quorvex_printing_service' "service process still running after net stop"

log "service mode: a taken port keeps the service starting, with checkpoints, until it is free"
start_helper hold-port 127.0.0.1 "$port_service"
port_holder=${pids[-1]}
watch_status "$work/watch-start.txt" 4
w sc start "$svc" >>"$work/service.log" || fail "sc start with a taken port"
wait_state "START_PENDING 0 0"
end=$((SECONDS + 20))
until grep -q "127.0.0.1:$port_service is in use; trying again every second" "$svc_dir/agent.log" 2>/dev/null; do
  ((SECONDS < end)) || { fail "no line about the port in use: $(tail -n 3 "$svc_dir/agent.log")"; break; }
  sleep 0.2
done
# A second checkpoint of the start seen: the port may go.
end=$((SECONDS + 20))
until (($(grep -c '^state=2 ' "$work/watch-start.txt") >= 2)); do
  ((SECONDS < end)) || { fail "start checkpoints did not advance: $(paste -sd' ' "$work/watch-start.txt")"; break; }
  sleep 0.2
done
kill "$port_holder"; wait "$port_holder" 2>/dev/null || true
watched "$work/watch-start.txt" 2 4 start
wait_state "RUNNING 0 0"
$checks wait-health "$base" 60 || fail "service did not answer /health once the port was free"
w net stop "$svc" >>"$work/service.log" || fail "net stop after a delayed start"
wait_state "STOPPED 0 0"

log "service mode: a bind that cannot succeed stops the starting service with a service-specific error"
cp "$svc_dir/agent.env" "$work/agent.env.saved"
# An address of no interface here (TEST-NET-1): the bind fails at once, and not as "in use".
printf 'QVX_HOST=192.0.2.1\r\n' >>"$svc_dir/agent.env"
# Stopped with ERROR_SERVICE_SPECIFIC_ERROR (1066) and code 1 without ever running, which is
# what makes Windows record the failure and run the recovery actions.
w sc start "$svc" >>"$work/service.log" || true
wait_state "STOPPED 1066 1"
wait_gone 'qvxsvc.quorvex_printing_service' "service process still running after a failed bind"
# The reason, in the Application event log under the service's own source, registered on
# first use: under Wine, the eventlog line on the service control manager's standard error.
# It names the system's error number.
grep -a "eventlog" "$work/wine.log" | grep "service stopped with error: " | grep -q "(Windows error 10049)" ||
  fail "no event log entry with the error number: $(grep -a eventlog "$work/wine.log" | tail -n 3)"
w reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QuorvexPrintingService' /v EventMessageFile \
  >"$work/eventsource.txt" || fail "event source not registered: $(cat "$work/eventsource.txt")"
grep -q "quorvex_printing_service listening on 127.0.0.1:$port_service" "$svc_dir/agent.log" ||
  fail "service mode wrote no listening line to agent.log"
grep -q "service stopped with error: " "$svc_dir/agent.log" ||
  fail "a failed bind left no reason in agent.log: $(tail -n 3 "$svc_dir/agent.log")"
cp "$work/agent.env.saved" "$svc_dir/agent.env"

log "service mode: a console agent on the service's queue refuses to start"
# Network printers, for the stop during a print below.
printf 'QVX_TCP_WHITELIST=127.0.0.0/8\r\n' >>"$svc_dir/agent.env"
w net start "$svc" >>"$work/service.log" || fail "net start before the second agent"
wait_state "RUNNING 0 0"
rc=0
(cd "$svc_dir" && QVX_PORT=$second_port QVX_PRINTER_STUB_DIR=stub timeout 60 wine 'C:\qvxsvc\quorvex_printing_service.exe') \
  >"$work/second-agent.log" 2>&1 || rc=$?
((rc == 1)) || fail "second agent on the service's queue exited with $rc"
grep -q "is in use by another agent" "$work/second-agent.log" ||
  fail "second agent did not name the lock: $(tail -n 3 "$work/second-agent.log")"

log "service mode: a stop during a print reports checkpoints until the print has ended"
# The print cannot connect and runs into its time limit (8 s): the stop waits for it.
unanswered_ip=$($checks free-ip 10 89 9100)
start_helper unanswered "$unanswered_ip" 9100
slow_job=$($checks queue-job "$base" "$unanswered_ip" stop-during-print) || fail "queue a job for the stop"
$checks job-status "$base" "$slow_job" printing || fail "the job for the stop did not start printing"
watch_status "$work/watch-stop.txt" 1
w sc stop "$svc" >>"$work/service.log" || fail "sc stop during a print"
watched "$work/watch-stop.txt" 3 1 stop
wait_state "STOPPED 0 0"
grep "$slow_job" "$svc_dir/agent.log" | grep -q "cannot connect to printer $unanswered_ip:9100" ||
  fail "the service stopped before the print in progress ended: $(tail -n 3 "$svc_dir/agent.log")"

# --- the installer ---------------------------------------------------------------------------
log "installer: two builds of the setup"
w sc delete "$svc" >>"$work/service.log" || fail "sc delete of the hand-made service"
version=$(sed -n 's/^project(quorvex_printing_service VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
next_version=${version%.*}.$((${version##*.} + 1))
scripts/build-installer.sh --exe "$exe" --out "$work/setup-1.exe" >/dev/null
scripts/build-installer.sh --exe "$exe" --version "$next_version" --out "$work/setup-2.exe" >/dev/null

inst_dir="$drive_c/Program Files/Quorvex Printing Service"
inst_win='C:\Program Files\Quorvex Printing Service'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvexPrintingService'
base=http://127.0.0.1:$port_installed
reg_value() { { w reg query "$uninstall_key" /v "$1" 2>/dev/null || true; } | tr -d '\r' | awk -v k="$1" '$1 == k {print $3}'; }
# A site's settings, there before the first install: the installer must not replace them.
mkdir -p "$inst_dir"
printf 'QVX_PORT=%s\r\nQVX_TOKEN=wine-test-token\r\nQVX_TCP_WHITELIST=127.0.0.0/8\r\nQVX_BACKOFF_SECONDS=3600\r\n' \
  "$port_installed" >"$inst_dir/agent.env"
cp "$inst_dir/agent.env" "$work/agent.env.site"

log "installer: silent install starts the service"
WT=300 w "$work/setup-1.exe" /S || fail "silent install exited with $?"
[[ -f $inst_dir/quorvex_printing_service.exe && -f $inst_dir/uninstall.exe ]] || fail "installed files missing"
cmp -s "$work/agent.env.site" "$inst_dir/agent.env" || fail "the install replaced an existing agent.env"
[[ $(reg_value DisplayVersion) == "$version" ]] || fail "Add/Remove Programs entry: version '$(reg_value DisplayVersion)'"
# Wine's sc has no qc: the service's registry key tells the start type. (Wine accepts the
# installer's "sc failure" but keeps no failure actions, so the restart cannot be seen here.)
svc_key='HKLM\System\CurrentControlSet\Services\QuorvexPrintingService'
w reg query "$svc_key" >"$work/svc-key.txt" 2>&1 || true
tr -d '\r' <"$work/svc-key.txt" | grep -Eq 'Start[[:space:]]+REG_DWORD[[:space:]]+0x2$' ||
  fail "service not set to start automatically: $(cat "$work/svc-key.txt")"
# The Spooler and nothing else. Wine's QueryServiceConfigW answers no dependencies at all, but
# its service manager keeps them where Windows does.
tr -d '\r' <"$work/svc-key.txt" | grep -Eq '^[[:space:]]+DependOnService[[:space:]]+REG_MULTI_SZ[[:space:]]+Spooler$' ||
  fail "service does not depend on the Spooler alone: $(grep DependOnService "$work/svc-key.txt")"
wait_state "RUNNING 0 0"
$checks wait-health "$base" 120 || fail "installed service did not answer /health"
w 'C:\qvxps\svcinfo.exe' "$svc" "$inst_win" "$inst_win\agent.env" 'C:\ProgramData\Quorvex Printing Service' \
  >"$work/svcinfo.txt" 2>&1 || fail "svcinfo: $(cat "$work/svcinfo.txt")"
tr -d '\r' <"$work/svcinfo.txt" | sed 's/^/svcinfo: /' >&2
# Wine keeps the account. Its QueryServiceConfigW shows no dependencies (the registry, above,
# has them); it keeps no failure actions or flag (asked, it answers ERROR_INVALID_LEVEL); and
# it keeps no DACL at all: its icacls changes nothing, and GetNamedSecurityInfoW makes a DACL
# up from the Unix mode (SYSTEM and the Unix owner full, Everyone read while others may read).
# Those lines are shown, not checked.
svcinfo() { tr -d '\r' <"$work/svcinfo.txt" | sed -n "s/^$1=//p"; }
[[ $(svcinfo account) == 'NT SERVICE\QuorvexPrintingService' ]] || fail "service account: '$(svcinfo account)'"
[[ $(svcinfo preshutdown-ms) == 20000 ]] || fail "preshutdown time-out: '$(svcinfo preshutdown-ms)'"
held=$($checks queue-job "$base" 127.0.0.$((200 + RANDOM % 50))) || fail "queue a job"
# Refused once, it waits an hour for its next attempt.
$checks job-status "$base" "$held" pending 1 || fail "the held job did not fail its first attempt"
$checks snapshot "$inst_dir/print_queue.json" "$held" pending || fail "queued job not in the snapshot"

log "installer: upgrade keeps agent.env, the queue and the logs"
WT=300 w "$work/setup-2.exe" /S || fail "silent upgrade exited with $?"
[[ $(reg_value DisplayVersion) == "$next_version" ]] || fail "upgrade did not record $next_version"
cmp -s "$work/agent.env.site" "$inst_dir/agent.env" || fail "the upgrade changed agent.env"
wait_state "RUNNING 0 0"
$checks wait-health "$base" 120 || fail "upgraded service did not answer /health"
$checks job-status "$base" "$held" pending 1 || fail "the queued job did not survive the upgrade"
(($(grep -c "listening on 127.0.0.1:$port_installed" "$inst_dir/agent.log") == 2)) ||
  fail "agent.log does not hold both runs: $(cat "$inst_dir/agent.log")"

log "installer: silent uninstall removes the service and the program, keeps the data"
# The uninstaller copies itself away and returns at once; wait for what it does.
WT=300 w "$inst_win\uninstall.exe" /S || fail "silent uninstall exited with $?"
end=$((SECONDS + 120))
while [[ -e $inst_dir/uninstall.exe ]] || w sc query "$svc" >/dev/null 2>&1; do
  ((SECONDS < end)) || { fail "uninstall did not finish"; break; }
  sleep 1
done
w sc query "$svc" >/dev/null 2>&1 && fail "the service is still registered after uninstall"
[[ ! -e $inst_dir/quorvex_printing_service.exe ]] || fail "uninstall left the program"
[[ -z $(reg_value DisplayName) ]] || fail "uninstall left the Add/Remove Programs entry"
cmp -s "$work/agent.env.site" "$inst_dir/agent.env" || fail "a silent uninstall removed agent.env"
[[ -f $inst_dir/print_queue.json && -f $inst_dir/agent.log ]] || fail "a silent uninstall removed the queue or the log"
wait_gone 'Quorvex Printing Service.quorvex_printing_service' "agent still running after uninstall"

source "$root/scripts/wine-setup-checks.sh"

if [[ $failed -ne 0 ]]; then
  echo "wine-test: FAILED" >&2
  exit 1
fi
echo "wine-test: all checks passed"
