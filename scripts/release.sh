#!/usr/bin/env bash
# Builds the release packages into <build-root>/packages:
#
#   CvBackup_upt-<version>-win32.zip   the Windows service (i686): the
#       executable, the MySQL client (libmariadb.dll and its client_ed25519.dll
#       login plugin, built from Debian's mariadb source by
#       scripts/windows/libmariadb.sh), a commented example settings file,
#       LEIA-ME.txt for the administrator, and the third-party licences and
#       source notices in licencas\ (text files in CR LF)
#   cvbackup-upt_<version>_<arch>.deb  the Debian 12 package: the executable in
#       /opt/CvBackup_upt, the systemd unit that /install writes (printed by the
#       program's own code, systemd_unit_text), the example settings file
#       /etc/cvbackup_upt/CvBackup_upt.conf (0600, a conffile) and the
#       maintainer scripts
#   cvbackup-console_<version>_<arch>.deb  the fleet console of the central
#       site: /usr/sbin/cvbackup_console, its sandboxed systemd unit
#       cvbackup-console.service (packaging/console), the commented settings
#       file /etc/cvbackup-console/console.conf (a conffile), the console's
#       SQL /usr/share/cvbackup-console/console.sql, its manual page, and the
#       maintainer scripts that make the system account cvbackup-console
#   CvBackup_upt-<version>-win32.msi  the same files as a Windows Installer
#       package (packaging/windows/CvBackup_upt.wxs, built with wixl): the
#       service registered through the Installer's tables, the settings
#       folder and file and the failure actions by the custom actions of
#       packaging/windows/msi_actions_win.cpp (CvBackup_upt_msi.dll, in the
#       package's Binary table)
#
#   release.sh [build-root]          (default <checkout>/build)
#
# It packs the builds of the test command, building first what is out of date
# (nothing when they are current): <build-root>/release (scripts/build.sh),
# <build-root>/win-i686 (scripts/windows/build.sh: the folder whose
# executable and MySQL client DLLs the Windows tests ran, stripped there as
# they ship, and taken as they are).  CVB_RELEASE_NO_BUILD=1 packs them as they are.
# The version is the project's (project(VERSION) of CMakeLists.txt, read from
# the build's CMake cache).  Every file in the packages carries the time of
# the last commit (SOURCE_DATE_EPOCH), so one commit gives the same packages.
# CVB_RELEASE_DEBIAN_ONLY=1 makes only the two Debian packages (from the
# release build alone: no Windows build needed).
# CVB_DEB_MAINTAINER sets the package's Maintainer (default: the author of
# the last commit).
# Authenticode (SHA-256, osslsigncode) of CvBackup_upt.exe, the two DLLs, the
# MSI's custom-action DLL and the MSI: CVB_SIGN_CERT names the code-signing
# certificate (PEM, with its chain), CVB_SIGN_KEY its private key (PEM),
# CVB_SIGN_KEY_PASSWORD_FILE a file holding the key's passphrase when it has
# one, CVB_SIGN_TIMESTAMP an RFC 3161 time-stamping server (optional: without
# it the signature carries the commit's time and expires with the
# certificate).  Without CVB_SIGN_CERT the Windows files stay unsigned (said
# at the end); CVB_RELEASE_REQUIRE_SIGNED=1 makes that an error.
set -euo pipefail
CVB_SCRIPT=release
# shellcheck source=windows/lib.sh
source "$(dirname "$0")/windows/lib.sh"
root="$win_root"
build_root="${1:-$root/build}"
mkdir -p "$build_root"
build_root="$(cd "$build_root" && pwd)"
out="$build_root/packages"
debian_only="${CVB_RELEASE_DEBIAN_ONLY:-0}"
if [[ "$debian_only" == 1 ]]; then
  need dpkg-deb dpkg-shlibdeps strip
else
  need zip dpkg-deb dpkg-shlibdeps strip i686-w64-mingw32-strip wixl msibuild msiinfo osslsigncode
fi
signing=0
if [[ -n "${CVB_SIGN_CERT:-}" && "$debian_only" != 1 ]]; then
  [[ -r "$CVB_SIGN_CERT" && -r "${CVB_SIGN_KEY:-}" ]] ||
    die "CVB_SIGN_CERT and CVB_SIGN_KEY must name readable PEM files (certificate, private key)"
  signing=1
elif [[ "${CVB_RELEASE_REQUIRE_SIGNED:-0}" == 1 && "$debian_only" != 1 ]]; then
  die "no certificate to sign the Windows files with: set CVB_SIGN_CERT and CVB_SIGN_KEY"
fi

if [[ "${CVB_RELEASE_NO_BUILD:-0}" != 1 ]]; then
  CVB_BUILD_TARGETS="CvBackup_upt systemd_unit_text cvbackup_console" "$root/scripts/build.sh" "$build_root/release" \
    >/dev/null
  [[ "$debian_only" == 1 ]] ||
    "$root/scripts/windows/build.sh" -B "$build_root" -a i686 -t CvBackup_upt \
      -t mariadb_client_dlls -t cvb_msi_actions >/dev/null
fi

# The project's version, as the builds were configured with it.
project_version() {
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null
}
version="$(project_version "$build_root/release")"
[[ -n "$version" ]] || die "no project version in $build_root/release/CMakeCache.txt (build it first)"
if [[ "$debian_only" != 1 ]]; then
  v="$(project_version "$build_root/win-i686")"
  [[ "$v" == "$version" ]] || die "$build_root/win-i686 was configured for version '$v', not $version"
fi
# The git description the build carries (reported by the executable).
description="$(sed -n 's/^#define CVB_VERSION_TEXT "\(.*\)"/\1/p' \
  "$build_root/release/generated/build_info.h")"
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"

work="$out/.work"
rm -rf "$work"
rm -rf "$out/twin"
mkdir -p "$work"

# Text for Windows' Notepad: UTF-8 with a byte-order mark, lines ending in
# CR LF.  @VERSION@ becomes the version.
windows_text() {
  printf '\xEF\xBB\xBF' >"$2"
  sed -e 's/\r$//' -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$1" >>"$2"
}

# Authenticode-signs each of the files "$@" in place (SHA-256; sign_copy of
# windows/lib.sh).
sign_files() {
  local file
  for file in "$@"; do
    sign_copy "$file" "$file.signed"
    mv "$file.signed" "$file"
  done
}

# Every file of the folder $1 gets the commit's time.
clamp_times() {
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# The Windows package's folder for architecture $1 in $2.
windows_tree() {
  local arch="$1" dir="$2" mariadb f
  mariadb="$("$root/scripts/windows/libmariadb.sh" "$arch")"
  mkdir -p "$dir/licencas"
  for f in CvBackup_upt.exe libmariadb.dll client_ed25519.dll; do
    [[ -f "$build_root/win-$arch/$f" ]] || die "$build_root/win-$arch/$f is missing (scripts/windows/build.sh)"
    # Signed where they were built (once: the Windows tests ran the signed
    # bytes when the test command signed them there first).
    if ((signing)); then sign_in_place "$build_root/win-$arch/$f"; fi
    cp "$build_root/win-$arch/$f" "$dir/$f"
  done
  windows_text "$root/packaging/windows/LEIA-ME.txt" "$dir/LEIA-ME.txt"
  windows_text "$root/packaging/windows/CvBackup_upt.conf.exemplo" "$dir/CvBackup_upt.conf.exemplo"
  local notes="$mariadb/share/notices"
  [[ -f "$notes/COPYING.LIB" ]] || die "$mariadb has no licence notices (scripts/windows/libmariadb.sh)"
  windows_text "$notes/COPYING.LIB" "$dir/licencas/MariaDB-Connector-C-LICENCA-LGPL.txt"
  windows_text "$notes/SOURCE.txt" "$dir/licencas/MariaDB-Connector-C-ORIGEM.txt"
  windows_text "$notes/debian-copyright" "$dir/licencas/MariaDB-copyright-Debian.txt"
  # The executable links the mingw-w64 runtime (CRT, winpthreads) and GCC's
  # runtime libraries statically.
  windows_text /usr/share/doc/mingw-w64-common/copyright "$dir/licencas/mingw-w64-copyright.txt"
  windows_text /usr/share/doc/gcc-mingw-w64-base/copyright "$dir/licencas/gcc-runtime-copyright.txt"
  chmod -R u=rwX,go=rX "$dir"
  clamp_times "$dir"
}

# Zips the folder $1 (the folder itself as the archive's top level) into $2.
zip_tree() {
  local parent name
  parent="$(dirname "$1")"
  name="$(basename "$1")"
  rm -f "$2"
  (cd "$parent" && find "$name" -print | LC_ALL=C sort | zip -q -X -D -9 "$2" -@)
}

win_name="CvBackup_upt-$version-win32"
if [[ "$debian_only" != 1 ]]; then
  windows_tree i686 "$work/$win_name"
  zip_tree "$work/$win_name" "$out/$win_name.zip"
  i686-w64-mingw32-strip --strip-unneeded -o "$work/CvBackup_upt_msi.dll" \
    "$build_root/win-i686/CvBackup_upt_msi.dll"
  if ((signing)); then sign_files "$work/CvBackup_upt_msi.dll"; fi
  "$root/scripts/windows/msi.sh" "$version" "$work/$win_name" "$work/CvBackup_upt_msi.dll" \
    "$out/$win_name.msi"
  if ((signing)); then sign_files "$out/$win_name.msi"; fi
  touch -d "@$SOURCE_DATE_EPOCH" "$out/$win_name.msi"
fi

# The Debian package.
deb_arch="$(dpkg --print-architecture)"
package=cvbackup-upt
stage="$work/deb"
doc="$stage/usr/share/doc/$package"
install -d -m 0755 "$stage/opt/CvBackup_upt" "$stage/lib/systemd/system" "$doc" \
  "$stage/usr/share/lintian/overrides" "$stage/DEBIAN"
install -d -m 0700 "$stage/etc/cvbackup_upt"
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  -o "$stage/opt/CvBackup_upt/CvBackup_upt" "$build_root/release/CvBackup_upt"
chmod 0755 "$stage/opt/CvBackup_upt/CvBackup_upt"
unit="$stage/lib/systemd/system/CorvaneSistemasBackup_upt.service"
"$build_root/release/systemd_unit_text" /opt/CvBackup_upt/CvBackup_upt >"$unit"
chmod 0644 "$unit"
install -m 0600 "$root/packaging/debian/CvBackup_upt.conf" "$stage/etc/cvbackup_upt/CvBackup_upt.conf"
sed "s/@YEAR@/$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)/" "$root/packaging/debian/copyright" >"$doc/copyright"
chmod 0644 "$doc/copyright"
install -m 0644 "$root/packaging/debian/lintian-overrides" "$stage/usr/share/lintian/overrides/$package"
maintainer="${CVB_DEB_MAINTAINER:-$(git -C "$root" log -1 --format='%an <%ae>' 2>/dev/null || true)}"
[[ "$maintainer" == *"<"*"@"*">" ]] ||
  die "no maintainer for the Debian package: set CVB_DEB_MAINTAINER=\"Name <address>\""
sed -e "s/@VERSION@/$version/g" -e "s/@DESCRIPTION@/$description/g" \
  -e "s|@MAINTAINER@|$maintainer|g" -e "s/@DATE@/$(date -R -u -d "@$SOURCE_DATE_EPOCH")/g" \
  "$root/packaging/debian/changelog.in" | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
for script in postinst prerm postrm; do
  install -m 0755 "$root/packaging/debian/$script" "$stage/DEBIAN/$script"
done
echo /etc/cvbackup_upt/CvBackup_upt.conf >"$stage/DEBIAN/conffiles"
# Ends a Debian package staged in $2 (package $1, its executable $3, its
# control template $4) and builds it as $5: the C and C++ runtimes the
# executable links, as dpkg-shlibdeps finds them (the client libraries the
# programs load at run time are named in the templates), the installed size,
# the control file, the checksums, the clamped times.
build_deb() {
  local package="$1" stage="$2" exe="$3" control_in="$4" deb="$5" shlibs size
  rm -rf "$work/shlibs"
  mkdir -p "$work/shlibs/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" \
    >"$work/shlibs/debian/control"
  shlibs="$(cd "$work/shlibs" && dpkg-shlibdeps -O "$exe" | sed -n 's/^shlibs:Depends=//p')"
  [[ -n "$shlibs" ]] || die "dpkg-shlibdeps found no dependencies of $exe"
  size="$(du -k -s --exclude=DEBIAN "$stage" | cut -f1)"
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$deb_arch/g" -e "s|@MAINTAINER@|$maintainer|g" \
    -e "s/@SIZE@/$size/g" -e "s/@SHLIBS@/$shlibs/g" "$control_in" >"$stage/DEBIAN/control"
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\n' | LC_ALL=C sort |
    xargs md5sum) >"$stage/DEBIAN/md5sums"
  chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"
  clamp_times "$stage"
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
}
deb="$out/${package}_${version}_$deb_arch.deb"
build_deb "$package" "$stage" "$stage/opt/CvBackup_upt/CvBackup_upt" \
  "$root/packaging/debian/control.in" "$deb"

# The fleet console's Debian package.  The settings folder and file are
# shipped root's 0755/0644 (nothing secret in them yet); postinst gives them
# to the group cvbackup-console, 0750/0640, through dpkg's stat overrides.
cpackage=cvbackup-console
cstage="$work/deb-console"
cdoc="$cstage/usr/share/doc/$cpackage"
from="$root/packaging/console"
install -d -m 0755 "$cstage/usr/sbin" "$cstage/lib/systemd/system" "$cdoc" \
  "$cstage/usr/share/$cpackage" "$cstage/usr/share/man/man8" "$cstage/usr/share/lintian/overrides" \
  "$cstage/etc/cvbackup-console" "$cstage/DEBIAN"
strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  -o "$cstage/usr/sbin/cvbackup_console" "$build_root/release/cvbackup_console"
chmod 0755 "$cstage/usr/sbin/cvbackup_console"
install -m 0644 "$from/cvbackup-console.service" "$cstage/lib/systemd/system/cvbackup-console.service"
install -m 0644 "$from/console.conf" "$cstage/etc/cvbackup-console/console.conf"
install -m 0644 "$root/sql/console.sql" "$cstage/usr/share/$cpackage/console.sql"
sed "s/@VERSION@/$version/g" "$from/cvbackup_console.8" | gzip -9n >"$cstage/usr/share/man/man8/cvbackup_console.8.gz"
sed "s/@YEAR@/$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y)/" "$from/copyright" >"$cdoc/copyright"
install -m 0644 "$from/lintian-overrides" "$cstage/usr/share/lintian/overrides/$cpackage"
sed -e "s/@VERSION@/$version/g" -e "s/@DESCRIPTION@/$description/g" \
  -e "s|@MAINTAINER@|$maintainer|g" -e "s/@DATE@/$(date -R -u -d "@$SOURCE_DATE_EPOCH")/g" \
  "$from/changelog.in" | gzip -9n >"$cdoc/changelog.gz"
chmod 0644 "$cdoc/copyright" "$cdoc/changelog.gz" "$cstage/usr/share/man/man8/cvbackup_console.8.gz"
for script in postinst prerm postrm; do
  install -m 0755 "$from/$script" "$cstage/DEBIAN/$script"
done
echo /etc/cvbackup-console/console.conf >"$cstage/DEBIAN/conffiles"
cdeb="$out/${cpackage}_${version}_$deb_arch.deb"
build_deb "$cpackage" "$cstage" "$cstage/usr/sbin/cvbackup_console" "$from/control.in" "$cdeb"

rm -rf "$work"
say "version $version ($description):"
if [[ "$debian_only" == 1 ]]; then
  shipped=("$deb" "$cdeb")
else
  shipped=("$out/$win_name.zip" "$out/$win_name.msi" "$deb" "$cdeb")
fi
ls -l "${shipped[@]}" | awk '{print "  " $5 " bytes  " $NF}' >&2
if [[ "$debian_only" != 1 ]] && ((!signing)); then
  say "the Windows files are NOT signed (set CVB_SIGN_CERT and CVB_SIGN_KEY)"
fi
