#!/usr/bin/env bash
# Runs a command from the README as a new user would: as root, in a minimal Debian 12 root
# that has nothing but what debootstrap puts there, on a clone of the commit checked out here.
#
#   scripts/fresh-check.sh 'scripts/test.sh'
#   scripts/fresh-check.sh 'QVX_TEST_STAGES="faults browser" scripts/test.sh'
#   scripts/fresh-check.sh 'CI=true bash .ci/run </dev/null'
#
# The arguments are joined into one shell command, run by bash in the clone's top directory
# with an empty environment but for HOME, PATH and TERM. Uncommitted changes are not part
# of the clone. The exit status is the command's.
#
# Apt in the root uses the Debian mirrors the host's own apt sources name (main only; other
# repositories of the host are left out). Besides the clone, the root gets from the host only
# what a real machine would have and a bare root lacks: the extra CA certificates of
# /usr/local/share/ca-certificates and /etc/hosts. It runs in private mount and PID
# namespaces, so its mounts and any process it leaves behind go when the command ends,
# whatever way it ends.
#
# Kept between runs, under QVX_FRESH_CACHE (default /var/cache/qvx-fresh-check):
#   base/      the debootstrap root, built once (again when the mirror changes); never written to
#   debs/      debootstrap's downloads
#   archives/  apt's downloads inside the root, so a rerun does not fetch every package again
#   run/       the last run's changes over base/ (the clone, builds, logs), removed by the next run
# Delete the folder to start from nothing. One run at a time.

# One compound command, read whole before it runs: editing this file cannot disturb a long run.
{
set -euo pipefail

suite=bookworm
cache=${QVX_FRESH_CACHE:-/var/cache/qvx-fresh-check}
root_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

die() { printf 'fresh-check: %s\n' "$*" >&2; exit 2; }
say() { printf '== fresh-check: %s\n' "$*" >&2; }

# Second half: inside the new namespaces, as their first process.
if [[ ${1:-} == --inside ]]; then
  shift
  run=$1 top=$2 commit=$3 command=$4
  exec 9>&-  # the lock stays with the first half; nothing in the root needs it
  root=$run/root
  mounted=()
  finish() {
    local rc=$?
    set +e
    local i
    # Whatever the command left running (a spooler, a test's helper) goes first, so that the
    # mounts are free. As the namespace's first process, -1 reaches only the namespace.
    if [[ $$ -eq 1 ]]; then
      kill -KILL -1 2>/dev/null
      sleep 0.5
    fi
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
    done
    exit "$rc"
  }
  trap finish EXIT
  # The first process of a PID namespace gets no default signal handling: stop on purpose.
  trap 'exit 130' INT
  trap 'exit 143' TERM

  mnt() {  # mnt <target> <mount arguments...>
    mount "${@:2}" "$1"
    mounted+=("$1")
  }
  mkdir -p "$run/upper" "$run/work" "$root"
  if ! mnt "$root" -t overlay overlay \
      -o "lowerdir=$cache/base,upperdir=$run/upper,workdir=$run/work" 2>/dev/null; then
    say "no overlayfs here; copying the base root"
    cp -a "$cache/base/." "$run/upper/"
    mnt "$root" --bind "$run/upper"
  fi
  mnt "$root/proc" -t proc proc  # a fresh one: the root has PID namespace of its own
  mnt "$root/sys" --bind /sys
  mnt "$root/dev" --bind /dev
  mnt "$root/dev/pts" --bind /dev/pts
  mnt "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev shm
  mnt "$root/var/cache/apt/archives" --bind "$cache/archives"

  # A real machine has its own name service settings; the root only has debootstrap's copy.
  cp /etc/hosts /etc/resolv.conf "$root/etc/"
  if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi

  src=/root/qvx
  git init -q "$root$src"
  git -C "$root$src" fetch -q --no-tags "$top" "$commit"
  git -C "$root$src" checkout -q --detach FETCH_HEAD

  say "running in the root, in $src: $command"
  start=$SECONDS
  rc=0
  chroot "$root" /usr/bin/env -i HOME=/root PATH="$root_path" TERM="${TERM:-dumb}" \
    /bin/bash -c 'cd "$1" && eval "$2"' fresh-check "$src" "$command" || rc=$?
  say "command ended with status $rc after $((SECONDS - start)) s"
  exit "$rc"
fi

# First half: on the host.
[[ $# -gt 0 ]] || die "usage: $0 'command as written in the README'"
[[ $(id -u) -eq 0 ]] || die "needs root (debootstrap, chroot, mounts)"
command="$*"
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$top" rev-parse HEAD)
[[ -z $(git -C "$top" status --porcelain --untracked-files=no) ]] ||
  say "uncommitted changes in $top are not part of the check"

command -v debootstrap >/dev/null || {
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}

# The host's Debian mirrors for the release and its updates and security suites, as
# "uri suite" lines. Entries of other suites or without main are left out, and so are
# third-party repositories that use the same suite names: their downloaded release file names
# another origin, or, when apt has none, their path is not a Debian archive's.
host_mirrors() {
  local f
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f $f ]] || continue
      # deb [options] uri suite components...
      sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
        awk '$1 == "deb" { c = ""; for (i = 4; i <= NF; i++) c = c " " $i; print $2, $3, c }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f ]] || continue
      awk '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && enabled !~ /^no$/)
            for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++) print uris[u], suites[s], " " comps
          types = ""; enabled = ""; comps = ""; nu = 0; ns = 0
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        {
          key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ /, "")
          if (key == "types") types = $0
          else if (key == "enabled") enabled = tolower($0)
          else if (key == "uris") nu = split($0, uris, " ")
          else if (key == "suites") ns = split($0, suites, " ")
          else if (key == "components") comps = $0
        }
        END { flush() }' "$f"
    done
  } | while read -r uri s comps; do
    [[ $s == "$suite" || $s == "$suite-updates" || $s == "$suite-security" ]] || continue
    [[ " $comps " == *" main "* ]] || continue
    uri=${uri%/}
    local release known=""
    release=/var/lib/apt/lists/$(sed -e 's|^[a-z+]*://||' -e 's|/|_|g' <<<"$uri")_dists_${s}_
    for rf in "${release}InRelease" "${release}Release"; do
      [[ -f $rf ]] || continue
      grep -q '^Origin: Debian$' "$rf" && known=yes || known=no
      break
    done
    # Without a downloaded release file, only a Debian archive path will do.
    [[ $known == yes || ( -z $known && $uri =~ /debian(-security)?(/|$) ) ]] || continue
    echo "$uri $s"
  done | sort -u
}

mirrors=$(host_mirrors)
mirror=$(awk -v s="$suite" '$2 == s { print $1; exit }' <<<"$mirrors")
[[ -n $mirror ]] || die "no Debian mirror for $suite (main) in the host's /etc/apt/sources.list(.d)"

mkdir -p "$cache"
exec 9>"$cache/lock"
flock -n 9 || die "another fresh check is running on $cache"

total_start=$SECONDS
stamp="$suite $mirror minbase"
if [[ ! -f $cache/base.ok || $(cat "$cache/base.ok") != "$stamp" ]]; then
  say "building a minimal Debian root from $mirror into $cache/base"
  start=$SECONDS
  rm -rf "$cache/base" "$cache/base.ok"
  mkdir -p "$cache/debs"
  debootstrap --variant=minbase --cache-dir="$cache/debs" "$suite" "$cache/base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 30 "$cache/debootstrap.log" >&2; die "debootstrap failed (log: $cache/debootstrap.log)"; }
  while read -r uri s; do
    echo "deb $uri $s main"
  done <<<"$mirrors" >"$cache/base/etc/apt/sources.list"
  rm -rf "$cache/base/var/cache/apt/archives"
  mkdir -p "$cache/base/var/cache/apt/archives"
  echo "$stamp" >"$cache/base.ok"
  say "base root ready in $((SECONDS - start)) s"
else
  say "base root from the cache ($cache/base)"
fi

if [[ -d $cache/run ]]; then
  say "removing the previous run's root"
  rm -rf "$cache/run"
fi
mkdir -p "$cache/run" "$cache/archives/partial"
say "commit $commit"

rc=0
unshare --mount --pid --fork --kill-child -- "$(realpath "$0")" --inside "$cache/run" "$top" "$commit" "$command" || rc=$?
say "total $((SECONDS - total_start)) s, status $rc (the root stays in $cache/run until the next run)"
exit "$rc"
}
