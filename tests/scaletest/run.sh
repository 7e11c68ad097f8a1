#!/usr/bin/env bash
# The scale test window under a real X server: Xvfb on a free display, a Wine
# prefix of its own with the X11 driver, the servers registered there and a
# device entry for the simulated scale. The window is driven by messages
# (drive.exe) while the simulator's panel (scalesim.exe) changes the scale;
# every check is on the texts the window shows. Screenshots of the window go
# to the build's artifacts folder.
#   run.sh BUILD_DIR SCENARIO TOOL PANEL WINDOW DRIVE
# SCENARIO: buttons | live | liveweight; then the programs scaletool.exe, scalesim.exe,
# scaletest.exe and drive.exe of the build.
set -euo pipefail
BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
SCENARIO="${2:?scenario}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ART="$BUILD_DIR/artifacts"
WORK="$BUILD_DIR/tests/scaletest/$SCENARIO"
mkdir -p "$ART" "$WORK"

export WINEPREFIX="$BUILD_DIR/scaletest-wineprefix"
export BUILD_DIR
. "$ROOT/scripts/wine-env.sh"

XVFB_PID=""
WINDOW_PID=""
cleanup() {
  set +e
  if [ -n "$WINDOW_PID" ]; then kill "$WINDOW_PID" 2>/dev/null; fi
  wineserver -k </dev/null >/dev/null 2>&1
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null; wait "$XVFB_PID" 2>/dev/null; fi
}
trap cleanup EXIT

# An X server of our own, on whatever display number is free.
: >"$WORK/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$WORK/display" </dev/null >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { echo "Xvfb did not start:"; cat "$WORK/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$WORK/display")"
echo "X server on $DISPLAY"

# The prefix: created once, then always set to the X11 driver (the suite's
# own prefix uses the null driver for its hidden windows).
wine_prefix_ensure
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11 /f </dev/null >/dev/null 2>&1
wineserver -p </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
bash "$ROOT/scripts/register.sh" "$BUILD_DIR" >/dev/null
# The simulated scale answers unconfigured addresses on this machine.
for view in 32 64; do
  wine reg add 'HKLM\SOFTWARE\VarnOpos\DeviceControl' /v SimulatedScales /t REG_DWORD /d 1 /f /reg:$view \
    </dev/null >/dev/null 2>&1 || true
done

TOOL="${3:?scaletool.exe}"
PANEL="${4:?scalesim.exe}"
WINDOW="${5:?scaletest.exe}"
DRIVE="${6:?drive.exe}"
DUMP_WIN="$(winepath -w "$WORK/dump.txt" 2>/dev/null)"
ADDR=1:1:0

step() { echo "-- $*"; }
drive() { wine_start "$DRIVE" "$@"; }
panel() { wine_start "$PANEL" "$@" >/dev/null; }
dump() { drive expect-dump "$DUMP_WIN" "$@"; }
shot() {
  local name="$1" rect
  rect="$(drive rect | tr -d '\r')"
  xwd -root -display "$DISPLAY" -out "$WORK/$name.xwd"
  # shellcheck disable=SC2086
  python3 "$ROOT/tests/scaletest/xwd2png.py" "$WORK/$name.xwd" "$ART/$name.png" $rect
  echo "screenshot $ART/$name.png (window at $rect)"
}
start_window() {
  wine "$WINDOW" "$@" --dump "$DUMP_WIN" </dev/null >"$WORK/window.log" 2>&1 &
  WINDOW_PID=$!
  drive wait-window 60
}
close_window() {
  drive close 30
  wait "$WINDOW_PID"
  WINDOW_PID=""
}

wine "$TOOL" configure DemoScale --slot 1 --port 1 --device 0 --weight-mode kg </dev/null >/dev/null
panel reset "$ADDR"
panel weight "$ADDR" 1250

case "$SCENARIO" in
buttons)
  start_window DemoScale
  step "the picker shows the configured entry; nothing is open yet"
  drive expect Result '^ready'
  drive expect DeviceInfo 'address 1:1:0, kilogram, UnifiedPOS 1\.7,'
  drive expect State '^closed$'
  drive click ReadWeight
  drive expect Result '^ReadWeight\(3000\): OPOS_E_CLOSED \(101\)'

  step "open from the keyboard: Enter on the focused button"
  drive expect-focus Open
  drive key Return
  drive expect Result '^Open\(DemoScale\): OPOS_SUCCESS \(0\): success; extended 0$'
  drive key Tab
  drive expect-focus Close
  drive expect State '^not claimed$'
  dump '^property: State = 2 \(OPOS_S_IDLE\)$'
  dump '^property: MaximumWeight = 15000 \(15\.000 kg\)$'
  step "at 1.7 the later properties are not asked for and their boxes not usable"
  dump '^property: ScaleLiveWeight =  \(not at this level \(1\.7\.600\)\)$'
  dump '^usable: StatusNotify = 0$'
  dump '^usable: ZeroValid = 0$'
  drive click StatusNotify
  drive expect Result '^StatusNotify: not available'
  drive click ReadWeight
  drive expect Result '^ReadWeight\(3000\): OPOS_E_NOTCLAIMED \(103\)'

  step "a claim that waits for another application keeps the window answering"
  wine "$TOOL" watch DemoScale --seconds 10 </dev/null >"$WORK/holder.log" 2>&1 &
  HOLDER=$!
  for _ in $(seq 1 200); do grep -q '^watching' "$WORK/holder.log" 2>/dev/null && break; sleep 0.1; done
  drive set ClaimTimeout 4000
  drive click Claim
  drive expect Result '^ClaimDevice\(4000\): waiting\.\.\. [0-9.]+ s$' 3
  drive expect Result '^ClaimDevice\(4000\): OPOS_E_CLAIMED \(102\): the scale is claimed by another application \(scaletool\.exe, process [0-9]+\)' 20
  wait "$HOLDER" || true

  step "claim and enable"
  drive set ClaimTimeout 1000
  drive click Claim
  drive expect Result '^ClaimDevice\(1000\): OPOS_SUCCESS \(0\)'
  drive expect State '^not enabled$'
  dump '^property: Claimed = 1'
  drive click DeviceEnabled
  drive expect Result '^DeviceEnabled = 1: OPOS_SUCCESS \(0\)'
  dump '^check: DeviceEnabled = 1$'

  step "a synchronous read (Alt+W, the button's mnemonic)"
  drive key Alt+w
  drive expect Weight '^1\.250 kg$'
  drive expect State '^stable$'
  drive expect Result '^ReadWeight\(3000\): OPOS_SUCCESS \(0\): 1\.250 kg; extended 0$'
  panel weight "$ADDR" 900 --flags 1
  drive set ReadTimeout 500
  drive click ReadWeight
  drive expect Result '^ReadWeight\(500\): OPOS_E_TIMEOUT \(112\): no stable weight within 500 ms'
  drive expect State '^no stable weight$'
  step "a synchronous read that waits keeps the window answering and shows the wait"
  drive set ReadTimeout 4000
  drive click ReadWeight
  drive expect Result '^ReadWeight\(4000\): waiting\.\.\. [0-9.]+ s$' 3
  drive expect Result '^ReadWeight\(4000\): OPOS_E_TIMEOUT \(112\): no stable weight within 4000 ms'

  step "an asynchronous read through a data event"
  panel weight "$ADDR" 2000
  drive click AsyncMode
  dump '^check: AsyncMode = 1$'
  drive click DataEventEnabled
  dump '^check: DataEventEnabled = 1$'
  drive set ReadTimeout 3000
  drive click ReadWeight
  drive expect Result '^ReadWeight\(3000\): OPOS_SUCCESS \(0\): the weight follows as a data event'
  drive expect Weight '^2\.000 kg$'
  dump '^log: [0-9:.]+  data: 2\.000 kg$'
  dump '^property: DataEventEnabled = 0'

  step "overweight: the error event with the response given, and the state"
  panel weight "$ADDR" 16000 --flags 4
  drive click DataEventEnabled
  dump '^check: DataEventEnabled = 1$'
  drive click ReadWeight
  drive expect State '^overweight$'
  dump '^log: [0-9:.]+  error: OPOS_E_EXTENDED \(114\), extended 201 \(overweight\), locus OPOS_EL_INPUT \(2\), response OPOS_ER_CLEAR \(12\): overweight \(201\): the load is above the scale.s maximum$'

  step "offline: power notification, the status event and the state"
  panel weight "$ADDR" 1250
  drive click DeviceEnabled
  drive expect Result '^DeviceEnabled = 0: OPOS_SUCCESS'
  drive click PowerNotify
  drive expect Result '^PowerNotify = 1: OPOS_SUCCESS'
  drive click DeviceEnabled
  drive expect Result '^DeviceEnabled = 1: OPOS_SUCCESS'
  panel offline "$ADDR"
  drive expect State '^offline$'
  dump '^log: [0-9:.]+  status: 2004 \(OPOS_SUE_POWER_OFF_OFFLINE: the scale is off or offline\)$'
  dump '^property: PowerState = 2004 '
  drive set ReadTimeout 0
  drive click AsyncMode
  dump '^check: AsyncMode = 0$'
  drive click ReadWeight
  drive expect Result '^ReadWeight\(0\): OPOS_E_OFFLINE \(108\)'
  panel online "$ADDR"
  dump '^log: [0-9:.]+  status: 2001 '
  drive expect State '^online$'

  step "health check, direct I/O, clear input"
  drive click CheckHealth
  drive expect Result '^CheckHealth\(1\): OPOS_SUCCESS \(0\): success; extended [0-9]+; CheckHealthText "Internal HCheck Successful"$'
  drive click DirectIO
  drive expect Result '^DirectIO\(0, 0, ""\): OPOS_[A-Z_]+ \([0-9]+\): .*; data -?[0-9]+, string ".*"$'
  drive click ClearInput
  drive expect Result '^ClearInput: OPOS_SUCCESS \(0\)'

  step "zeroing"
  panel weight "$ADDR" 0
  panel zerotime "$ADDR" 5000
  drive click ZeroScale
  drive expect Result '^ZeroScale: OPOS_SUCCESS \(0\)'
  drive expect State '^zeroing$'
  drive set ReadTimeout 0
  drive click ReadWeight
  drive expect Result '^ReadWeight\(0\): OPOS_E_FAILURE \(111\): the scale is zeroing; read again when it has settled; extended 2$'
  drive expect State '^zeroing$'

  step "release and close"
  drive click Release
  drive expect Result '^ReleaseDevice: OPOS_SUCCESS \(0\)'
  drive expect State '^not claimed$'
  drive click Close
  drive expect Result '^Close: OPOS_SUCCESS \(0\)'
  drive expect State '^closed$'
  dump '^property: State = $'
  dump '^log: [0-9:.]+  call: Open\(DemoScale\): OPOS_SUCCESS'
  close_window
  ;;
live)
  step "scaletest DemoScale --open --claim --enable --live"
  start_window DemoScale --open --claim --enable --live
  drive expect Result '^DeviceEnabled = 1: OPOS_SUCCESS \(0\)' 30
  dump '^log: [0-9:.]+  call: ClaimDevice\(3000\): OPOS_SUCCESS'
  dump '^log: [0-9:.]+  call: PowerNotify = 1: OPOS_SUCCESS'
  dump '^check: Live = 1$'
  drive expect Weight '^1\.250 kg$'

  step "the weight follows the panel"
  panel weight "$ADDR" 3705
  drive expect Weight '^3\.705 kg$'
  drive expect State '^stable$'
  shot scaletest

  step "overweight"
  panel weight "$ADDR" 16000 --flags 4
  drive expect State '^overweight$'
  dump '^log: [0-9:.]+  error: OPOS_E_EXTENDED \(114\), extended 201 \(overweight\), .*response OPOS_ER_CLEAR \(12\)'
  panel weight "$ADDR" 1250
  drive expect Weight '^1\.250 kg$'
  drive expect State '^stable$'

  step "offline and back"
  panel offline "$ADDR"
  drive expect State '^offline$'
  drive expect Weight '^---$'
  dump '^log: [0-9:.]+  status: 2004 \(OPOS_SUE_POWER_OFF_OFFLINE'
  shot scaletest-offline
  panel online "$ADDR"
  drive expect Weight '^1\.250 kg$'
  drive expect State '^stable$'
  dump '^log: [0-9:.]+  status: 2001 '

  step "live off, then release: the weight goes with the claim; then close"
  drive click Live
  dump '^check: Live = 0$'
  dump '^log: [0-9:.]+  live reading off$'
  drive expect Weight '^1\.250 kg$'
  drive click Release
  drive expect Result '^ReleaseDevice: OPOS_SUCCESS \(0\)'
  drive expect Weight '^---$'
  close_window
  ;;
liveweight)
  wine "$TOOL" configure LiveScale --slot 1 --port 1 --device 0 --weight-mode kg --upos 1.13 </dev/null >/dev/null
  step "scaletest LiveScale --open --claim --enable --live at UnifiedPOS 1.13"
  start_window LiveScale --open --claim --enable --live
  drive expect DeviceInfo 'address 1:1:0, kilogram, UnifiedPOS 1\.13,'
  drive expect Result '^DeviceEnabled = 1: OPOS_SUCCESS \(0\)' 30
  dump '^log: [0-9:.]+  call: StatusNotify = 2: OPOS_SUCCESS'
  dump '^check: StatusNotify = 1$'
  dump '^usable: StatusNotify = 1$'
  dump '^usable: ZeroValid = 1$'
  dump '^check: Live = 0$'
  step "the stable weight on enable, then the display follows each state"
  drive expect Weight '^1\.250 kg$'
  drive expect State '^stable$'
  dump '^log: [0-9:.]+  status: 11 stable 1\.250 kg \(SCAL_SUE_STABLE_WEIGHT\)$'
  dump '^property: ScaleLiveWeight = 1250 '
  panel weight "$ADDR" 900 --flags 1
  drive expect State '^unstable$'
  drive expect Weight '^---$'
  panel weight "$ADDR" 2380
  drive expect Weight '^2\.380 kg$'
  drive expect State '^stable$'
  shot scaletest-liveweight
  panel weight "$ADDR" 0
  drive expect State '^zero$'
  drive expect Weight '^0\.000 kg$'
  panel weight "$ADDR" 16000 --flags 4
  drive expect State '^over capacity$'
  panel weight "$ADDR" 0 --flags 8
  drive expect State '^not ready$'
  panel weight "$ADDR" -20 --flags 2
  drive expect State '^under zero$'
  drive expect Weight '^---$'
  step "offline: the power event, and the state stays offline"
  panel weight "$ADDR" 1250
  drive expect State '^stable$'
  panel offline "$ADDR"
  drive expect State '^offline$'
  dump '^log: [0-9:.]+  status: 2004 .*\n.*status: 15 not ready'
  panel online "$ADDR"
  drive expect State '^stable$'
  drive expect Weight '^1\.250 kg$'

  step "StatusNotify changes only while disabled"
  drive click StatusNotify
  drive expect Result '^StatusNotify = 1: OPOS_E_ILLEGAL \(106\)'
  dump '^check: StatusNotify = 1$'
  drive click DeviceEnabled
  drive expect Result '^DeviceEnabled = 0: OPOS_SUCCESS'
  drive click StatusNotify
  drive expect Result '^StatusNotify = 1: OPOS_SUCCESS'
  dump '^check: StatusNotify = 0$'

  step "ZeroValid: a stable zero is a weight for ReadWeight"
  panel weight "$ADDR" 0
  drive click DeviceEnabled
  drive expect Result '^DeviceEnabled = 1: OPOS_SUCCESS'
  drive set ReadTimeout 500
  drive click ReadWeight
  drive expect Result '^ReadWeight\(500\): OPOS_E_TIMEOUT \(112\)'
  drive click ZeroValid
  drive expect Result '^ZeroValid = 1: OPOS_SUCCESS'
  dump '^check: ZeroValid = 1$'
  drive click ReadWeight
  drive expect Result '^ReadWeight\(500\): OPOS_SUCCESS \(0\): 0\.000 kg'
  close_window
  wine "$TOOL" configure LiveScale --remove </dev/null >/dev/null
  ;;
*)
  echo "unknown scenario $SCENARIO"; exit 2 ;;
esac
echo "scaletest $SCENARIO: all checks held"
