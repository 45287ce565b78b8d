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

# Authenticode (SHA-256, osslsigncode) with the owners' certificate:
# CVB_SIGN_CERT (PEM, with its chain), CVB_SIGN_KEY (PEM),
# CVB_SIGN_KEY_PASSWORD_FILE (its passphrase, when it has one),
# CVB_SIGN_TIMESTAMP (an RFC 3161 server; without it the signature carries
# the time of the commit, SOURCE_DATE_EPOCH, so one commit signs to the same
# bytes).  sign_copy IN OUT writes the signed OUT.
sign_copy() {
  local args=(-certs "$CVB_SIGN_CERT" -key "$CVB_SIGN_KEY" -h sha256 -n "CvBackup_upt"
    -i "https://www.corvane.com.br/")
  [[ -n "${CVB_SIGN_KEY_PASSWORD_FILE:-}" ]] && args+=(-readpass "$CVB_SIGN_KEY_PASSWORD_FILE")
  if [[ -n "${CVB_SIGN_TIMESTAMP:-}" ]]; then
    args+=(-ts "$CVB_SIGN_TIMESTAMP")
  else
    args+=(-time "${SOURCE_DATE_EPOCH:-$(git -C "$win_root" log -1 --format=%ct 2>/dev/null || echo 0)}")
  fi
  rm -f "$2"
  local log
  log="$(osslsigncode sign "${args[@]}" -in "$1" -out "$2" 2>&1)" ||
    die "signing $1 failed: $log"
}

# Signs each file "$@" of a build folder in place, once: the tests run the
# signed bytes and scripts/release.sh packs them as they are.  FILE.signer
# notes the certificate and the signed file's hash; a file built anew (its
# hash changed) is signed again, one signed with another certificate has
# that signature taken off first.
sign_in_place() {
  local file cert note hash
  cert="$(sha256sum <"$CVB_SIGN_CERT" | cut -c1-64)"
  for file in "$@"; do
    note="$(cat "$file.signer" 2>/dev/null || true)"
    hash="$(sha256sum <"$file" | cut -c1-64)"
    [[ "$note" == "$cert $hash" ]] && continue
    if [[ -n "$note" && "${note#* }" == "$hash" ]]; then
      osslsigncode remove-signature -in "$file" -out "$file.unsigned" >/dev/null 2>&1 ||
        die "taking the old signature off $file failed"
      mv "$file.unsigned" "$file"
    fi
    sign_copy "$file" "$file.signed"
    mv "$file.signed" "$file"
    echo "$cert $(sha256sum <"$file" | cut -c1-64)" >"$file.signer"
  done
}
