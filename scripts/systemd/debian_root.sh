#!/usr/bin/env bash
# Prints the folder of a Debian 12 root that boots under systemd-nspawn, built
# once per machine with debootstrap and kept in the shared cache folder (the
# one of the Windows cross-builds: CVB_CACHE_DIR or /var/cache/cvbackup_upt).
# The folder's name carries a key of what it holds (suite, packages, archive),
# so a changed package list builds a new root; a lock keeps two runs from
# building it at once, and a root is used only once its build finished.
# Needs root, debootstrap and the network once.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
CVB_SCRIPT=debian_root
source "$here/../windows/lib.sh"

suite=bookworm
# systemd to boot, the two client libraries the service loads, ps and ip for
# the checks, libfaketime for the scenarios that need the clock near midnight.
packages=systemd,systemd-sysv,libfbclient2,libmariadb3,procps,iproute2,libfaketime

build_root() {
  local dir="$1" mirror="$2"
  [[ -f "$dir/.complete" ]] && return 0
  rm -rf "$dir.partial"
  say "building the Debian 12 root $dir from $mirror (once per machine, about a minute)"
  debootstrap --variant=minbase --include="$packages" "$suite" "$dir.partial" "$mirror" \
    >"$dir.log" 2>&1 || { tail -n 20 "$dir.log" >&2; die "debootstrap failed (log: $dir.log)"; }
  # The container boots without a console login or a network of its own.
  echo cvbtest >"$dir.partial/etc/hostname"
  rm -f "$dir.partial/etc/machine-id"
  : >"$dir.partial/etc/machine-id"
  rm -rf "$dir"
  mv "$dir.partial" "$dir"
  touch "$dir/.complete"
}

main() {
  [[ $EUID -eq 0 ]] || die "building the Debian root needs root"
  command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)"
  local mirror key cache dir
  mirror="$(debian_archive "$suite")"
  key="$(printf '%s\n' "$suite" "$packages" "$mirror" "$(sed -n '/^build_root/,/^}/p' "$0")" |
    sha256sum | cut -c1-10)"
  cache="$(cache_dir)"
  dir="$cache/debian12-root-$key"
  with_lock "$cache/debian12-root.lock" build_root "$dir" "$mirror"
  echo "$dir"
}
main "$@"
