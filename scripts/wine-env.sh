# Sourced: the Wine environment of one build folder. Needs BUILD_DIR: without it Wine would quietly
# make a prefix without the null graphics driver, where every window creation fails.
: "${BUILD_DIR:?set BUILD_DIR to the build folder first}"
export WINEPREFIX="$BUILD_DIR/wineprefix"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset DISPLAY
