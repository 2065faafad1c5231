#!/usr/bin/env bash
# Proves the Debian package on this machine: builds it, installs it with dpkg, checks its files,
# account and settings file, runs the unit's own command line with the unit's environment as
# the unit's user and prints one stub ticket, then removes it (the queue stays) and purges it
# (the queue goes). lintian must report no errors; its warnings are printed.
#
# Needs root, and a machine where the package may be installed and purged: CI's throwaway
# machine. systemd is usually not running there (a container), so the unit is not started by
# systemd: its ExecStart, Environment, EnvironmentFile, User and WorkingDirectory are read from
# the installed unit file and applied by hand; its syntax is checked by systemd-analyze verify.
# Every wait has a time limit. Exit status 0 when every check passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
checks="python3 $root/scripts/wine-checks.py"
name=quorvex-printing-service
unit=/lib/systemd/system/$name.service
conf=/etc/$name/agent.env
state=/var/lib/$name

[[ $(id -u) -eq 0 ]] || { echo "deb-test: needs root (dpkg -i)" >&2; exit 2; }
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; then
  echo "deb-test: $name is already installed here; refusing to replace it" >&2
  exit 2
fi

QVX_EXTRA_PACKAGES="lintian systemd adduser ${QVX_EXTRA_PACKAGES:-}" scripts/install-deps.sh
cmake --preset package >/dev/null
cmake --build --preset package
version=$(sed -n 's/^project(quorvex_printing_service VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$root/build/package/${name}_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || { echo "deb-test: $deb was not built" >&2; exit 1; }

work=$(mktemp -d /tmp/qvx-deb.XXXXXX)
agent=""
failed=0
log() { printf '== %s\n' "$*" >&2; }
fail() { printf 'FAIL: %s\n' "$*" >&2; failed=1; }
cleanup() {
  set +e
  [[ -n $agent ]] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null
  # Never leave the package behind, whatever failed.
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed' && dpkg -P "$name" >/dev/null 2>&1
  [[ $failed -ne 0 && -f $work/agent.log ]] && { echo "--- agent.log"; tail -n 40 "$work/agent.log"; } >&2
  rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "${BASH_SOURCE[0]}:$LINENO: command failed"' ERR

log "lintian"
lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt" >&2
grep -q '^E: ' "$work/lintian.txt" && fail "lintian reports errors"

log "dpkg -i"
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; exit 1; }
for f in "/usr/lib/$name/quorvex_printing_service" "$unit" "$conf" "/usr/share/doc/$name/copyright"; do
  [[ -e $f ]] || fail "missing $f"
done
[[ -x /usr/lib/$name/quorvex_printing_service ]] || fail "the program is not executable"
dpkg-query -W -f='${Conffiles}\n' "$name" | grep -q " $conf " || fail "$conf is not a conffile"
grep -q '^#QVX_PORT=17891$' "$conf" || fail "$conf does not show the default port"

IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$name") || fail "no account $name"
((uid > 0 && uid < 1000)) || fail "account $name has uid $uid, not a system account"
[[ $shell == */nologin || $shell == /bin/false ]] || fail "account $name has the login shell $shell"
[[ $(stat -c %U "$state") == "$name" ]] || fail "$state is not owned by $name"
[[ $(stat -c '%U:%G %a' "$conf") == "root:$name 640" ]] || fail "$conf: $(stat -c '%U:%G %a' "$conf")"

log "systemd-analyze verify"
systemd-analyze verify "$unit" >"$work/verify.txt" 2>&1 || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify"; }
[[ -s $work/verify.txt ]] && cat "$work/verify.txt" >&2
for want in "User=$name" "StateDirectory=$name" "EnvironmentFile=-$conf" "KillSignal=SIGTERM" \
  "Restart=on-failure" "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"; do
  grep -qx "$want" "$unit" || fail "the unit lacks $want"
done
stop_timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
# The drain (10 s) plus the print in progress (the TCP limit, 8 s) must fit.
((stop_timeout > 18)) || fail "TimeoutStopSec=$stop_timeout is not above the agent's drain"

if [[ -d /run/systemd/system ]]; then
  log "systemd is running here: the unit itself is started by the package"
else
  log "systemd is not running here: the unit's command line is run by hand"
fi

log "the unit's command line, environment and user"
read -r port < <($checks free-ports 1)
# The settings a technician would write into the conffile.
printf 'QVX_PORT=%s\nQVX_TOKEN=wine-test-token\nQVX_PRINTER_STUB_DIR=%s/stub\n' "$port" "$state" >>"$conf"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
env_args=()
while IFS= read -r kv; do env_args+=("$kv"); done < <(sed -n 's/^Environment=//p' "$unit")
# The EnvironmentFile is read after Environment= and wins, as systemd does it.
while IFS= read -r kv; do env_args+=("$kv"); done < <(grep -v '^[[:space:]]*\(#\|;\|$\)' "$conf")
[[ $user == "$name" && -n $exec_start && -n $workdir ]] || fail "unit fields: '$user' '$exec_start' '$workdir'"
(cd "$workdir" && exec setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
  env -i "${env_args[@]}" $exec_start) 2>"$work/agent.log" &
agent=$!
base=http://127.0.0.1:$port
$checks wait-health "$base" 60 || fail "the agent did not answer /health"
job=$($checks stub-ticket "$base" "$state/stub") || fail "stub ticket"
$checks snapshot "$state/print_queue.json" "$job" done || fail "the queue is not in $state"
[[ $(stat -c %U "$state/print_queue.json") == "$name" ]] || fail "the queue file is not the account's"
grep -q "quorvex_printing_service listening on 127.0.0.1:$port (MODO STUB" "$work/agent.log" || fail "no listening line"
kill -TERM "$agent"
rc=0
timeout 60 tail --pid="$agent" -f /dev/null || rc=124
wait "$agent" || rc=$?
agent=""
[[ $rc -eq 0 ]] || fail "the agent exited with $rc after SIGTERM"

log "dpkg -r keeps the queue and the settings"
dpkg -r "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
[[ ! -e /usr/lib/$name/quorvex_printing_service && ! -e $unit ]] || fail "program or unit left after remove"
[[ -f $state/print_queue.json ]] || fail "remove took the queue"
grep -q "^QVX_PORT=$port$" "$conf" || fail "remove took the changed settings"

log "dpkg -P removes the queue and the settings"
dpkg -P "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -P"; }
[[ ! -e $state && ! -e /etc/$name ]] || fail "purge left $state or /etc/$name"

if [[ $failed -ne 0 ]]; then
  echo "deb-test: FAILED" >&2
  exit 1
fi
echo "deb-test: all checks passed"
