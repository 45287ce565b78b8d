#!/usr/bin/env bash
# The 32-bit Windows root: a Debian 12 root with Wine for both architectures
# (wine64 and wine32:i386) and QEMU's i386 user-mode emulator, in which the
# shipped 32-bit build and its 32-bit test programs run.  The host kernel may
# refuse 32-bit ELF programs (no IA-32 emulation): the 32-bit Wine processes
# run under qemu-i386, registered with binfmt_misc while a run uses the root,
# and every 64-bit process (wineserver, services.exe, ...) runs natively.
#
#   root32.sh build       builds the root once per machine (in the cache folder,
#                         as scripts/systemd/debian_root.sh does) and prints it
#   root32.sh with DIR COMMAND...
#                         runs COMMAND with the root DIR ready, in a mount
#                         namespace of its own: /proc and /dev mounted in it,
#                         the folders of $CVB_ROOT32_BINDS (colon-separated)
#                         bound at the same paths inside it, qemu-i386
#                         registered for i386 ELF programs (binfmt_misc, the F
#                         flag: the emulator is opened at registration, so it
#                         serves inside the root), and CVB_ROOT32=DIR exported
#                         for scripts/windows/root32/* (wine, wine64,
#                         wineserver run inside the root).  On its end the
#                         mounts are undone, and the binfmt entry is removed by
#                         the last run that used it (binfmt_misc is mounted
#                         only when it was not, and then unmounted again).
#
# Needs root and the network once (the Debian archive of this machine's own
# apt sources, with its bookworm-backports suite: QEMU 8.1 or later is
# needed, since bookworm's 7.2 lacks MAP_FIXED_NOREPLACE and then the 32-bit
# Wine makes tens of thousands of mmap calls per process and its threads
# crash).  The root is about 2 GB; the folder's name carries a key of what it
# holds, so a changed package list builds a new root beside the old one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
CVB_SCRIPT=root32
# shellcheck source=lib.sh
source "$here/lib.sh"

suite=bookworm
# Wine for both architectures, libfaketime for the services' clock (the
# nightly restart at midnight), the emulator from the backports.
packages="wine wine64 wine32:i386 libfaketime"
backports_packages="qemu-user"

# Runs "$@" inside the root $1 with /proc mounted (undone on any exit).
in_root() {
  local dir="$1"
  shift
  (
    mount -t proc proc "$dir/proc"
    trap 'umount "$dir/proc"' EXIT
    chroot "$dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
  )
}

build_root() {
  local dir="$1" mirror="$2" log="$1.log" start=$SECONDS
  [[ -f "$dir/.complete" ]] && return 0
  rm -rf "$dir.partial"
  say "building the 32-bit Windows root $dir from $mirror (once per machine, a few minutes)"
  : >"$log"
  debootstrap --variant=minbase "$suite" "$dir.partial" "$mirror" >>"$log" 2>&1 ||
    { tail -n 20 "$log" >&2; die "debootstrap failed (log: $log)"; }
  printf 'deb %s %s main\n' "$mirror" "$suite" "$mirror" "$suite-updates" "$mirror" "$suite-backports" \
    >"$dir.partial/etc/apt/sources.list"
  # shellcheck disable=SC2086 # package lists: split on purpose
  in_root "$dir.partial" sh -c "dpkg --add-architecture i386 && apt-get update -q &&
    apt-get install -y -q --no-install-recommends $packages &&
    apt-get install -y -q --no-install-recommends -t $suite-backports $backports_packages &&
    apt-get clean" >>"$log" 2>&1 || { tail -n 20 "$log" >&2; die "installing Wine and QEMU in the root failed (log: $log)"; }
  [[ -x "$dir.partial/usr/bin/qemu-i386" && -x "$dir.partial/usr/lib/wine/wine" ]] ||
    die "the root lacks qemu-i386 or the 32-bit Wine (log: $log)"
  rm -rf "$dir.partial/var/lib/apt/lists"/*_dists_* "$dir.partial/tmp"/*
  rm -rf "$dir"
  mv "$dir.partial" "$dir"
  touch "$dir/.complete"
  say "root built in $((SECONDS - start)) s: $(du -sh "$dir" | cut -f1)"
}

cmd_build() {
  [[ $EUID -eq 0 ]] || die "building the 32-bit Windows root needs root"
  command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)"
  local mirror key cache dir
  mirror="$(debian_archive "$suite")"
  key="$(printf '%s\n' "$suite" "$packages" "$backports_packages" "$mirror" \
    "$(sed -n '/^in_root/,/^}/p;/^build_root/,/^}/p' "$0")" | sha256sum | cut -c1-10)"
  cache="$(cache_dir)"
  dir="$cache/win32-root-$key"
  with_lock "$cache/win32-root.lock" build_root "$dir" "$mirror"
  echo "$dir"
}

# binfmt_misc: the entry's name, the magic and mask of an i386 ELF program
# (executable or position-independent), as QEMU's own binfmt configuration has
# them.
binfmt=/proc/sys/fs/binfmt_misc
entry=cvb-qemu-i386
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

add_entry() {
  local dir="$1"
  [[ -e "$binfmt/$entry" ]] && return 0
  echo ":$entry:M::$magic:$mask:$dir/usr/bin/qemu-i386:F" >"$binfmt/register" ||
    die "registering qemu-i386 with binfmt_misc failed"
}

# Run in a mount namespace of its own (see cmd_with): what is mounted here
# vanishes with the namespace even if this script is killed; the trap undoes it
# in order on every other end.
mounted=()
mounted_binfmt=0
users_fd=""
session_end() {
  local rc=$? i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
  # The entry goes with the last run that used it: each run holds a shared
  # lock while it runs; one that gets the exclusive lock is alone.
  if [[ -n "$users_fd" ]] && flock -n -x "$users_fd"; then
    if [[ -e "$binfmt/$entry" ]]; then echo -1 >"$binfmt/$entry" || true; fi
    if ((mounted_binfmt)); then umount "$binfmt" 2>/dev/null || true; fi
  fi
  exit "$rc"
}

cmd_with() {
  local dir="$1" path
  shift
  [[ $EUID -eq 0 ]] || die "the 32-bit Windows root needs root (mounts, binfmt_misc)"
  [[ -f "$dir/.complete" ]] || die "$dir is not a finished root (root32.sh build)"
  if [[ -z "${CVB_ROOT32_NS:-}" ]]; then
    command -v unshare >/dev/null || die "unshare (util-linux) is needed"
    CVB_ROOT32_NS=1 exec unshare --mount --propagation private "$0" with "$dir" "$@"
  fi
  unset CVB_ROOT32_NS
  trap session_end EXIT
  mount -t proc proc "$dir/proc" && mounted+=("$dir/proc")
  mount --rbind /dev "$dir/dev" && mounted+=("$dir/dev")
  local IFS=:
  for path in ${CVB_ROOT32_BINDS:-}; do
    [[ -n "$path" && -d "$path" ]] || continue
    mkdir -p "$dir$path"
    mount --bind "$path" "$dir$path" && mounted+=("$dir$path")
  done
  unset IFS
  if [[ ! -e "$binfmt/register" ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" ||
      die "cannot mount binfmt_misc: this machine cannot run 32-bit programs under QEMU"
    mounted_binfmt=1
  fi
  exec {users_fd}>>"$(cache_dir)/win32-root-binfmt.lock"
  flock -s "$users_fd"
  with_lock "$(cache_dir)/win32-root-binfmt-add.lock" add_entry "$dir"
  export CVB_ROOT32="$dir"
  "$@"
}

case "${1:-}" in
  build) cmd_build ;;
  with) shift; cmd_with "$@" ;;
  *) die "usage: $0 build | with DIR COMMAND..." ;;
esac
