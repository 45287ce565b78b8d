#!/usr/bin/env bash
# Tests of the fleet console's Debian package (cvbackup-console) that
# scripts/release.sh made, in the same throwaway Debian 12 root as
# debian_test.sh (a tmpfs overlay over the cached root of the systemd
# scenarios, scripts/systemd/debian_root.sh, entered with chroot in private
# mount and network namespaces).
#
#   debian_console_test.sh [build-root]       (default <checkout>/build)
#
# - lintian: no error or warning
# - installed with dpkg (beside the libraries the root lacks: the host's own
#   .deb files of the same versions, from apt's cache or "apt-get download"
#   once, kept in the shared cache folder): the system account
#   cvbackup-console, /etc/cvbackup-console root:cvbackup-console 0750, the
#   settings file 0640 and a conffile, the unit's sandbox (systemd-analyze
#   verify, and its lines), not enabled; "cvbackup_console user add" with the
#   password on the standard input writes the operators file 0640
#   root:cvbackup-console; the console run as its account reads the settings
#   and the operators and listens on 127.0.0.1 only; the account cannot write
#   its settings folder
# - removed: the executable and the unit gone, the settings kept; purged: the
#   settings folder and the stat overrides gone, the root holds exactly the
#   paths it held before (the system account stays, as Debian's packages
#   leave theirs)
# - under systemd (the root booted with systemd-nspawn, as debian_test.sh
#   does): enabled and started with systemctl, the console runs as its
#   account in its sandbox and answers on 127.0.0.1:8470; removed: stopped
#   and disabled
#
# Needs root.  Exit status 0 when every check passed, 1 otherwise (each failed
# check is named).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
build_root="$(cd "${1:-$repo/build}" && pwd)"
[[ $EUID -eq 0 ]] || { echo "debian_console_test: needs root" >&2; exit 1; }
CVB_SCRIPT=debian_console_test
source "$repo/scripts/windows/lib.sh"

test_name=debian_console_test deb_pattern='cvbackup-console_*.deb' work_name=release-debian-console
# shellcheck source=debian_lib.sh
source "$repo/tests/release/debian_lib.sh"
mkdir -p "$work/deps"

# The libraries of the package's Depends that the root lacks, as .deb files
# of the versions installed on this machine (Debian 12 too): from apt's
# cache, else downloaded once into the shared cache folder.
missing_deps() {
  local dep
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/^ *//' -e 's/[ (].*//' | while read -r dep; do
    [[ -n "$dep" ]] || continue
    grep -qx "Package: $dep" "$base/var/lib/dpkg/status" || echo "$dep"
  done
  # What those need in turn (cpp-httplib's brotli).
  echo libbrotli1
}
fetch_deps() {
  local dir="$1" p v file
  mkdir -p "$dir"
  for p in $(missing_deps | sort -u); do
    grep -qx "Package: $p" "$base/var/lib/dpkg/status" && continue
    v="$(dpkg-query -W -f='${Version}' "$p:amd64" 2>/dev/null)" ||
      die "$p is not installed on this machine (scripts/setup.sh)"
    file="${p}_${v/*:/}_amd64.deb"
    [[ -f "$dir/$file" ]] && continue
    if [[ -f "/var/cache/apt/archives/$file" ]]; then
      cp "/var/cache/apt/archives/$file" "$dir/$file.partial"
    else
      (cd "$dir" && apt-get download -q "$p=$v" >/dev/null 2>&1 && mv "$file" "$file.partial") ||
        die "cannot get $p $v (apt-get download)"
    fi
    mv "$dir/$file.partial" "$dir/$file"
  done
}
deps_cache="$(cache_dir)/debian12-console-deps"
with_lock "$deps_cache.lock" fetch_deps "$deps_cache"
for p in $(missing_deps | sort -u); do
  grep -qx "Package: $p" "$base/var/lib/dpkg/status" && continue
  cp "$deps_cache/${p}_"*_amd64.deb "$work/deps/"
done

cp "$deb" "$work/package.deb"
export base work repo
unshare -m -n --propagation private bash -s <<'INNER' || failures=$((failures + $?))
set -uo pipefail
# shellcheck source=overlay_root.sh
source "$repo/tests/release/overlay_root.sh"
# Every path of the root with its type, mode and owner, but dpkg's records,
# the logs, /run (adduser's lock, systemd-analyze's marks) and the backups of
# the account files that adduser writes.
files() {
  in_root find / -xdev \( -path /var/lib/dpkg -o -path /var/log -o -path /var/cache/debconf \
    -o -path /tmp -o -path /run \) -prune -o -printf '%p %y %m %u:%g\n' |
    grep -Ev '^/etc/(passwd|group|shadow|gshadow)- ' | LC_ALL=C sort
}
etc=/etc/cvbackup-console
conf=$etc/console.conf
ops=$etc/operators
exe=/usr/sbin/cvbackup_console
unit=/lib/systemd/system/cvbackup-console.service
wants=/etc/systemd/system/multi-user.target.wants/cvbackup-console.service
# Mode and owner as the root's own account files name them.
rights() { in_root stat -c '%a %U:%G' "$1" 2>/dev/null; }
[[ -e "$m/etc/hosts" ]] || printf '127.0.0.1 localhost\n::1 localhost\n' >"$m/etc/hosts"

mkdir -p "$m/tmp/deps"
cp "$work"/deps/*.deb "$m/tmp/deps/" 2>/dev/null || true
if compgen -G "$m/tmp/deps/*.deb" >/dev/null; then
  in_root sh -c 'dpkg -i /tmp/deps/*.deb' >"$work/dpkg-deps.log" 2>&1 ||
    { cat "$work/dpkg-deps.log"; fail "the libraries the package needs did not install"; }
fi
rm -rf "$m/tmp/deps"
files >"$work/files-before.txt"
cp "$work/package.deb" "$m/tmp/package.deb"

echo "== install"
in_root dpkg -i /tmp/package.deb >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log"; fail "dpkg -i failed"; }
account="$(in_root getent passwd cvbackup-console)"
IFS=: read -r _ _ uid gid _ home shell <<<"$account"
[[ -n "$account" ]] || fail "no account cvbackup-console"
((${uid:-0} > 0 && ${uid:-1000} < 1000)) || fail "cvbackup-console is not a system account: $account"
[[ "$shell" == */nologin || "$shell" == /bin/false ]] || fail "cvbackup-console has the shell $shell"
[[ "$home" == /nonexistent && ! -e "$m/nonexistent" ]] || fail "cvbackup-console's home is $home"
[[ "$(in_root getent group cvbackup-console | cut -d: -f3)" == "$gid" ]] ||
  fail "no group cvbackup-console of the account"
echo "  account: $account"
[[ "$(rights $etc)" == "750 root:cvbackup-console" ]] ||
  fail "$etc is $(rights $etc), not 750 root:cvbackup-console"
[[ "$(rights $conf)" == "640 root:cvbackup-console" ]] ||
  fail "$conf is $(rights $conf), not 640 root:cvbackup-console"
grep -qx "$conf" "$m/var/lib/dpkg/info/cvbackup-console.conffiles" || fail "$conf is not a conffile"
[[ -e "$m$wants" || -L "$m$wants" ]] && fail "enabled by the installation"
[[ -f "$m/usr/share/cvbackup-console/console.sql" ]] || fail "no console.sql"
in_root "$exe" --version >"$work/version.txt" 2>&1 || fail "$exe --version: $(cat "$work/version.txt")"

echo "== the unit's sandbox"
in_root systemd-analyze verify --man=no "$unit" >"$work/verify.txt" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$work/verify.txt")"
for line in User=cvbackup-console Group=cvbackup-console NoNewPrivileges=yes \
  CapabilityBoundingSet= AmbientCapabilities= ProtectSystem=strict ProtectHome=yes \
  PrivateTmp=yes PrivateDevices=yes ProtectKernelTunables=yes ProtectKernelModules=yes \
  ProtectKernelLogs=yes ProtectControlGroups=yes "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" \
  SystemCallFilter=@system-service MemoryDenyWriteExecute=yes RestrictNamespaces=yes; do
  grep -qx -- "$line" "$m$unit" || fail "the unit lacks the line $line"
done
grep -Eq '^(ReadWritePaths|StateDirectory|LogsDirectory|AmbientCapabilities=.)' "$m$unit" &&
  fail "the unit lets the console write or gives it a capability"
in_root systemd-analyze security --offline=true "$unit" >"$work/security.txt" 2>&1 || true
sed -n 's/^→ Overall exposure level.*/  &/p' "$work/security.txt"

echo "== an operator added, the console run as its account"
printf 'senha-do-pacote-1\n' | in_root "$exe" user add ana >"$work/user-add.txt" 2>&1 ||
  fail "user add: $(cat "$work/user-add.txt")"
[[ "$(rights $ops)" == "640 root:cvbackup-console" ]] ||
  fail "$ops is $(rights $ops), not 640 root:cvbackup-console"
grep -q '^ana:\$argon2id\$' "$m$ops" || fail "$ops holds no Argon2id hash for ana"
printf 'Servidor_BD_MySql=127.0.0.1\nUsuario_BD_MySql=cvbackup_console\nSenha_BD_MySql=x\n' >>"$m$conf"
as_console() {
  in_root setpriv --reuid=cvbackup-console --regid=cvbackup-console --init-groups "$@"
}
as_console sh -c "test -w $etc || test -w $conf || test -w $ops" &&
  fail "the account cvbackup-console can write its settings"
# chroot, env and setpriv each exec the next: $! is the console's pid.
chroot "$m" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  setpriv --reuid=cvbackup-console --regid=cvbackup-console --init-groups "$exe" \
  >"$work/serve.txt" 2>&1 &
serve=$!
until=$((SECONDS + 30))
while ! grep -q 'listening on' "$work/serve.txt" && kill -0 "$serve" 2>/dev/null &&
  ((SECONDS < until)); do sleep 0.1; done
grep -q 'listening on http://127.0.0.1:8470/' "$work/serve.txt" ||
  fail "the console run as cvbackup-console did not listen on 127.0.0.1:8470 within 30 s: $(cat "$work/serve.txt")"
grep -q 'nobody can log in' "$work/serve.txt" && fail "the console cannot use its operators: $(cat "$work/serve.txt")"
kill -TERM "$serve" 2>/dev/null
wait "$serve" || fail "the console ended with status $? at SIGTERM: $(cat "$work/serve.txt")"

echo "== remove"
in_root dpkg -r cvbackup-console >"$work/dpkg-remove.log" 2>&1 ||
  { cat "$work/dpkg-remove.log"; fail "dpkg -r failed"; }
[[ -e "$m$exe" || -e "$m$unit" ]] && fail "the executable or the unit is still there after the removal"
[[ -f "$m$conf" && -f "$m$ops" ]] || fail "the settings are gone after a removal (only a purge removes them)"

echo "== purge"
in_root dpkg -P cvbackup-console >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log"; fail "dpkg -P failed"; }
[[ -e "$m$etc" ]] && fail "$etc is left after the purge"
in_root dpkg-statoverride --list | grep -q cvbackup-console && fail "stat overrides left after the purge"
end_as_before
exit "$failures"
INNER

# Under a running systemd: the root booted with systemd-nspawn, the package
# installed, the console enabled and started as an administrator would.
if can_boot_container; then
  echo "== under systemd"
  trap poweroff_container EXIT
  if boot_container "$base" "cvbcon$$" "$work/console.txt"; then
    unit=cvbackup-console.service
    active() { in_container systemctl is-active "$unit" 2>/dev/null || true; }
    mkdir -p "$(container_path /root/deps)"
    cp "$deb" "$(container_path /root/deps)/"
    if compgen -G "$work/deps/*.deb" >/dev/null; then cp "$work"/deps/*.deb "$(container_path /root/deps)/"; fi
    in_container sh -c 'dpkg -i /root/deps/*.deb' >"$work/systemd-install.log" 2>&1 ||
      { cat "$work/systemd-install.log"; fail "systemd: dpkg -i failed"; }
    [[ "$(active)" == inactive ]] || fail "systemd: the console is $(active) without settings"
    in_container sh -c 'printf "Servidor_BD_MySql=127.0.0.1\nUsuario_BD_MySql=cvbackup_console\n" \
      >>/etc/cvbackup-console/console.conf && echo senha-do-pacote-1 | cvbackup_console user add ana' \
      >>"$work/systemd-install.log" 2>&1 || fail "systemd: the settings or the operator"
    in_container systemctl enable --now "$unit" >>"$work/systemd-install.log" 2>&1 ||
      fail "systemd: systemctl enable --now failed"
    # The console answers the login page on its loopback address.
    answer=""
    until=$((SECONDS + 60))
    while [[ "$answer" != "HTTP/1.1 200"* ]] && ((SECONDS < until)); do
      answer="$(in_container timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8470 &&
        printf "GET /entrar HTTP/1.0\r\n\r\n" >&3 && head -n 1 <&3' 2>/dev/null || true)"
      [[ "$answer" == "HTTP/1.1 200"* ]] || sleep 0.2
    done
    [[ "$answer" == "HTTP/1.1 200"* ]] ||
      fail "systemd: no answer on 127.0.0.1:8470 within 60 s ($(active)): $(in_container journalctl -u "$unit" --no-pager | tail -n 5)"
    # A login (an Argon2id check inside the sandbox's system call filter and
    # MemoryDenyWriteExecute): the form's token from its cookie, then the
    # session's cookie in the answer.
    login="$(in_container timeout 30 bash -c '
      exec 3<>/dev/tcp/127.0.0.1/8470 || exit 1
      printf "GET /entrar HTTP/1.0\r\n\r\n" >&3
      cookie="$(tr -d "\r" <&3 | sed -n "s/^Set-Cookie: \([^;]*\).*/\1/p" | head -n 1)"
      body="token=${cookie#*=}&operador=ana&senha=senha-do-pacote-1"
      exec 3<>/dev/tcp/127.0.0.1/8470 || exit 1
      printf "POST /entrar HTTP/1.0\r\nCookie: %s\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s" \
        "$cookie" "${#body}" "$body" >&3
      tr -d "\r" <&3 | grep -E "^(HTTP/|Set-Cookie: cvbc_sessao=)" | cut -c1-40' 2>&1 || true)"
    [[ "$login" == *"HTTP/1.1 303"*"Set-Cookie: cvbc_sessao="* ]] ||
      fail "systemd: the login in the sandbox failed: $login $(in_container journalctl -u "$unit" --no-pager | tail -n 5)"
    pid="$(in_container systemctl show -P MainPID "$unit")"
    user="$(in_container ps -o user= -p "$pid" 2>/dev/null || true)"
    [[ "$user" == cvbackup-console ]] || fail "systemd: the console runs as '$user'"
    caps="$(in_container grep '^CapEff' "/proc/$pid/status" 2>/dev/null || true)"
    [[ "$caps" == *0000000000000000 ]] || fail "systemd: the console holds capabilities ($caps)"
    # The session's value is a secret even here: only that one was set.
    echo "  running as $user, $caps, answered: ${answer%$'\r'}; login: $(echo "$login" |
      sed 's/cvbc_sessao=.*/cvbc_sessao=(set)/' | tr '\n' ' ')"
    in_container systemd-analyze security "$unit" --no-pager >"$work/systemd-security.txt" 2>&1 || true
    sed -n 's/^→ Overall exposure level.*/  &/p' "$work/systemd-security.txt"
    in_container dpkg -r cvbackup-console >"$work/systemd-remove.log" 2>&1 ||
      { cat "$work/systemd-remove.log"; fail "systemd: dpkg -r failed"; }
    [[ "$(active)" == active ]] && fail "systemd: still active after the removal"
    in_container test -L /etc/systemd/system/multi-user.target.wants/$unit &&
      fail "systemd: still enabled after the removal"
    in_container dpkg -P cvbackup-console >"$work/systemd-purge.log" 2>&1 ||
      { cat "$work/systemd-purge.log"; fail "systemd: dpkg -P failed"; }
    [[ "$(in_container systemctl show -P LoadState "$unit")" == not-found ]] ||
      fail "systemd: the unit is still known after the purge"
  else
    fail "systemd: the container did not boot (log: $work/console.txt)"
  fi
  poweroff_container
  trap - EXIT
fi

if ((failures)); then
  echo "debian_console_test: $failures check(s) failed (logs in $work)" >&2
  exit 1
fi
echo "debian_console_test: passed"
