#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds, prepares the Wine
# prefix, registers the servers and prints scalebench's figures and table.
# Arguments go to scalebench (--quick, --only dispatch,sync,...).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/build.sh"
. "$ROOT/scripts/wine-env.sh"
wine_prefix_ensure
trap wine_server_stop EXIT
wine_server_start
bash "$ROOT/scripts/register.sh" "$BUILD_DIR" >/dev/null
wine "$BUILD_DIR/bench/scalebench.exe" "$@"
