# shellcheck shell=bash
# Shared helpers of the Windows build scripts (sourced, not run).
#
# CVB_CACHE_DIR: where libraries built once per machine are kept (GoogleTest
# and libmariadb.dll for each Windows target), outside any checkout so that
# every clone and build folder shares them.  Default /var/cache/cvbackup_upt
# when writable, else ~/.cache/cvbackup_upt.

# A failing command names itself instead of ending the script silently.
set -E
trap 'say "error: \"$BASH_COMMAND\" failed (exit $?, ${BASH_SOURCE[0]##*/} line $LINENO)"' ERR

win_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

say() { echo "${CVB_SCRIPT:-windows}: $*" >&2; }
die() {
  say "error: $*"
  exit 1
}

cache_dir() {
  local dir="${CVB_CACHE_DIR:-}"
  if [[ -z "$dir" ]]; then
    dir=/var/cache/cvbackup_upt
    if ! mkdir -p "$dir" 2>/dev/null || [[ ! -w "$dir" ]]; then
      dir="${XDG_CACHE_HOME:-$HOME/.cache}/cvbackup_upt"
    fi
  fi
  mkdir -p "$dir" || die "cannot create the cache folder $dir (set CVB_CACHE_DIR)"
  echo "$dir"
}

# The mingw target triple of an architecture name (i686 or x86_64).
triple_of() {
  case "$1" in
    i686) echo i686-w64-mingw32 ;;
    x86_64) echo x86_64-w64-mingw32 ;;
    *) die "unknown Windows architecture '$1' (i686 or x86_64)" ;;
  esac
}

toolchain_of() { echo "$win_root/cmake/mingw-$1.cmake"; }

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || [[ -x "$tool" ]] ||
      die "$tool not found; run scripts/setup.sh"
  done
}

# A short key of what a cached build depends on besides its source version:
# the compiler version and the toolchain files.
toolchain_key() {
  local arch="$1" triple
  triple="$(triple_of "$arch")"
  {
    "$triple-g++-posix" --version | head -n 1
    cat "$win_root/cmake/mingw-common.cmake" "$(toolchain_of "$arch")"
  } | sha256sum | cut -c1-10
}

# Runs "$@" while holding an exclusive lock on the file $1 (so that two test
# runs on one machine do not build the same cache entry at once).  Waits for
# another run's build at most CVB_LOCK_WAIT seconds (default 3600).
with_lock() {
  local lock="$1" bound="${CVB_LOCK_WAIT:-3600}"
  shift
  mkdir -p "$(dirname "$lock")"
  (
    flock -w "$bound" 9 || die "waited $bound s for the lock $lock (another run building the same cache entry) in vain"
    "$@"
  ) 9>"$lock"
}

# The archive this machine's own apt sources name for the suite $1 (deb822 or
# one-line form), else Debian's: the roots of the tests are made from it.
debian_archive() {
  local suite="$1" uri
  uri="$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk -v s="$suite" '/^URIs:/{u=$2} /^Suites:/{for(i=2;i<=NF;i++) if($i==s) {print u; exit}}')"
  if [[ -z "$uri" ]]; then
    uri="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk -v s="$suite" '$1=="deb" && $0 !~ /\[/ && $3==s {print $2; exit}')"
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}
