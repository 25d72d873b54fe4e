#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test under one persistent wineserver.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
export BUILD_DIR=${BUILD_DIR:-$here/build}
bash "$here/scripts/build.sh"
. "$here/scripts/wine-env.sh"
wineserver -p </dev/null >/dev/null 2>&1 || true  # already running is fine
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"
