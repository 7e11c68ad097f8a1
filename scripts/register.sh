#!/usr/bin/env bash
# Registers the service object and the simulated device access control in
# the build's Wine prefix (never in the user's own prefix).
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/wine-env.sh"
wine_prefix_ensure
for dll in "$BUILD_DIR/src/VarnOposScale.dll" "$BUILD_DIR/sim/VarnOposSim.dll"; do
  if [ -f "$dll" ]; then
    wine regsvr32 /s "$(winepath -w "$dll" 2>/dev/null)" </dev/null
    echo "registered $(basename "$dll")"
  fi
done
