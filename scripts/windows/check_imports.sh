#!/usr/bin/env bash
# Checks that Windows executables and DLLs import system DLLs only, so that
# the shipped program runs on a server with nothing but Windows installed (no
# mingw runtime, no libstdc++/libgcc/winpthread DLL beside it).
#
#   check_imports.sh file.exe|file.dll...
#
# Prints each file's imports; exits 1 when any file imports a DLL that is not
# on the list of system DLLs below (CVB_EXTRA_DLLS adds names, blank-separated).
set -euo pipefail
CVB_SCRIPT=check_imports
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

(($#)) || die "usage: $0 file.exe|file.dll..."

# DLLs every supported Windows has in its system folder.  The Universal CRT
# (api-ms-win-crt-*) is left out on purpose: the build links msvcrt.
system_dlls="advapi32 bcrypt comctl32 comdlg32 crypt32 dbghelp gdi32 imm32 iphlpapi kernel32
  mpr msvcrt netapi32 ntdll ole32 oleaut32 psapi rpcrt4 secur32 setupapi shell32 shlwapi
  user32 userenv version wevtapi winhttp wininet winmm ws2_32 wsock32 wtsapi32 ${CVB_EXTRA_DLLS:-}"

fail=0
for file in "$@"; do
  [[ -f "$file" ]] || die "$file not found"
  objdump=i686-w64-mingw32-objdump
  # A 64-bit file is read by the 64-bit objdump.
  if objdump_out="$(x86_64-w64-mingw32-objdump -f "$file" 2>/dev/null)" &&
    grep -q 'pei-x86-64' <<<"$objdump_out"; then
    objdump=x86_64-w64-mingw32-objdump
  fi
  need "$objdump"
  mapfile -t dlls < <("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -fu)
  ((${#dlls[@]})) || say "$file: no imports found (is it a PE file?)"
  bad=()
  for dll in "${dlls[@]}"; do
    name="$(tr '[:upper:]' '[:lower:]' <<<"${dll%.[dD][lL][lL]}")"
    [[ " ${system_dlls//$'\n'/ } " == *" $name "* ]] || bad+=("$dll")
  done
  echo "$file imports: ${dlls[*]}"
  if ((${#bad[@]})); then
    say "$file imports DLLs that are not system DLLs: ${bad[*]}"
    fail=1
  fi
done
exit "$fail"
