#!/usr/bin/env bash
# Cross-compiles the runner's Windows core with its checks and runs them under wine.
# Usage: run_checks.sh <source root> <work folder>
set -uo pipefail
src=$1
work=$2
missing() {
  # Under CI a missing peer fails the test; elsewhere it is skipped (CTest: exit 77).
  echo "runner windows core: $1 is not installed" >&2
  if [ "${CI:-}" = "true" ]; then exit 1; fi
  exit 77
}
cxx=$(command -v x86_64-w64-mingw32-g++-posix || command -v x86_64-w64-mingw32-g++) || missing "x86_64-w64-mingw32-g++ (g++-mingw-w64-x86-64)"
wine=$(command -v wine64 || command -v wine) || missing "wine (wine64)"
xvfb=$(command -v xvfb-run) || missing "xvfb-run (xvfb)"
mkdir -p "$work"
runner="$src/src/runner"
sources=("$runner/wine/runner_checks.cpp" "$runner/minidump_reader.cpp" "$runner/crash_report_files.cpp"
         "$runner/crash_capture_win.cpp" "$runner/crash_collection_win.cpp" "$runner/command_line_win.cpp"
         "$runner/single_instance_win.cpp" "$runner/win32_window_win.cpp" "$runner/engine_project_win.cpp"
         "$src/src/utils/shell/run_job_win.cpp")
exe="$work/runner_checks.exe"
# Rebuilt only when a source or header changed.
stale=false
[ -f "$exe" ] || stale=true
if ! $stale; then
  for f in "${sources[@]}" "$runner"/*.h "$src/src/utils/shell/run_job_win.h" "$runner/tallisk.rc.in" "$runner/tallisk.manifest" "$src/CMakeLists.txt" "$0"; do
    [ "$f" -nt "$exe" ] && stale=true && break
  done
fi
if $stale; then
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(ccache)
  objects=()
  pids=()
  for f in "${sources[@]}"; do
    o="$work/$(basename "${f%.cpp}").o"
    objects+=("$o")
    "${launcher[@]}" "$cxx" -std=c++20 -O0 -Wall -Wextra -Werror -DNOMINMAX -DUNICODE -D_UNICODE -I"$src/src" -c -o "$o" "$f" &
    pids+=($!)
  done
  # The program's resources, configured the way the build configures them.
  version=$(sed -n 's/^project(Tallisk VERSION \([0-9]*\)\.\([0-9]*\)\.\([0-9]*\).*/\1 \2 \3/p' "$src/CMakeLists.txt")
  read -r major minor patch <<<"$version"
  sed -e "s|@TALLISK_RUNNER_MANIFEST@|$runner/tallisk.manifest|" -e "s/@PROJECT_VERSION_MAJOR@/$major/g" \
      -e "s/@PROJECT_VERSION_MINOR@/$minor/g" -e "s/@PROJECT_VERSION_PATCH@/$patch/g" \
      -e "s/@PROJECT_VERSION@/$major.$minor.$patch/g" "$runner/tallisk.rc.in" >"$work/tallisk.rc"
  x86_64-w64-mingw32-windres "$work/tallisk.rc" -O coff -o "$work/tallisk.res.o" || exit 1
  objects+=("$work/tallisk.res.o")
  for p in "${pids[@]}"; do wait "$p" || exit 1; done
  "$cxx" -static -o "$exe.new" "${objects[@]}" -ldbghelp -lshell32 -lole32 -luuid -ldwmapi -luser32 -ladvapi32 -lversion || exit 1
  mv "$exe.new" "$exe"
fi
# One fresh prefix per run, in a temporary folder.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tallisk-wine.XXXXXX")
log="$prefix/checks.log"
# The checks run in a session of their own, writing to a file: a wine process the checks leave
# behind (one whose job was not ended) is ended with its session and never holds the caller's
# output open, which would keep the test runner waiting.
session=
trap 'WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1; [ -n "$session" ] && kill -KILL -- "-$session" 2>/dev/null; cat "$log" 2>/dev/null; rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" WINEARCH=win64
# The prefix is set up, and its services have settled, before the checks start: on a loaded
# machine a first start that does both at once can fail to load kernel32.dll.
setsid --wait "$xvfb" -a -s "-screen 0 2560x1600x24" bash -c '"$1" wineboot --init >/dev/null 2>&1; wineserver -w; exec "$1" "$2"' _ "$wine" "$exe" \
  </dev/null >"$log" 2>&1 &
session=$!
wait "$session"
