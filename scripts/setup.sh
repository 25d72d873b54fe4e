#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh Debian machine (as root).
# Safe to run twice: each step checks whether it is already done.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${DRUBASE_CACHE:-$here/../.drubase-cache}
mkdir -p "$cache"
export DEBIAN_FRONTEND=noninteractive

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi
# Source entries for apt-get source: extend the existing Debian sources file.
src=/etc/apt/sources.list.d/debian.sources
if [ -f "$src" ] && grep -q '^Types: deb$' "$src"; then
  sed -i 's/^Types: deb$/Types: deb deb-src/' "$src"
  need_update=1
fi
stamp=/var/lib/apt/periodic/drubase-update-stamp
if [ "$need_update" = 1 ] || [ ! -f "$stamp" ]; then
  apt-get update -q
  mkdir -p "$(dirname "$stamp")" && touch "$stamp"
fi

pkgs="g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686
  libz-mingw-w64-dev wine wine32:i386 winbind cmake ninja-build python3 googletest dpkg-dev patch
  nginx-light tinyproxy squid microsocks dante-server cabextract gcab unzip zip rhash curl aria2"
missing=""
for p in $pkgs; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  apt-get install -y -q --no-install-recommends $missing
fi
# The proxies and nginx are started by the tests themselves on loopback ports.
for svc in nginx tinyproxy squid danted; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
done

fetch_source() { # name version-pattern
  local name=$1
  if ls -d "$cache/src/$name"-*/ >/dev/null 2>&1; then return; fi
  mkdir -p "$cache/src"
  # The security archive may not serve the newest version: take the main archive's.
  local ver
  for ver in $(apt-cache showsrc "$name" | awk '/^Version:/{print $2}'); do
    (cd "$cache/src" && apt-get source -q --download-only "$name=$ver" >/dev/null 2>&1 \
      && dpkg-source -x --no-check "$(ls -t "${name}"_*.dsc | head -n1)" >/dev/null) && return 0
  done
  echo "setup: could not fetch the source package $name" >&2
  return 1
}
fetch_source tinyxml
fetch_source zlib
fetch_source lzma
echo "setup: done (cache: $cache)"
