#!/usr/bin/env bash
# Builds the Windows Installer package of the service with wixl (msitools)
# from packaging/windows/CvBackup_upt.wxs:
#
#   msi.sh VERSION FOLDER ACTIONS_DLL OUT.msi
#
# FOLDER holds the files of the zip (scripts/release.sh's layout), ACTIONS_DLL
# is the custom actions' DLL (CvBackup_upt_msi.dll, stripped and signed as it
# is to ship).  VERSION is three numbers (the Installer compares the first
# three fields); the ProductCode is derived from it and the UpgradeCode, so
# one version always has the same ProductCode and a newer one another.
#
# What wixl 0.101 cannot write, this sets in the tables it wrote (msibuild):
# the order of the actions (the old version removed before the new one is
# installed, the settings read before the script begins), the custom actions'
# HideTarget bit (their data, which holds the password, never logged), the
# event sources' message file as REG_EXPAND_SZ, and their keys removed on
# uninstall.
set -euo pipefail
CVB_SCRIPT=msi
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
need wixl msibuild sha1sum
(($# == 4)) || die "usage: $0 VERSION FOLDER ACTIONS_DLL OUT.msi"
version="$1" folder="$(cd "$2" && pwd)" dll="$3" out="$4"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "the version '$version' is not three numbers"
wxs="$win_root/packaging/windows/CvBackup_upt.wxs"
upgrade_code="$(sed -n 's/.*UpgradeCode="\([0-9A-F-]*\)".*/\1/p' "$wxs")"
[[ -n "$upgrade_code" ]] || die "no UpgradeCode in $wxs"

# A name-based GUID (RFC 4122 version 5 layout) of the UpgradeCode and the
# version.
product_code() {
  local h
  h="$(printf '%s %s' "$upgrade_code" "$version" | sha1sum | cut -c1-32 | tr a-f A-F)"
  printf '%s-%s-5%s-%X%s-%s' "${h:0:8}" "${h:8:4}" "${h:13:3}" \
    $(((16#${h:16:1} & 3) | 8)) "${h:17:3}" "${h:20:12}"
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$wxs" "$work/CvBackup_upt.wxs"
ln -s "$folder" "$work/files"
cp "$dll" "$work/actions.dll"
# wixl finds the sources relative to the descriptor's folder.
if ! (cd "$work" && wixl -a x86 -D "Version=$version" -D SourceDir=files -D ActionsDll=actions.dll \
  -D "ProductCode=$(product_code)" -o package.msi CvBackup_upt.wxs) >"$work/wixl.log" 2>&1 ||
  [[ ! -s "$work/package.msi" ]]; then
  cat "$work/wixl.log" >&2
  die "wixl failed"
fi
event_key='SYSTEM\CurrentControlSet\Services\EventLog\Application'
queries=(
  "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1401 WHERE \`Action\` = 'RemoveExistingProducts'"
  "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 1450 WHERE \`Action\` = 'CvbSettingsData'"
  # DLL in the Binary table (1), in the script (1024), as SYSTEM (2048), its
  # data hidden (8192).
  "UPDATE \`CustomAction\` SET \`Type\` = 8193 WHERE \`Action\` = 'CvbSettingsData'"
  "UPDATE \`CustomAction\` SET \`Type\` = 11265 WHERE \`Action\` = 'CvbSettings'"
  "UPDATE \`CustomAction\` SET \`Type\` = 3073 WHERE \`Action\` = 'CvbServiceRecovery'"
  "UPDATE \`CustomAction\` SET \`Type\` = 1 WHERE \`Action\` = 'CvbForget'"
  "UPDATE \`Registry\` SET \`Value\` = '#%[#CvBackup_upt.exe]' WHERE \`Name\` = 'EventMessageFile'"
)
for source in CorvaneSistemasBackup_upt CvBackup_upt; do
  queries+=("INSERT INTO \`Registry\` (\`Registry\`, \`Root\`, \`Key\`, \`Name\`, \`Component_\`) VALUES ('RemoveSource_$source', 2, '$event_key\\$source', '-', 'Service')")
done
for query in "${queries[@]}"; do
  msibuild "$work/package.msi" -q "$query" >"$work/msibuild.log" 2>&1 ||
    { cat "$work/msibuild.log" >&2; die "msibuild failed: $query"; }
done
mv "$work/package.msi" "$out"
