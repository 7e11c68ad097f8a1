#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds, prepares the Wine
# prefix, registers the servers and prints scalebench's figures and table.
# Arguments go to scalebench (--quick, --only dispatch,sync,...,serial).
#
# For the serial line it starts two emulated scales paced at 9600 baud on
# pseudo-terminals linked into the prefix as COM21 (read through the service
# object, and a checkout scale's priced reads through the device access
# control) and COM22 (the raw request and reply, and the raw dialogue), both
# reading one state file.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/builddirs.sh"   # runs in the 32-bit tree, $BUILD_DIR
bash "$ROOT/scripts/build.sh"
. "$ROOT/scripts/wine-env.sh"
wine_prefix_ensure

SERIAL_DIR="$(mktemp -d)"
SERIAL_PORTS=(21 22)
emus=()
cleanup() {
  for pid in "${emus[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  wine_server_stop
  rm -rf "$SERIAL_DIR"
}
trap cleanup EXIT
wine_server_start
bash "$ROOT/scripts/register.sh" "$BUILD_DIR" >/dev/null

if command -v python3 >/dev/null; then
  printf '{"protocol": "ecr", "weight": "01.250", "units": "KG", "wireBaud": 9600}\n' >"$SERIAL_DIR/state.json"
  for n in "${SERIAL_PORTS[@]}"; do
    python3 "$ROOT/devicecontrol/serial/scaleemu.py" --link "$WINEPREFIX/dosdevices/com$n" \
      --state "$SERIAL_DIR/state.json" --wire-baud 9600 &
    emus+=($!)
  done
  for n in "${SERIAL_PORTS[@]}"; do
    for _ in $(seq 1 100); do [ -L "$WINEPREFIX/dosdevices/com$n" ] && break; sleep 0.05; done
  done
  export SCALEBENCH_SERIAL="COM${SERIAL_PORTS[0]},COM${SERIAL_PORTS[1]},$(winepath -w "$SERIAL_DIR/state.json" 2>/dev/null)"
fi
wine "$BUILD_DIR/bench/scalebench.exe" "$@"
