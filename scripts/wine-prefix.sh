#!/usr/bin/env bash
# Creates the Wine prefix of a build folder, with the null graphics driver so that no display is needed.
set -euo pipefail
BUILD_DIR=$(cd "$1" && pwd)
. "$(dirname "$0")/wine-env.sh"
if [ -f "$WINEPREFIX/.drubase-ready" ]; then exit 0; fi
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
wineserver -w
touch "$WINEPREFIX/.drubase-ready"
