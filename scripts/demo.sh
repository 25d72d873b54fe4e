#!/usr/bin/env bash
# Sets up the machine, builds, and runs the demo host against DruBase.dll.
set -euo pipefail
. "$(dirname "$0")/session.sh"
cd "$BUILD_DIR/bin"
wine DruHost.exe "$@"
