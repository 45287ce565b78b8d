#!/usr/bin/env bash
# Tests of the Debian package that scripts/release.sh made, in a throwaway
# Debian 12 root: a tmpfs overlay over the cached root of the systemd
# scenarios (scripts/systemd/debian_root.sh), entered with chroot in private
# mount and network namespaces (only a loopback: no database answers).
#
#   debian_test.sh [build-root]       (default <checkout>/build)
#
# - lintian: no error or warning (the package's overrides say why each
#   remaining tag is accepted)
# - installed with dpkg: the settings file 0600 in a 0700 folder, the unit
#   exactly what the packaged executable's /install writes, not enabled while
#   the settings file sets nothing; /check runs, reads the packaged settings
#   and loads both client libraries of the package's Depends
# - settings written and installed again: enabled for multi-user.target
# - removed: disabled, the executable gone, the settings and the activity log
#   kept; purged: the root holds exactly the files it held before
# - under systemd (the root booted with systemd-nspawn, as the systemd
#   scenarios do; a machine that cannot is told, and with CI=true that is a
#   failure): not enabled nor started without settings; with a setting and
#   installed again, enabled and running; removed: stopped and disabled;
#   purged: the settings, the program's folder and the unit gone
#
# Needs root.  Exit status 0 when every check passed, 1 otherwise (each failed
# check is named).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="$(cd "${1:-$repo/build}" && pwd)"
[[ $EUID -eq 0 ]] || { echo "debian_test: needs root" >&2; exit 1; }

test_name=debian_test deb_pattern='cvbackup-upt_*.deb' work_name=release-debian
# shellcheck source=debian_lib.sh
source "$repo/tests/release/debian_lib.sh"

# The rest runs in private mount and network namespaces, as one script, so
# that the mounts vanish with it whatever happens.
cp "$deb" "$work/package.deb"
export base work repo
unshare -m -n --propagation private bash -s <<'INNER' || failures=$((failures + $?))
set -uo pipefail
# shellcheck source=overlay_root.sh
source "$repo/tests/release/overlay_root.sh"
step_start=$SECONDS
lap() { echo "   ($1: $((SECONDS - step_start)) s)"; step_start=$SECONDS; }
# Every path of the root with its type, mode and owner, but dpkg's own
# records and logs (which keep a history) and the mounted file systems.
files() {
  in_root find / -xdev \( -path /var/lib/dpkg -o -path /var/log -o -path /var/cache/debconf \
    -o -path /tmp \) -prune -o -printf '%p %y %m %u:%g\n' | LC_ALL=C sort
}
unit=/lib/systemd/system/CorvaneSistemasBackup_upt.service
wants=/etc/systemd/system/multi-user.target.wants/CorvaneSistemasBackup_upt.service
conf=/etc/cvbackup_upt/CvBackup_upt.conf
exe=/opt/CvBackup_upt/CvBackup_upt
log=/opt/CvBackup_upt/LOG_CvBackup_upt.txt

# The client configuration file that /check reads (the site's, not the
# package's: it stays).
install -d -m 0755 "$m/opt/Corvane/ServidorApl"
printf 'ENT_CODIGO=7\nIP_HTTP=SRVTESTE\n36=127.0.0.1/3050:/srv/backup.fdb\nREPOSITORIO=/srv/repo\n' \
  >"$m/opt/Corvane/ServidorApl/CVNCliente.ini"
# The root has no /etc/hosts: "localhost" would be asked of a name server
# that the namespace cannot reach.
[[ -e "$m/etc/hosts" ]] || printf '127.0.0.1 localhost\n::1 localhost\n' >"$m/etc/hosts"
files >"$work/files-before.txt"
cp "$work/package.deb" "$m/tmp/package.deb"

echo "== install (settings not written yet)"
in_root dpkg -i /tmp/package.deb >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log"; fail "dpkg -i failed"; }
[[ "$(stat -c '%a %U' "$m$conf")" == "600 root" ]] || fail "$conf is $(stat -c '%a %U' "$m$conf"), not 600 root"
[[ "$(stat -c '%a %U' "$m/etc/cvbackup_upt")" == "700 root" ]] || fail "/etc/cvbackup_upt is not 700 root"
grep -qx "$conf" "$m/var/lib/dpkg/info/cvbackup-upt.conffiles" || fail "$conf is not a conffile"
[[ -L "$m$wants" ]] && fail "enabled although the settings file sets nothing"
# The unit that /install writes for the installed executable, beside the packaged one.
mkdir -p "$m/tmp/units"
in_root env CVBACKUP_UPT_UNIT_DIR=/tmp/units "$exe" /install >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "$exe /install failed"; }
cmp -s "$m/tmp/units/CorvaneSistemasBackup_upt.service" "$m$unit" ||
  fail "the packaged unit differs from the one /install writes: $(diff "$m/tmp/units/CorvaneSistemasBackup_upt.service" "$m$unit")"
rm -rf "$m/tmp/units"
check() {
  local rc=0
  in_root "$exe" /check >"$work/check-$1.txt" 2>&1 || rc=$?
  sed 's/^/    check: /' "$work/check-$1.txt"
  ((rc == 0 || rc == 1)) || fail "/check ($1) ended with status $rc"
  grep -qx "Settings: $conf" "$work/check-$1.txt" || fail "/check ($1) did not read $conf"
  grep -q '^Entidade_ID: 7$' "$work/check-$1.txt" || fail "/check ($1) did not read CVNCliente.ini"
  grep -q 'Cannot load' "$work/check-$1.txt" && fail "/check ($1) could not load a client library"
  return 0
}
lap install
check defaults
lap check

echo "== settings written, installed again"
echo "Servidor_BD_MySql=127.0.0.1" >>"$m$conf"
in_root dpkg -i /tmp/package.deb >"$work/dpkg-reinstall.log" 2>&1 ||
  { cat "$work/dpkg-reinstall.log"; fail "dpkg -i (again) failed"; }
[[ "$(readlink "$m$wants")" == "$unit" ]] || fail "not enabled for multi-user.target once configured"
grep -qx 'Servidor_BD_MySql=127.0.0.1' "$m$conf" || fail "the administrator's settings were not kept"
lap reinstall
check configured
lap check
grep -q '^Central database: error: ' "$work/check-configured.txt" ||
  fail "/check did not ask the central database (through libmariadb.so.3)"
# What the service writes beside itself.
echo "Iniciar-17/12/2026 - 10:00:00 <Serviço iniciado>" >"$m$log"

echo "== remove"
in_root dpkg -r cvbackup-upt >"$work/dpkg-remove.log" 2>&1 ||
  { cat "$work/dpkg-remove.log"; fail "dpkg -r failed"; }
[[ -e "$m$wants" || -L "$m$wants" ]] && fail "still enabled after the removal"
[[ -e "$m$exe" ]] && fail "$exe is still there after the removal"
[[ -f "$m$conf" ]] || fail "the settings are gone after a removal (only a purge removes them)"
[[ -f "$m$log" ]] || fail "the activity log is gone after a removal"

echo "== purge"
in_root dpkg -P cvbackup-upt >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log"; fail "dpkg -P failed"; }
end_as_before
exit "$failures"
INNER

# Under a running systemd: the same root booted with systemd-nspawn (as the
# systemd scenarios boot it), the package installed with dpkg.
if can_boot_container; then
  echo "== under systemd"
  trap poweroff_container EXIT
  if boot_container "$base" "cvbdeb$$" "$work/console.txt"; then
    unit=CorvaneSistemasBackup_upt.service
    state() { in_container systemctl is-enabled "$unit" 2>/dev/null || true; }
    active() { in_container systemctl is-active "$unit" 2>/dev/null || true; }
    wait_active() {
      local want="$1" until=$((SECONDS + 60))
      while [[ "$(active)" != "$want" ]] && ((SECONDS < until)); do sleep 0.2; done
      [[ "$(active)" == "$want" ]]
    }
    cp "$deb" "$(container_path /root/package.deb)"
    in_container sh -c 'mkdir -p /opt/Corvane/ServidorApl /srv/repo/S36 /srv/repo/SCRIPTS/S36 &&
      printf "ENT_CODIGO=7\nIP_HTTP=SRVTESTE\n36=127.0.0.1/3050:/srv/backup.fdb\nREPOSITORIO=/srv/repo\n" \
        >/opt/Corvane/ServidorApl/CVNCliente.ini'
    in_container dpkg -i /root/package.deb >"$work/systemd-install.log" 2>&1 ||
      { cat "$work/systemd-install.log"; fail "systemd: dpkg -i failed"; }
    [[ "$(state)" == disabled && "$(active)" == inactive ]] ||
      fail "systemd: installed without settings, the unit is $(state) and $(active)"
    in_container sh -c 'echo Usuario_BD_Backup=SYSDBA >>/etc/cvbackup_upt/CvBackup_upt.conf'
    in_container dpkg -i /root/package.deb >"$work/systemd-reinstall.log" 2>&1 ||
      { cat "$work/systemd-reinstall.log"; fail "systemd: dpkg -i (again) failed"; }
    wait_active active ||
      fail "systemd: with settings, the unit is $(state) and $(active): $(in_container journalctl -u "$unit" --no-pager | tail -n 5)"
    [[ "$(state)" == enabled ]] || fail "systemd: with settings, the unit is $(state)"
    echo "  installed with settings: $(state), $(active)"
    in_container dpkg -r cvbackup-upt >"$work/systemd-remove.log" 2>&1 ||
      { cat "$work/systemd-remove.log"; fail "systemd: dpkg -r failed"; }
    wait_active inactive || fail "systemd: still $(active) after the removal"
    in_container test -L /etc/systemd/system/multi-user.target.wants/$unit &&
      fail "systemd: still enabled after the removal"
    echo "  removed: $(active)"
    in_container dpkg -P cvbackup-upt >"$work/systemd-purge.log" 2>&1 ||
      { cat "$work/systemd-purge.log"; fail "systemd: dpkg -P failed"; }
    in_container test -e /etc/cvbackup_upt && fail "systemd: /etc/cvbackup_upt is left after the purge"
    in_container test -e /opt/CvBackup_upt && fail "systemd: /opt/CvBackup_upt is left after the purge"
    [[ "$(in_container systemctl show -P LoadState "$unit")" == not-found ]] ||
      fail "systemd: the unit is still known after the purge"
  else
    fail "systemd: the container did not boot (log: $work/console.txt)"
  fi
  poweroff_container
  trap - EXIT
fi

if ((failures)); then
  echo "debian_test: $failures check(s) failed (logs in $work)" >&2
  exit 1
fi
echo "debian_test: passed"
