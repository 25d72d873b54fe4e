#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test under one persistent wineserver.
set -euo pipefail
. "$(dirname "$0")/session.sh"
if ! ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"; then
  # A safety net, not a way to pass: what failed runs once more, alone. A test that fails again
  # fails the run; the first failure stays in the output, and each test the second run saved is
  # named at the end, so that none goes unnoticed.
  failed_list="$BUILD_DIR/Testing/Temporary/LastTestsFailed.log"
  first=$(cut -d: -f2- "$failed_list" 2>/dev/null || true)
  echo "== tests failed in the parallel run; running them once more, one at a time"
  rerun=0
  ctest --test-dir "$BUILD_DIR" --output-on-failure --rerun-failed || rerun=$?
  again=""
  if [ "$rerun" -ne 0 ]; then again=$(cut -d: -f2- "$failed_list" 2>/dev/null || true); fi
  while IFS= read -r name; do
    if [ -n "$name" ] && ! grep -qxF -- "$name" <<<"$again"; then echo "passed only on a second run: $name"; fi
  done <<<"$first"
  exit "$rerun"
fi
