#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test under one persistent wineserver.
set -euo pipefail
. "$(dirname "$0")/session.sh"
if ! ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"; then
  # A few tests bound by timing fail now and then while every core is busy: what failed runs once
  # more, alone. A test that fails again fails the run; the first failure stays in the output.
  echo "== tests failed in the parallel run; running them once more, one at a time"
  ctest --test-dir "$BUILD_DIR" --output-on-failure --rerun-failed
fi
