# What a scripted session against the scale emulator needs, sourced by the
# session scripts after they set ROOT: the build's Wine environment, the
# tool, a work folder with the emulator's state file, and
#   emu_session BUILD_DIR COMn   the port the emulator links into the prefix
#   state JSON                   the emulator's next state, written whole
#   tool ARGS...                 scaletool, stdin closed, stderr kept in $WORK/err
#   check NAME EXPECTED-STATUS EXPECTED-OUTPUT-REGEX ACTUAL-STATUS ACTUAL-OUTPUT [STDERR-REGEX]
#   start_emulator               starts it on $STATE, logging to $WORK/emu.log
#   stop_emulator                for the script's clean-up
# Failed checks are counted in $failures.

emu_session() {
  export BUILD_DIR="$(cd "${1:?build dir}" && pwd)"
  . "$ROOT/scripts/wine-env.sh"
  TOOL="$BUILD_DIR/tools/scaletool.exe"
  PORT="$2"
  WORK="$(mktemp -d)"
  STATE="$WORK/state.json"
  LINK="$WINEPREFIX/dosdevices/$(printf '%s' "$PORT" | tr 'A-Z' 'a-z')"
  failures=0
  emu=""
}

state() { printf '%s\n' "$1" >"$STATE.tmp" && mv "$STATE.tmp" "$STATE"; }
tool() { wine "$TOOL" "$@" </dev/null 2>"$WORK/err" | tr -d '\r'; }

check() {
  local err
  err="$(tr -d '\r' <"$WORK/err" 2>/dev/null)"
  if [ "$4" -eq "$2" ] && [[ "$5" =~ $3 ]] && [[ "$err" =~ ${6:-} ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1: status $4 (expected $2), output '$5' (expected /$3/), stderr '$err' (expected /${6:-}/)"
    failures=$((failures + 1))
  fi
}

start_emulator() {
  python3 "$ROOT/devicecontrol/serial/scaleemu.py" --link "$LINK" --state "$STATE" --log "$WORK/emu.log" &
  emu=$!
  for _ in $(seq 1 100); do [ -L "$LINK" ] && break; sleep 0.05; done
  [ -L "$LINK" ] || { echo "FAIL the emulator made no port"; exit 1; }
}

stop_emulator() { [ -n "$emu" ] && kill "$emu" 2>/dev/null && wait "$emu" 2>/dev/null; }
