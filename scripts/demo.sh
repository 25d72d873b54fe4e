#!/usr/bin/env bash
# Sets up the machine, builds, and runs the demo host against DruBase.dll.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
export BUILD_DIR=${BUILD_DIR:-$here/build}
bash "$here/scripts/build.sh"
. "$here/scripts/wine-env.sh"
wineserver -p </dev/null >/dev/null 2>&1 || true  # already running is fine
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
# The first program of a session starts Wine's background services, which would inherit and hold
# open whatever output the caller reads; start them here with nothing to hold.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
cd "$BUILD_DIR/bin"
wine DruHost.exe "$@"
