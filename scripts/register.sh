#!/usr/bin/env bash
# Registers the service object and our device access control in the build's
# Wine prefix (never in the user's own prefix), and switches the simulated
# scale on there: the tests and the demo weigh on it.
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/wine-env.sh"
wine_prefix_ensure
for dll in "$BUILD_DIR/src/VarnOposScale.dll" "$BUILD_DIR/devicecontrol/VarnOposSim.dll"; do
  if [ -f "$dll" ]; then
    wine regsvr32 /s "$(winepath -w "$dll" 2>/dev/null)" </dev/null
    echo "registered $(basename "$dll")"
  fi
done
for view in 32 64; do
  wine reg add 'HKLM\SOFTWARE\VarnOpos\DeviceControl' /v SimulatedScales /t REG_DWORD /d 1 /f /reg:$view \
    </dev/null >/dev/null 2>&1
done
echo "simulated scales switched on"
