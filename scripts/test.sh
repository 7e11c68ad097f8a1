#!/usr/bin/env bash
# The test command: installs what is missing, builds, prepares the Wine
# prefix and runs the whole suite under Wine with CTest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/build.sh"
. "$ROOT/scripts/wine-env.sh"
wine_prefix_ensure
trap wine_server_stop EXIT
wine_server_start
cd "$BUILD_DIR"
ctest --output-on-failure -j"${TEST_JOBS:-2}" "$@"
