#!/usr/bin/env bash
# Builds and runs every benchmark (bench/*.cpp); each prints its own figure and its reference's.
set -euo pipefail
. "$(dirname "$0")/session.sh"
cd "$BUILD_DIR/bin"
for bench in bench_*.exe; do
  [ -e "$bench" ] || continue
  echo "== $bench"
  wine "$bench" </dev/null
done
