#!/usr/bin/env bash
# A private 64-bit Wine prefix for the Windows tests, without a display.
#
#   wine_prefix.sh start   makes a new prefix (first boot finished), builds the
#                          test locales, starts a persistent wineserver for it,
#                          and prints `export NAME=value` lines (and nothing
#                          else) on stdout, for eval before ctest
#   wine_prefix.sh stop    ends that prefix's wineserver (and every Wine process
#                          of the prefix) and removes the prefix
#
# The prefix is $CVB_WINEPREFIX, by default $CVB_TEST_RUN_DIR/wine (and
# build/test-run/wine without CVB_TEST_RUN_DIR); start empties it first.  The
# locales (CVB_WINE_LOCALES, default "pt_BR.UTF-8") are built once per machine
# into the cache folder and reached through LOCPATH; Wine takes a process's
# code page and regional formats from its Linux locale (LANG).  Services run
# in the locale CVB_WINE_SERVICE_LANG (default pt_BR.UTF-8) whatever the LANG
# of the process that starts them, and the text of the error events they
# report is appended to $WINEPREFIX/system.log (CVB_WINE_SYSTEM_LOG).
#
# Facts this relies on: the first boot (wineboot -i, about 10-15 s) must have
# finished all its work (wineserver -w) before a service can be installed or
# started; a persistent wineserver (-p) makes each later Wine process start in
# a fraction of a second instead of seconds.  The host's Wine is wine64 only
# (this machine may refuse 32-bit programs); the 32-bit Wine is that of the
# root of root32.sh.
set -euo pipefail
CVB_SCRIPT=wine_prefix
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
# Inside `root32.sh with` (CVB_ROOT32 set): the Wine of that root, whose
# wine64 starts 32-bit programs with its wine32 (a WoW64 prefix).
if [[ -n "${CVB_ROOT32:-}" ]]; then
  wine="$win_root/scripts/windows/root32/wine64"
  wineserver="$win_root/scripts/windows/root32/wineserver"
fi
prefix="${CVB_WINEPREFIX:-${CVB_TEST_RUN_DIR:-$win_root/build/test-run}/wine}"
locales="${CVB_WINE_LOCALES:-pt_BR.UTF-8}"

# Builds the locales into the folder $1 (under the caller's lock).
make_locales() {
  local dir="$1" loc lang charset
  [[ -f "$dir/.complete" ]] && return 0
  rm -rf "$dir"
  mkdir -p "$dir"
  for loc in $locales; do
    lang="${loc%%.*}"
    charset="${loc#*.}"
    [[ -f "/usr/share/i18n/locales/$lang" ]] ||
      die "no locale source for $lang in /usr/share/i18n/locales; run scripts/setup.sh (package locales)"
    localedef -i "$lang" -f "$charset" "$dir/$loc" >&2 || die "localedef of $loc failed"
  done
  touch "$dir/.complete"
}

# Builds the locales once per machine into a folder of the cache and prints it.
locale_dir() {
  local glibc dir
  glibc="$(dpkg-query -W -f='${Version}' libc-bin 2>/dev/null || ldd --version | head -n 1)"
  dir="$(cache_dir)/locales-$(echo "$glibc $locales" | sha256sum | cut -c1-10)"
  with_lock "$dir.lock" make_locales "$dir"
  echo "$dir"
}

# The environment every Wine process of the prefix runs with.
wine_env() {
  export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG="${WINEDEBUG:--all}"
  # No Mono/Gecko installers on the first boot: the tests need neither.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
}

# With CVB_WINE_SERVICE_FAKETIME=1 (and libfaketime installed) the prefix's
# system processes, and so every service (a service inherits the Unix
# environment of the service manager, never that of whoever starts it), run
# with libfaketime preloaded, reading the time they are to see from
# $WINEPREFIX/faketime.txt (exported as CVB_WINE_FAKETIME_FILE): "+0", the
# real time, until a test writes another, e.g. "@2024-03-14 23:59:50" for the
# service it starts next.  The file is read again at most every second; the
# monotonic clock stays real.
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
faketime_env=()
service_faketime() {
  [[ "${CVB_WINE_SERVICE_FAKETIME:-0}" == 1 ]] || return 0
  if [[ ! -f "$faketime_lib" ]]; then
    say "libfaketime is not installed: services run on the real time"
    return 0
  fi
  echo "+0" >"$prefix/faketime.txt"
  faketime_env=(LD_PRELOAD="$faketime_lib" FAKETIME_TIMESTAMP_FILE="$prefix/faketime.txt"
    FAKETIME_DONT_FAKE_MONOTONIC=1 FAKETIME_CACHE_DURATION=1)
}

cmd_start() {
  need "$wine" "$wineserver" localedef flock
  local locpath
  locpath="$(locale_dir)"
  if [[ -e "$prefix" ]]; then
    # A prefix left by an earlier run: end its server before emptying it.
    if [[ -f "$prefix/.cvb-prefix" ]]; then
      WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
      WINEPREFIX="$prefix" "$wineserver" -w 2>/dev/null || true
    elif [[ -n "$(ls -A "$prefix" 2>/dev/null)" ]]; then
      die "$prefix exists and is not a prefix this script made; remove it or set CVB_WINEPREFIX"
    fi
    rm -rf "$prefix"
  fi
  mkdir -p "$prefix"
  prefix="$(cd "$prefix" && pwd)"
  touch "$prefix/.cvb-prefix"
  wine_env
  local start=$SECONDS
  say "first boot of $prefix"
  # The first boot reports a 32-bit helper it cannot start (no wine32 here);
  # that is expected, so its output is kept in a log and shown only on failure.
  if ! LANG=C.UTF-8 timeout 600 "$wine" wineboot -i >"$prefix/.wineboot.log" 2>&1 </dev/null; then
    cat "$prefix/.wineboot.log" >&2
    die "wineboot -i failed or did not end within 600 s for $prefix"
  fi
  timeout 300 "$wineserver" -w ||
    die "the processes of the first boot of $prefix did not end within 300 s"
  [[ -f "$prefix/system.reg" ]] || die "the first boot made no registry in $prefix"
  service_faketime
  # Persistent server: it stays after the last Wine process until stop.
  "$wineserver" -p </dev/null >/dev/null 2>&1
  # The first Wine process starts the prefix's system processes (services.exe,
  # winedevice.exe, ...), and they keep its stderr open for as long as they
  # live.  Start them here, holding a log file: a test's output pipe would
  # otherwise stay open after the test ended, and ctest would wait on it.
  # They run with err+eventlog, so the text of every error event a service
  # reports (the event log is a stub in Wine) lands in that log.
  local system_log="$prefix/system.log"
  : >"$system_log"
  # Services take their locale from these processes, not from whoever starts
  # the service: CVB_WINE_SERVICE_LANG (default pt_BR.UTF-8) sets it.
  LOCPATH="$locpath" LANG="${CVB_WINE_SERVICE_LANG:-pt_BR.UTF-8}" LC_ALL="" \
    WINEDEBUG="-all,err+eventlog" env "${faketime_env[@]}" timeout 300 "$wine" cmd /c exit 0 </dev/null >/dev/null 2>>"$system_log" ||
    die "the first Wine process of $prefix failed or did not end within 300 s (log: $system_log)"
  say "prefix ready in $((SECONDS - start)) s; locales in $locpath"
  local name
  LOCPATH="$locpath"
  CVB_WINE="$wine"
  CVB_WINESERVER="$wineserver"
  CVB_WINE_SYSTEM_LOG="$system_log"
  for name in WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES LOCPATH CVB_WINE CVB_WINESERVER \
    CVB_WINE_SYSTEM_LOG; do
    printf 'export %s=%q\n' "$name" "${!name}"
  done
  if [[ -f "$prefix/faketime.txt" ]]; then
    printf 'export CVB_WINE_FAKETIME_FILE=%q\n' "$prefix/faketime.txt"
  fi
  echo "unset DISPLAY WAYLAND_DISPLAY"
}

cmd_stop() {
  if [[ ! -f "$prefix/.cvb-prefix" ]]; then
    say "no prefix of this script in $prefix"
    return 0
  fi
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  local rc=0
  WINEPREFIX="$prefix" timeout 120 "$wineserver" -w 2>/dev/null || rc=$?
  if ((rc == 124)); then
    say "the wine server of $prefix had not ended 120 s after it was told to; removing the prefix all the same"
  fi
  rm -rf "$prefix"
  say "prefix $prefix stopped and removed"
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  *) die "usage: $0 start|stop" ;;
esac
