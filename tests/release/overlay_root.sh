# The start both Debian package tests share inside their private mount and
# network namespaces (sourced there, with base and work exported): the
# failure count, the loopback, the throwaway root $m (a tmpfs overlay over
# the cached root $base, with /proc) and in_root to run a command in it.
failures=0
fail() {
  echo "  FAILED: $*" >&2
  failures=$((failures + 1))
}
ip link set lo up || fail "no loopback in the namespace"
m="$work/root"
mkdir -p "$work/overlay" "$m"
mount -t tmpfs tmpfs "$work/overlay"
mkdir -p "$work/overlay/upper" "$work/overlay/work"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$m"
mount -t proc proc "$m/proc"
in_root() {
  chroot "$m" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# After the purge: the root must hold what it held before the installation
# (the test's `files` listing, kept in $work/files-before.txt); then the
# mounts go.
end_as_before() {
  rm -f "$m/tmp/package.deb"
  files >"$work/files-after.txt"
  if ! diff -u "$work/files-before.txt" "$work/files-after.txt" >"$work/files.diff"; then
    cat "$work/files.diff"
    fail "the purge left the root different from before the installation"
  fi
  umount "$m/proc" "$m" "$work/overlay"
}
