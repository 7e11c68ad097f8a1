#!/usr/bin/env bash
# The demo: installs what is missing, builds, prepares the build's Wine
# prefix, registers the service object and the simulated device access
# control, configures a scale entry with scaletool and runs a narrated session
# against the simulated scale. Stops the Wine server it started on the way out.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/builddirs.sh"   # runs in the 32-bit tree, $BUILD_DIR
NAME="${DEMO_SCALE:-DemoScale}"
ADDR_SLOT=1 ADDR_PORT=1 ADDR_DEVICE=0

say() { printf '\n>>> %s\n' "$*"; }

say "Installing what is missing and building what the demo runs (scripts/build.sh)"
# The 32-bit tree only, and in it only the two servers and the three programs
# the demo runs, not the tests.
ARCHES="${ARCHES:-i686}" BUILD_TARGETS="varnopos_scale VarnOposSim scaletool scaledemo scalesim" \
  bash "$ROOT/scripts/build.sh"

. "$ROOT/scripts/wine-env.sh"
say "Preparing the Wine prefix $WINEPREFIX"
wine_prefix_ensure
# A persistent server with Wine's services, started with closed pipes so that
# nothing keeps this shell's output open; stopped on the way out. A server
# that was already running (someone else's session) is left alone.
started_server=0
stop_server() { if [ "$started_server" -eq 1 ]; then wine_server_stop; fi; }
trap stop_server EXIT
if wineserver -p </dev/null >/dev/null 2>&1; then started_server=1; fi
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

say "Registering the service object and the simulated scale control"
bash "$ROOT/scripts/register.sh" "$BUILD_DIR"

TOOL="$BUILD_DIR/tools/scaletool.exe"
PANEL="$BUILD_DIR/devicecontrol/scalesim.exe"
ADDR="$ADDR_SLOT:$ADDR_PORT:$ADDR_DEVICE"

say "Configuring the device entry '$NAME': scaletool configure $NAME --slot $ADDR_SLOT --port $ADDR_PORT --device $ADDR_DEVICE --weight-mode kg"
wine "$TOOL" configure "$NAME" --slot "$ADDR_SLOT" --port "$ADDR_PORT" --device "$ADDR_DEVICE" \
  --weight-mode kg --zero-scale 1 --upos 1.7 </dev/null

say "The narrated session (tools/demo.cpp): the POS application and the scale on the counter"
status=0
wine "$BUILD_DIR/tools/scaledemo.exe" "$NAME" </dev/null || status=$?

say "The same from two consoles: the panel puts a weight on the scale, scaletool reads it"
echo "\$ scalesim weight $ADDR 750        # the scale's side (a second process)"
wine "$PANEL" weight "$ADDR" 750 </dev/null
echo
echo "\$ scaletool read $NAME"
wine "$TOOL" read "$NAME" </dev/null || status=$?
echo "\$ scalesim offline $ADDR; scaletool read $NAME"
wine "$PANEL" offline "$ADDR" </dev/null
echo
wine "$TOOL" read "$NAME" </dev/null && status=1 || echo "(exit status $?: the OPOS result code)"
wine "$PANEL" reset "$ADDR" </dev/null >/dev/null

say "Live weight at UnifiedPOS 1.13: the entry switched, scaletool watch while the panel moves the weight"
echo "\$ scaletool configure $NAME --upos 1.13"
wine "$TOOL" configure "$NAME" --upos 1.13 </dev/null | grep -E '^(updated|  level:)' || true
wine "$PANEL" weight "$ADDR" 1250 </dev/null >/dev/null
echo "\$ scaletool watch $NAME --seconds 5   (meanwhile: scalesim weight $ADDR 2100 --flags 1; ... 2460; ... 0)"
wine "$TOOL" watch "$NAME" --seconds 5 </dev/null &
watcher=$!
sleep 1.5; wine "$PANEL" weight "$ADDR" 2100 --flags 1 </dev/null >/dev/null
sleep 1; wine "$PANEL" weight "$ADDR" 2460 </dev/null >/dev/null
sleep 1; wine "$PANEL" weight "$ADDR" 0 </dev/null >/dev/null
wait "$watcher" || status=$?
echo "\$ scaletool configure $NAME --upos 1.7     # back to the default level"
wine "$TOOL" configure "$NAME" --upos 1.7 </dev/null | grep -E '^  level:' || true
wine "$PANEL" reset "$ADDR" </dev/null >/dev/null

if [ "$status" -eq 0 ]; then
  say "Demo complete. To run the tools by hand, in this shell:"
  echo "  export WINEPREFIX='$WINEPREFIX' WINEDEBUG=-all WINEDLLOVERRIDES='${WINEDLLOVERRIDES:-mscoree,mshtml=}'"
  echo "  wine '$TOOL' --help"
  echo "  wine '$TOOL' log $NAME --last 5"
  echo "(the Wine server this demo started is stopped now; the first command starts it again)"
else
  say "Demo finished with problems (exit status $status); see the lines marked UNEXPECTED above"
fi
exit "$status"
