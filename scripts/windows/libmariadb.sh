#!/usr/bin/env bash
# Builds the MariaDB client library for Windows (libmariadb.dll, Connector/C)
# from the libmariadb folder of Debian's own `mariadb` source package, once
# per machine, and prints the folder that holds it (bin/libmariadb.dll,
# include/mariadb/, lib/, and in share/notices/ what a redistribution of the
# DLL carries: the library's license COPYING.LIB, the source package's
# debian/copyright, and SOURCE.txt naming the source package, its version and
# the changes made to it).
#
#   libmariadb.sh i686|x86_64
#
# The result lives in the cache folder (see lib.sh), keyed by the source
# version, the architecture and the toolchain; any finished entry is reused
# without asking the archive again.
#
# The source is fetched with apt-get through a private APT configuration whose
# sources are this machine's own APT entries with their type changed to
# deb-src: it reaches the archive the machine already uses, and no archive
# address is written anywhere in the project.
set -euo pipefail
CVB_SCRIPT=libmariadb
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

arch="${1:-}"
[[ -n "$arch" ]] || die "usage: $0 i686|x86_64"
triple="$(triple_of "$arch")"
need cmake tar apt-get flock "$triple-gcc-posix"
cache="$(cache_dir)"
# What the build makes of the source (this script's recipe): a change that
# alters the result (flags, the notices kept) raises it, so that every
# machine builds a new entry beside the old ones instead of reusing them.
recipe=2
key="$arch-$(printf '%s recipe %s' "$(toolchain_key "$arch")" "$recipe" | sha256sum | cut -c1-10)"

# The newest finished build for this architecture and toolchain, if any.
cached() {
  local dir
  dir="$(find "$cache" -maxdepth 1 -type d -name "libmariadb-*-$key" -exec test -f '{}/.complete' ';' -print |
    sort -V | tail -n 1)"
  [[ -n "$dir" ]] && echo "$dir"
}

# A private APT configuration in $1 whose sources are deb-src copies of the
# machine's enabled entries (one-line .list files and deb822 .sources files).
make_apt_config() {
  local dir="$1" f n=0
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$dir/sources.list.d/own-$n.list"
    n=$((n + 1))
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$dir/sources.list.d/own-$n.sources"
    n=$((n + 1))
  done
  ((n)) || die "this machine has no APT sources to copy"
  cat >"$dir/apt.conf" <<CONF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$dir/sources.list.d";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "root";
CONF
}

# Downloads the mariadb source package into $1/src and prints its version:
# the version of the installed client library first, else the newest the
# archive offers that can be fetched.
fetch_source() {
  local work="$1" versions=() v
  make_apt_config "$work/apt"
  export APT_CONFIG="$work/apt/apt.conf"
  apt-get update -qq >"$work/apt/update.log" 2>&1 || {
    cat "$work/apt/update.log" >&2
    die "apt-get update of the source indices failed"
  }
  mapfile -t versions < <(
    dpkg-query -W -f='${source:Version}\n' libmariadb3 2>/dev/null || true
    apt-cache showsrc mariadb 2>/dev/null | sed -n 's/^Version: //p' | sort -rV
  )
  mapfile -t versions < <(printf '%s\n' "${versions[@]}" | awk 'NF && !seen[$0]++')
  mkdir -p "$work/src"
  for v in "${versions[@]}"; do
    if (cd "$work/src" && apt-get source -qq --download-only "mariadb=$v" >"$work/apt/source.log" 2>&1); then
      unset APT_CONFIG
      echo "$v"
      return 0
    fi
    say "source mariadb $v is not offered by the archive; trying the next version"
    rm -f "$work/src"/*
  done
  cat "$work/apt/source.log" >&2 2>/dev/null || true
  die "no mariadb source package could be fetched (tried: ${versions[*]:-none})"
}

# Unpacks the libmariadb folder of the source package in $1/src into $1/tree,
# with the package's own patches that touch it, and the one change the 32-bit
# build needs: mysql_load_plugin is variadic, and a variadic function cannot
# be __stdcall (the compiler rejects the STDCALL the source puts before it).
unpack() {
  local work="$1" orig="" f patch
  : >"$work/changes.txt"
  for f in "$work"/src/mariadb_*.orig.tar.*; do
    [[ "$f" == *.asc ]] || orig="$f"
  done
  [[ -f "$orig" ]] || die "no orig tarball in $work/src"
  mkdir -p "$work/tree"
  tar -xf "$orig" -C "$work/tree" --wildcards --no-wildcards-match-slash 'mariadb-*/libmariadb' ||
    die "unpacking the libmariadb folder of $orig failed"
  mv "$work"/tree/mariadb-* "$work/tree/mariadb" || die "unexpected layout of $orig"
  mkdir -p "$work/debian"
  tar -xf "$work"/src/mariadb_*.debian.tar.* -C "$work/debian"
  if [[ -f "$work/debian/debian/patches/series" ]]; then
    while read -r patch _; do
      [[ -n "$patch" && "$patch" != \#* ]] || continue
      grep -q '^+++ [^/]*/libmariadb/' "$work/debian/debian/patches/$patch" || continue
      say "applying the package's patch $patch"
      echo "debian/patches/$patch (the package's own patch) applied" >>"$work/changes.txt"
      patch -d "$work/tree/mariadb" -p1 -s <"$work/debian/debian/patches/$patch" ||
        die "patch $patch does not apply"
    done <"$work/debian/debian/patches/series"
  fi
  local file="$work/tree/mariadb/libmariadb/libmariadb/ma_client_plugin.c.in"
  [[ -f "$file" ]] || die "$file not found: the source layout has changed"
  perl -0pi -e 's/\*\s*STDCALL\s*\n(mysql_load_plugin\()/*\n$1/' "$file"
  echo "libmariadb/libmariadb/ma_client_plugin.c.in: STDCALL removed before the variadic mysql_load_plugin (a variadic function cannot be __stdcall)" \
    >>"$work/changes.txt"
  grep -Pzq '\*\s*STDCALL\s*\nmysql_load_plugin\(' "$file" && die "could not remove STDCALL in $file"
  return 0
}

# Keeps in $2/share/notices what a redistribution of the DLL must carry:
# the library's license, the source package's copyright file (which also
# covers the bundled zlib and the BSD-licensed files), and where the source
# comes from with every change made to it.
notices() {
  local work="$1" dir="$2" version="$3" notes="$2/share/notices"
  mkdir -p "$notes"
  cp "$work/tree/mariadb/libmariadb/COPYING.LIB" "$notes/COPYING.LIB"
  cp "$work/debian/debian/copyright" "$notes/debian-copyright"
  {
    echo "MariaDB Connector/C (libmariadb.dll and its plugins), built for $triple"
    echo "from the libmariadb folder of Debian's source package mariadb, version $version"
    echo "(get it with: apt-get source mariadb=$version)."
    echo "Files of that folder changed for this build:"
    sed 's/^/  /' "$work/changes.txt"
  } >"$notes/SOURCE.txt"
}

build() {
  local dir
  if dir="$(cached)"; then
    echo "$dir"
    return 0
  fi
  local work version start=$SECONDS
  # A failed attempt leaves its folder (and log) until the next attempt.
  rm -rf "$cache/libmariadb-work-$arch".*
  work="$(mktemp -d "$cache/libmariadb-work-$arch.XXXXXX")"
  say "fetching Debian's mariadb source package"
  version="$(fetch_source "$work")"
  dir="$cache/libmariadb-${version//:/_}-$key"
  unpack "$work"
  say "building libmariadb.dll $version for $triple (a few minutes, once per machine)"
  local flags="-static-libgcc -Wl,--enable-stdcall-fixup"
  if ! {
    cmake -S "$work/tree/mariadb/libmariadb" -B "$work/build" \
      -DCMAKE_TOOLCHAIN_FILE="$(toolchain_of "$arch")" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_INSTALL_PREFIX="$dir" -DWITH_SSL=SCHANNEL -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF \
      -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" \
      >"$work/build.log" 2>&1 &&
      cmake --build "$work/build" -j "${CVB_JOBS:-2}" >>"$work/build.log" 2>&1 &&
      rm -rf "$dir" &&
      cmake --install "$work/build" >>"$work/build.log" 2>&1
  }; then
    tail -n 40 "$work/build.log" >&2
    die "building libmariadb.dll for $triple failed (log: $work/build.log)"
  fi
  local dll
  dll="$(find "$dir" -name libmariadb.dll | head -n 1)"
  [[ -n "$dll" ]] || die "the build installed no libmariadb.dll into $dir"
  # One fixed place for the DLL, whatever folder the install chose.
  mkdir -p "$dir/bin"
  [[ "$dll" == "$dir/bin/libmariadb.dll" ]] || cp "$dll" "$dir/bin/"
  notices "$work" "$dir" "$version"
  echo "$version" >"$dir/.complete"
  rm -rf "$work"
  say "libmariadb.dll $version for $triple built in $((SECONDS - start)) s: $dir"
  echo "$dir"
}

with_lock "$cache/libmariadb-$arch.lock" build
