# Sourced by the test scripts: a CUPS server of their own, reached through a socket in a folder
# of theirs, sharing nothing with the system's.
#
#   start_private_cupsd DIR LOG [cupsd.conf line ...]
#
# Writes the configuration into DIR, starts cupsd in the foreground with its output in LOG, sets
# CUPS_SERVER for what follows and cupsd_pid, and waits up to 30 s for it to answer; returns 1
# when it does not. Needs cupsd and lpstat (Debian's cups and cups-client).
start_private_cupsd() {
  local dir=$1 log=$2 end
  shift 2
  mkdir -p "$dir"/{spool/tmp,cache,state,log}
  # Other accounts (the agent's own, Wine's spooler) must reach the socket in here.
  chmod 0711 "$dir" "$dir/spool"
  {
    printf '%s\n' "Listen $dir/cups.sock" "LogLevel warn" "Browsing No" "WebInterface No" \
      "DefaultAuthType None" "$@"
    cat <<'EOF'
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
  } >"$dir/cupsd.conf"
  cat >"$dir/cups-files.conf" <<EOF
ServerRoot $dir
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
SystemGroup root
ServerBin /usr/lib/cups
DataDir /usr/share/cups
FileDevice No
EOF
  /usr/sbin/cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$log" 2>&1 &
  cupsd_pid=$!
  export CUPS_SERVER=$dir/cups.sock
  end=$((SECONDS + 30))
  until lpstat -r >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
