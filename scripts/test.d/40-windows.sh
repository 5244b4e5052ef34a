# The Windows build: everything cross-built with mingw-w64 into build-windows (the preset
# windows-test), the release zip made from it by scripts/package, and the tests, the
# zip's among them, run under wine on a private prefix, with a private X server for the
# windows.
set -euo pipefail
# scripts/test sets these; a stage run by itself finds its own.
: "${LIRVO_ROOT:=$(cd "$(dirname "$0")/../.." && pwd)}"
: "${LIRVO_JOBS:=$(nproc)}"
cd "$LIRVO_ROOT"
build="$LIRVO_ROOT/build-windows"
toolchain="$LIRVO_ROOT/cmake/mingw-w64.cmake"
mkdir -p "$build/artifacts"

# GoogleTest for the target, from Debian's sources; built once per build folder, where
# the presets look for it.
gtest="$build/googletest"
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest/install" >/dev/null
  cmake --build "$gtest/build" -j "$LIRVO_JOBS" >/dev/null
  cmake --install "$gtest/build" >/dev/null
fi

# Wine must never fall back to the user's own prefix, not even while building.
export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No debugger, so that a crash ends the program with a failure, never with 0; no
# installers for .NET or the HTML engine, which would wait for a click; no menu entries
# and file associations written into the user's desktop folders.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d;winemenubuilder.exe=d"

xvfb_pid=""
wineserver_pid=""
finish() {
  local status=$?
  if [ -n "$wineserver_pid" ]; then
    # Ends every wine process of this prefix, then the server itself.
    wineserver -k >/dev/null 2>&1 || true
    kill "$wineserver_pid" 2>/dev/null || true
    wait "$wineserver_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  exit $status
}
trap finish EXIT

# A private X server on the first free display; it writes the number once it listens.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
[ -s "$display_file" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"
rm -f "$display_file"

# One wine server for the whole stage, kept until the end so that each test program
# starts in a fraction of a second; the first start makes the prefix.
mkdir -p "$WINEPREFIX"
wineserver -f -p >/dev/null 2>&1 &
wineserver_pid=$!
wine wineboot --init >/dev/null 2>&1
# There is no window manager on the X server: wine draws the windows' frames itself, so
# that the options window and its picture look as on Windows, and does not wait (two
# seconds, each time) for a manager to confirm that a window has gone.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1

# A release build, as users get it (cmake/mingw-w64.cmake says how it is optimised), with
# the tests; the zip is made from the same build, so it holds the DLL that was tested.
cmake --preset windows-test
cmake --build --preset windows-test -j "$LIRVO_JOBS"
# The seams on what this build compiled: the Windows files are built nowhere else.
scripts/check-seams build-windows
scripts/package

# The end-to-end test compares with the Linux build's program when the Linux stage made one.
if [ -x "$LIRVO_ROOT/build/talvane" ]; then export LIRVO_LINUX_TALVANE="$LIRVO_ROOT/build/talvane"; fi

ctest --preset windows-test -j "$LIRVO_JOBS"
