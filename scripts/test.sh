#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test under one persistent wineserver.
set -euo pipefail
. "$(dirname "$0")/session.sh"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"
