#!/usr/bin/env bash
# The test command: installs what is missing, builds both bitnesses,
# prepares each build's Wine prefix and runs the whole suite under Wine with
# CTest, first for the 32-bit build, then for the 64-bit one.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/builddirs.sh"
ARCHES="${ARCHES:-i686 x86_64}"
ARCHES="$ARCHES" bash "$ROOT/scripts/build.sh"
status=0
for arch in $ARCHES; do
  dir="$(build_dir "$arch")"
  (
    export BUILD_DIR="$dir"
    unset WINEPREFIX
    . "$ROOT/scripts/wine-env.sh"
    wine_prefix_ensure
    trap wine_server_stop EXIT
    wine_server_start
    cd "$dir"
    echo "== tests: $arch"
    ctest --output-on-failure -j"${TEST_JOBS:-2}" "$@"
  ) || status=1
  # PRUNE_PREFIXES=1 (CI): a tree's Wine prefixes go once its tests ran, so
  # that the next tree's run has the disk space they held.
  if [ "${PRUNE_PREFIXES:-0}" = 1 ]; then
    (export BUILD_DIR="$dir"; unset WINEPREFIX; . "$ROOT/scripts/wine-env.sh"; wine_server_stop; wineserver -w || true)
    rm -rf "$dir/wineprefix" "$dir/scaletest-wineprefix" || true
  fi
done
exit $status
