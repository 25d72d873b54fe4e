# Sourced by test.sh and demo.sh: sets up the machine, builds, and starts one persistent
# wineserver for the build folder that is stopped when the calling script exits.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/setup.sh"
export BUILD_DIR=${BUILD_DIR:-$here/build}
bash "$here/scripts/build.sh"
. "$here/scripts/wine-env.sh"
wineserver -p </dev/null >/dev/null 2>&1 || true  # already running is fine
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
# The first program of a session starts Wine's background services, which would inherit and hold
# open whatever output the caller reads; start them here with nothing to hold.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
# Likewise the desktop process, which a program that opens the first window of a session starts
# and which ends when the desktop has been unused for a second: the keeper starts it and holds the
# desktop until the wineserver stops, so that no test starts it and has its output held open.
wine "$BUILD_DIR/bin/desktop_keeper.exe" </dev/null >/dev/null 2>&1 || echo "desktop keeper did not start" >&2
