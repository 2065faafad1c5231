# The setup as a technician deploys it: silent installs with settings on the command line, the
# Start-menu entries, and Spanish under a Spanish locale. Sourced by scripts/wine-test.sh once
# its own installer checks are done (the service is uninstalled, setup-1.exe and setup-2.exe
# are built); uses its prefix, helpers and variables. Every wait has a time limit.

log "setup: a silent install with /PORT= /TOKEN= /ORIGINS= /STUB= writes them into a new agent.env"
# A Spanish locale for the Spanish setup; Wine takes the user's language from it. The locale's
# sources come with the locales package, which a minimal Debian lacks.
if ! locale -a 2>/dev/null | grep -qix 'es_ES.utf-\?8'; then
  localedef -i es_ES -f UTF-8 es_ES.UTF-8 >"$work/localedef.log" 2>&1 ||
    fail "localedef es_ES.UTF-8: $(tail -n 2 "$work/localedef.log")"
fi
# Shortcuts only as files: Wine must not add them to this machine's own desktop menus.
setup_overrides="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
deploy_port=$($checks free-ports 1)
deploy_token=wine-deploy-token
links="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvex Printing Service"
data_dir="$drive_c/ProgramData/Quorvex Printing Service"
# What the earlier installs left, so that this one writes its own agent.env.
rm -rf "$inst_dir" "$data_dir"
deploy_base=http://127.0.0.1:$deploy_port

# The status code of GET /jobs with the given token (none when empty).
jobs_status() {
  local args=(-s -o /dev/null -w '%{http_code}' --max-time 10)
  [[ -n $1 ]] && args+=(-H "X-Agent-Token: $1")
  curl "${args[@]}" "$deploy_base/jobs"
}

# Waits for the uninstaller, which copies itself away and returns at once.
wait_uninstalled() {
  local end=$((SECONDS + 120))
  while [[ -e $inst_dir/uninstall.exe ]] || w sc query "$svc" >/dev/null 2>&1; do
    ((SECONDS < end)) || { fail "uninstall did not finish"; return 1; }
    sleep 1
  done
}

WINEDLLOVERRIDES=$setup_overrides WT=300 w "$work/setup-1.exe" /S "/PORT=$deploy_port" "/TOKEN=$deploy_token" \
  /ORIGINS=pos.example.com,localhost '/STUB=C:\qvx deploy\stub' || fail "silent install with parameters exited with $?"
tr -d '\r' <"$inst_dir/agent.env" >"$work/deploy.env" || fail "no agent.env after the install"
for want in "QVX_PORT=$deploy_port" "QVX_TOKEN=$deploy_token" "QVX_ALLOWED_ORIGINS=pos.example.com,localhost" \
  'QVX_PRINTER_STUB_DIR=C:\qvx deploy\stub'; do
  grep -qxF "$want" "$work/deploy.env" || fail "the new agent.env lacks $want"
done
wait_state "RUNNING 0 0"
$checks wait-health "$deploy_base" 120 || fail "the installed service did not answer on port $deploy_port"
[[ $(jobs_status "") == 401 ]] || fail "without the token /jobs answered $(jobs_status "")"
[[ $(jobs_status "$deploy_token") == 200 ]] || fail "with the token /jobs answered $(jobs_status "$deploy_token")"
[[ -d "$drive_c/qvx deploy/stub" ]] || fail "the stub folder from /STUB= was not made"

log "setup: a console agent started beside the installed service refuses the service's queue"
# The new agent.env keeps the queue in the data folder; the console run reads the same file.
rc=0
QVX_PORT=$($checks free-ports 1) timeout 60 wine "$inst_win\quorvex_printing_service.exe" >"$work/installed-second.log" 2>&1 ||
  rc=$?
((rc == 1)) || fail "a console agent beside the installed service exited with $rc"
grep -aq 'queue .*ProgramData.*print_queue\.json is in use by another agent' "$work/installed-second.log" ||
  fail "the console agent did not name the service's queue: $(grep -av '^[0-9a-f]*:' "$work/installed-second.log" | tail -n 3)"
wait_state "RUNNING 0 0"

log "setup: the Start-menu entries"
tr -d '\r' <"$links/Status page.url" 2>/dev/null | grep -qx "URL=http://127.0.0.1:$deploy_port/ui" ||
  fail "no status page entry for port $deploy_port: $(ls "$links" 2>&1)"
# curl prints 000 and fails when nothing answers: the check below says so.
ui=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$deploy_base/ui") || true
[[ $ui == 200 ]] || fail "the status page the entry leads to answered $ui"
for f in "Log folder.lnk" "Settings (agent.env).lnk"; do
  [[ -s $links/$f ]] || fail "no Start-menu entry $f: $(ls "$links" 2>&1)"
done
# The log entry leads to the data folder, where a new agent.env puts the log.
{ grep -qa 'ProgramData' "$links/Log folder.lnk" || strings -el "$links/Log folder.lnk" | grep -q 'ProgramData'; } ||
  fail "the log entry does not lead to the data folder"

log "setup: in Spanish under a Spanish locale; a kept agent.env takes no parameters"
cp "$inst_dir/agent.env" "$work/deploy.env.kept"
# Through env: this shell started before the locale was made, and glibc would not find it for
# the shell itself (only for the programs it starts).
WINEDLLOVERRIDES=$setup_overrides WT=300 w_env LC_ALL=es_ES.UTF-8 "$work/setup-2.exe" /S /PORT=17998 /TOKEN=other ||
  fail "silent upgrade under es_ES exited with $?"
cmp -s "$work/deploy.env.kept" "$inst_dir/agent.env" || fail "the upgrade's parameters changed a kept agent.env"
for f in "Página de estado.url" "Carpeta de registros.lnk" "Configuración (agent.env).lnk"; do
  [[ -s $links/$f ]] || fail "no Spanish Start-menu entry $f: $(ls "$links" 2>&1)"
done
[[ ! -e $links/Status\ page.url ]] || fail "the English entries stayed beside the Spanish ones"
tr -d '\r' <"$links/Página de estado.url" 2>/dev/null | grep -qx "URL=http://127.0.0.1:$deploy_port/ui" ||
  fail "the Spanish status page entry does not lead to port $deploy_port"
wait_state "RUNNING 0 0"
$checks wait-health "$deploy_base" 120 || fail "the upgraded service did not answer on port $deploy_port"

log "setup: a parameter that does not read stops the setup before it changes anything"
rc=0
WINEDLLOVERRIDES=$setup_overrides WT=300 w "$work/setup-2.exe" /S /PORT=70000 || rc=$?
[[ $rc -eq 2 ]] || fail "/PORT=70000: exit status $rc, expected 2"
rc=0
WINEDLLOVERRIDES=$setup_overrides WT=300 w "$work/setup-2.exe" /S '/TOKEN=a#b' || rc=$?
[[ $rc -eq 2 ]] || fail "/TOKEN=a#b: exit status $rc, expected 2"
cmp -s "$work/deploy.env.kept" "$inst_dir/agent.env" || fail "a refused setup changed agent.env"
wait_state "RUNNING 0 0"

log "setup: the uninstall removes the Start-menu entries"
WINEDLLOVERRIDES=$setup_overrides WT=300 w "$inst_win\uninstall.exe" /S || fail "silent uninstall exited with $?"
wait_uninstalled
[[ ! -e $links ]] || fail "the uninstall left the Start-menu entries: $(ls "$links" 2>&1)"
