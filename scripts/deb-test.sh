#!/usr/bin/env bash
# Proves the Debian package on this machine: builds it, installs it with dpkg, checks its files,
# account and settings file, adds two receipt printers as raw queues by the README's recipe to a
# private CUPS server, runs the unit's own command line with the unit's environment as the
# unit's user and prints a ticket through CUPS to a fake network printer, runs the program as a
# console would and prints a stub ticket, checks that a quoted value in agent.env reads the same
# both ways, upgrades it (the changed settings stay), then removes it (the queue stays) and
# purges it (the queue goes). lintian must report no errors; its warnings are printed.
#
# Needs root, and a machine where the package may be installed and purged: CI's throwaway
# machine. systemd is usually not running there (a container), so the unit is not started by
# systemd: its ExecStart, Environment, User and WorkingDirectory are read from the installed
# unit file and applied by hand; its syntax is checked by systemd-analyze verify.
# Every wait has a time limit. Exit status 0 when every check passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
checks="python3 $root/scripts/wine-checks.py"
source "$root/scripts/private-cupsd.sh"
name=quorvex-printing-service
unit=/lib/systemd/system/$name.service
conf=/etc/$name/agent.env
state=/var/lib/$name

[[ $(id -u) -eq 0 ]] || { echo "deb-test: needs root (dpkg -i)" >&2; exit 2; }
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; then
  echo "deb-test: $name is already installed here; refusing to replace it" >&2
  exit 2
fi

QVX_EXTRA_PACKAGES="lintian systemd adduser cups cups-client curl ${QVX_EXTRA_PACKAGES:-}" scripts/install-deps.sh
cmake --preset package >/dev/null
cmake --build --preset package
version=$(sed -n 's/^project(quorvex_printing_service VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$root/build/package/${name}_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || { echo "deb-test: $deb was not built" >&2; exit 1; }

work=$(mktemp -d /tmp/qvx-deb.XXXXXX)
agent=""
helpers=()
failed=0
log() { printf '== %s\n' "$*" >&2; }
fail() { printf 'FAIL: %s\n' "$*" >&2; failed=1; }
cleanup() {
  set +e
  [[ -n $agent ]] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  # Never leave the package behind, whatever failed.
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed' && dpkg -P "$name" >/dev/null 2>&1
  if [[ $failed -ne 0 ]]; then
    for f in "$work"/*.log "$work"/cups/log/error_log; do
      [[ -f $f ]] && { echo "--- $f"; tail -n 40 "$f"; } >&2
    done
  fi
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
# The agent's own reader takes the settings from beside the program: the link to the conffile.
[[ -L /usr/lib/$name/agent.env && $(readlink "/usr/lib/$name/agent.env") == "$conf" ]] ||
  fail "/usr/lib/$name/agent.env is not a link to $conf"
[[ $(dpkg-deb -f "$deb" Recommends) == cups ]] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends), not cups"
dpkg-query -W -f='${Conffiles}\n' "$name" | grep -q " $conf " || fail "$conf is not a conffile"
grep -q '^#QVX_PORT=17891$' "$conf" || fail "$conf does not show the default port"
cmp -s "$conf" packaging/linux/agent.env || fail "$conf is not the template packaging/linux/agent.env"

IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$name") || fail "no account $name"
((uid > 0 && uid < 1000)) || fail "account $name has uid $uid, not a system account"
[[ $shell == */nologin || $shell == /bin/false ]] || fail "account $name has the login shell $shell"
[[ $(stat -c %U "$state") == "$name" ]] || fail "$state is not owned by $name"
[[ $(stat -c '%U:%G %a' "$conf") == "root:$name 640" ]] || fail "$conf: $(stat -c '%U:%G %a' "$conf")"

log "systemd-analyze verify"
systemd-analyze verify "$unit" >"$work/verify.txt" 2>&1 || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify"; }
[[ -s $work/verify.txt ]] && cat "$work/verify.txt" >&2
# One reader of agent.env: systemd's would strip quotes and follow escapes of its own.
grep -q '^EnvironmentFile' "$unit" && fail "the unit still has an EnvironmentFile"
for want in "User=$name" "StateDirectory=$name" "KillSignal=SIGTERM" \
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

# --- a private CUPS server, and the README's recipe for two receipt printers ----------------
log "raw queues by the README's recipe on a private cupsd"
[[ -x /usr/lib/cups/backend/usb && -x /usr/lib/cups/backend/socket && -x /usr/sbin/lpadmin ]] ||
  fail "cups did not bring the usb and socket backends and lpadmin"
cups=$work/cups
# The agent runs as its own account and must reach the server's socket in here.
chmod 0711 "$work"
start_private_cupsd "$cups" "$work/cupsd.log" || { helpers+=($cupsd_pid); fail "private cupsd did not answer"; exit 1; }
helpers+=($cupsd_pid)
# The network printer: a fake one on loopback, which keeps each connection's bytes.
read -r printer_port < <($checks free-ports 1)
printer_ip=$($checks free-ip 100 199 "$printer_port")
mkdir -p "$work/printer"
ready=$work/printer.ready
$checks listen "$printer_ip" "$printer_port" "$work/printer" "$ready" >>"$work/printer.log" 2>&1 &
helpers+=($!)
end=$((SECONDS + 20))
until [[ -e $ready ]]; do
  ((SECONDS < end)) || { fail "the fake printer did not start"; exit 1; }
  sleep 0.1
done
# The recipe's own lines, with the network printer's address swapped for the fake one's. The
# USB queue is only added: there is no printer on this machine's USB bus.
usb_line=$(grep -m1 '^sudo lpadmin -p Caja ' README.md) || fail "no USB lpadmin line in the README"
net_line=$(grep -m1 '^sudo lpadmin -p Cocina ' README.md) || fail "no network lpadmin line in the README"
net_test=${net_line/socket:\/\/192.168.1.60:9100/socket://$printer_ip:$printer_port}
[[ $net_test != "$net_line" ]] || fail "the README's network printer is not socket://192.168.1.60:9100"
for line in "$usb_line" "$net_test"; do
  eval "${line#sudo }" >>"$work/lpadmin.log" 2>&1 || fail "the README's line failed: $line"
done
lpstat -v Caja 2>/dev/null | grep -q 'usb://' || fail "no raw queue Caja on usb: $(lpstat -v 2>&1)"
lpstat -v Cocina 2>/dev/null | grep -q "socket://$printer_ip:$printer_port" || fail "no raw queue Cocina: $(lpstat -v 2>&1)"

# --- the settings, read by the agent itself ----------------------------------------------------
read -r port < <($checks free-ports 1)
base=http://127.0.0.1:$port
# What a technician writes into the conffile; the quotes are part of the token, as they are for
# every reader of agent.env the agent has.
token='"deb test token"'
printf 'QVX_PORT=%s\nQVX_TOKEN=%s\n' "$port" "$token" >>"$conf"
cp "$conf" "$work/agent.env.site"

# Answers 200 with the quoted token and 401 with the same words unquoted.
token_reads_quoted() {
  local with without
  with=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "X-Agent-Token: $token" "$base/jobs")
  without=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "X-Agent-Token: deb test token" "$base/jobs")
  [[ $with == 200 && $without == 401 ]] || { fail "$1: the token with its quotes gave $with, without them $without"; return 1; }
}

# The README's test ticket for one printer, waited for: the job must end done.
test_ticket() {
  local printer=$1 body answer
  body=$(printf '{"nombreImpresora":"%s","operaciones":[{"nombre":"Iniciar"},{"nombre":"EscribirTexto","argumentos":["Prueba %s\\n"]},{"nombre":"Feed","argumentos":[3]},{"nombre":"Corte"}]}' "$printer" "$printer")
  answer=$(curl -s --max-time 60 -H "X-Agent-Token: $token" -H 'Content-Type: application/json' \
    -d "$body" "$base/print?wait=1") || { fail "POST /print to $printer: curl $?"; return 1; }
  [[ $answer == *'"status":"done"'* ]] || { fail "the test ticket to $printer: $answer"; return 1; }
}
# The bytes that ticket is: ESC @, the text, three line feeds, a full cut.
want_ticket() { printf '\x1b@Prueba %s\n\n\n\n\x1dVA\x00' "$1"; }

stop_agent() {
  kill -TERM "$agent"
  local rc=0
  timeout 60 tail --pid="$agent" -f /dev/null || rc=124
  wait "$agent" || rc=$?
  agent=""
  [[ $rc -eq 0 ]] || fail "$1 exited with $rc after SIGTERM"
}

log "the unit's command line, environment and user: a ticket through CUPS"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
env_args=("CUPS_SERVER=$CUPS_SERVER")
while IFS= read -r kv; do env_args+=("$kv"); done < <(sed -n 's/^Environment=//p' "$unit")
[[ $user == "$name" && -n $exec_start && -n $workdir ]] || fail "unit fields: '$user' '$exec_start' '$workdir'"
(cd "$workdir" && exec setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
  env -i "${env_args[@]}" $exec_start) 2>"$work/agent.log" &
agent=$!
$checks wait-health "$base" 60 || fail "the agent did not answer /health"
token_reads_quoted "the unit's command line"
test_ticket Cocina
end=$((SECONDS + 30))
until [[ -e $work/printer/conn-1.bin ]]; do
  ((SECONDS < end)) || { fail "nothing reached the fake printer through CUPS"; break; }
  sleep 0.2
done
if [[ -e $work/printer/conn-1.bin ]]; then
  cmp -s "$work/printer/conn-1.bin" <(want_ticket Cocina) ||
    fail "the printer got other bytes: $(od -An -tx1 "$work/printer/conn-1.bin" | head -c 300)"
fi
[[ -f $state/print_queue.json ]] || fail "the queue is not in $state"
[[ $(stat -c %U "$state/print_queue.json") == "$name" ]] || fail "the queue file is not the account's"
grep -q "quorvex_printing_service listening on 127.0.0.1:$port" "$work/agent.log" || fail "no listening line"
stop_agent "the agent run by the unit's command line"

log "a console run as the account: the same settings, a stub ticket"
# From another folder, with the caller's environment: a relative stub folder lands in the state
# directory, and agent.env is found without the unit's help.
(cd /tmp && exec setpriv --reuid="$name" --regid="$name" --init-groups \
  env -i PATH=/usr/bin:/bin HOME=/tmp QVX_PRINTER_STUB_DIR=stub /usr/lib/$name/quorvex_printing_service) \
  2>"$work/console.log" &
agent=$!
$checks wait-health "$base" 60 || fail "the console run did not answer /health on the port from $conf"
token_reads_quoted "a console run"
test_ticket Caja
stub=$(ls "$state"/stub/*_Caja.bin 2>/dev/null | head -n 1)
if [[ -n $stub ]]; then
  cmp -s "$stub" <(want_ticket Caja) || fail "the stub ticket holds other bytes"
else
  fail "no stub ticket in $state/stub"
fi
grep -q "listening on 127.0.0.1:$port (MODO STUB: las impresiones van a $state/stub)" "$work/console.log" ||
  fail "no stub-mode listening line"
stop_agent "the console run"

log "an upgrade keeps the changed settings"
repack=$work/repack
dpkg-deb -R "$deb" "$repack"
next_version=${version%.*}.$((${version##*.} + 1))
sed -i "s/^Version: .*/Version: $next_version/" "$repack/DEBIAN/control"
dpkg-deb -b "$repack" "$work/next.deb" >/dev/null
dpkg -i "$work/next.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i of $next_version"; }
[[ $(dpkg-query -W -f='${Version}' "$name") == "$next_version" ]] || fail "the upgrade did not install $next_version"
cmp -s "$work/agent.env.site" "$conf" || fail "the upgrade changed $conf"
grep -q "agent.env has quoted values" "$work/dpkg.log" || fail "the upgrade did not warn of the quoted token"
[[ -L /usr/lib/$name/agent.env ]] || fail "the upgrade lost the link to $conf"
[[ $(stat -c '%U:%G %a' "$conf") == "root:$name 640" ]] || fail "after the upgrade $conf: $(stat -c '%U:%G %a' "$conf")"

log "dpkg -r keeps the queue and the settings"
dpkg -r "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
[[ ! -e /usr/lib/$name/quorvex_printing_service && ! -L /usr/lib/$name/agent.env && ! -e $unit ]] || fail "program or unit left after remove"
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
