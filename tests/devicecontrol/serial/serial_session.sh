#!/usr/bin/env bash
# A scripted session against the scale emulator over a pseudo-terminal pair
# linked into the build's Wine prefix as COM9, through scaletool and the
# service object exactly as a POS application reaches them: stable weight,
# motion then settle, over capacity, units, garbage, silence, a reply after
# its deadline, offline and back online, the port going away, a second
# process's claim refused while the port is held, the stx protocol, lines a
# continuous scale sent while the port was closed, a CAS scale that is not
# ready, a Dialog 06 checkout scale and its protected polynomial, and an
# unconfigured address without the simulator.
#   tests/devicecontrol/serial/serial_session.sh BUILD_DIR
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
. "$ROOT/tests/support/emusession.sh"
emu_session "${1:-}" COM9
NAME=SerialSession

cleanup() {
  stop_emulator
  wine "$TOOL" configure "$NAME" --remove </dev/null >/dev/null 2>&1
  wine "$TOOL" configure "${NAME}Lb" --remove </dev/null >/dev/null 2>&1
  wine "$TOOL" configure "${NAME}None" --remove </dev/null >/dev/null 2>&1
  simulated 1
  rm -rf "$WORK"
}
trap cleanup EXIT

simulated() {
  for view in 32 64; do
    wine reg add 'HKLM\SOFTWARE\VarnOpos\DeviceControl' /v SimulatedScales /t REG_DWORD /d "$1" /f /reg:$view \
      </dev/null >/dev/null 2>&1
  done
}
read_case() {  # read_case NAME STATE EXPECTED-STATUS EXPECTED-OUTPUT [tool options]
  local name="$1" st="$2" status="$3" want="$4"
  shift 4
  state "$st"
  local out
  out="$(tool read "$NAME" "$@")"
  check "$name" "$status" "$want" $? "$out"
  # A failed read never prints a weight.
  if [ "$status" -ne 0 ] && [[ "$out" =~ [0-9]\.[0-9]{3} ]]; then
    echo "FAIL $name: a weight was printed: $out"
    failures=$((failures + 1))
  fi
}
# Waits up to 30 s for a line matching a pattern in a file.
wait_line() {
  for _ in $(seq 1 300); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

state '{"protocol": "ecr", "weight": "01.250", "units": "KG"}'
start_emulator

# 8N1: the kernels of some build machines refuse parity settings on a
# pseudo-terminal; the emulator does not care about the framing.
tool configure "$NAME" --slot 2a --port 1 --device 0 --weight-mode kg --serial $PORT --protocol ecr \
  --framing 8N1 --reply-timeout 300 >/dev/null
check "configure --serial" 0 "" $? ""
out="$(tool list)"
check "list shows the serial settings" 0 "device: serial scale on COM9, protocol ecr, 9600 8N1, reply timeout 300 ms" \
  $? "$out"

read_case "stable weight" '{"weight": "01.250", "units": "KG"}' 0 "^1\.250 kg$"
read_case "a weight finer than a gram" '{"weight": "1.2346", "units": "kg"}' 111 ""
read_case "over capacity" '{"mode": "over"}' 114 ""
read_case "pounds on a kilogram entry" '{"weight": "02.46", "units": "LB"}' 111 ""
read_case "ounces" '{"weight": "12.5", "units": "OZ"}' 111 ""
# Bad replies to the weight request: a failed read, never a weight.
read_case "garbage" '{"mode": "garbage", "modeFor": "W"}' 111 ""
read_case "two decimal points" '{"weight": "1.2.50", "units": "KG"}' 111 ""
read_case "noise before the frame is skipped" '{"mode": "raw", "modeFor": "W", "raw": "xx\\n01.250KG\\r\\n00\\r\\x03"}' 0 "^1\.250 kg$"
read_case "no terminator" '{"mode": "raw", "modeFor": "W", "raw": "\\n01.250KG\\r\\n00\\r"}' 111 ""
read_case "a frame too long" '{"mode": "raw", "modeFor": "W", "raw": "\\n0000000000000000000000000000001.250KG\\r\\n00\\r\\x03"}' 111 ""
read_case "RAM error" '{"mode": "ramerror"}' 111 ""
read_case "faulty calibration" '{"mode": "calerror"}' 111 ""
read_case "silence after the claim" '{"mode": "silent", "modeFor": "W"}' 111 ""
grep -qE "the scale does not answer \(no reply within 300 ms.*\): check the cable and the COM port" "$WORK/err"
check "  ... says why, from the call log, and what to check" 0 "" $? "$(cat "$WORK/err")"
# At 1.13 the external health check reads the scale: it passes on one that
# answers and fails on one that has gone silent since it was claimed.
tool configure "$NAME" --upos 1.13 >/dev/null
state '{"weight": "01.250", "units": "KG"}'
out="$(tool health "$NAME" --level 2)"
check "1.13 external health check, the scale answers" 0 \
  "CheckHealthText: External HCheck: the scale answered, 1\.250 kg stable" $? "$out"
state '{"mode": "silent", "modeFor": "W"}'
out="$(tool health "$NAME" --level 2)"
check "1.13 external health check, the scale is silent" 111 \
  "CheckHealthText: External HCheck: the scale did not answer \(no reply within 300 ms\)" $? "$out"
read_case "1.13 silence after the claim" '{"mode": "silent", "modeFor": "W"}' 111 ""
grep -qE "OPOS_E_FAILURE \(111\): the scale does not answer \(no reply within 300 ms.*\): check the cable and the COM port" \
  "$WORK/err"
check "  ... says why from the device's number" 0 "" $? "$(cat "$WORK/err")"
tool configure "$NAME" --upos 1.7 >/dev/null
read_case "a frame split across reads" '{"weight": "01.250", "units": "KG", "splitMs": 60}' 0 "^1\.250 kg$"
read_case "a slow reply within the timeout" '{"weight": "01.250", "units": "KG", "delayMs": 150}' 0 "^1\.250 kg$"
# A scale that does not answer (or answers garbage) when the application
# claims it is offline at once.
read_case "silence" '{"mode": "silent"}' 108 ""
read_case "garbage at the claim" '{"mode": "garbage"}' 108 ""
read_case "a reply slower than the timeout" '{"weight": "01.250", "units": "KG", "delayMs": 600}' 108 ""
# The emulator answers one request at a time: let it send that late reply
# before the next session, or that session would read it as the answer to
# its own request.
sleep 0.5
read_case "back after silence" '{"weight": "01.250", "units": "KG"}' 0 "^1\.250 kg$"

# One reply 530 ms late (past the reply timeout), and the load changes while
# it is on its way: the read waits it out, asks again and shows the weight
# now, never the late reply's.
lates=$(grep -c ' late ' "$WORK/emu.log")
state '{"weight": "01.250", "units": "KG", "lateOnceMs": 530}'
wine "$TOOL" read "$NAME" </dev/null >"$WORK/late" 2>"$WORK/err" &
reader=$!
for _ in $(seq 1 300); do [ "$(grep -c ' late ' "$WORK/emu.log")" -gt "$lates" ] && break; sleep 0.05; done
state '{"weight": "02.500", "units": "KG"}'
wait "$reader"
check "a reply after its deadline is not the weight" 0 "^2\.500 kg$" $? "$(tr -d '\r' <"$WORK/late")"
read_case "  ... nor the next read's" '{"weight": "02.500", "units": "KG"}' 0 "^2\.500 kg$"

# Motion, then the load settles while the read waits.
state '{"mode": "motion"}'
wine "$TOOL" read "$NAME" --timeout 10000 </dev/null >"$WORK/settle" 2>"$WORK/err" &
reader=$!
wait_line "$WORK/emu.log" "W -> b'\\\\n10"
state '{"weight": "00.750", "units": "KG"}'
wait "$reader"
check "motion then settle" 0 "^0\.750 kg$" $? "$(tr -d '\r' <"$WORK/settle")"

# Offline and back online: a watching application sees the power events;
# meanwhile a second process cannot claim the scale whose port it holds.
state '{"weight": "01.250", "units": "KG"}'
wine "$TOOL" watch "$NAME" --seconds 30 --interval 200 </dev/null >"$WORK/watch" 2>&1 &
watcher=$!
wait_line "$WORK/watch" "data: 1\.250 kg"
check "watch reads" 0 "" $? ""
out="$(tool read "$NAME" --claim-timeout 500)"
check "a second process's claim is refused" 102 "" $? "$out"
state '{"mode": "silent"}'
wait_line "$WORK/watch" "status: 2004"
check "silence takes the scale offline" 0 "" $? ""
state '{"weight": "02.000", "units": "KG"}'
wait_line "$WORK/watch" "status: 2001"
check "the scale comes back online" 0 "" $? ""
wait_line "$WORK/watch" "data: 2\.000 kg"
check "and weighs again" 0 "" $? ""
state '{"weight": "02.000", "units": "KG", "present": false}'
for _ in $(seq 1 300); do [ "$(grep -c 'status: 2004' "$WORK/watch")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c 'status: 2004' "$WORK/watch")" -ge 2 ]
check "the port going away takes the scale offline" 0 "" $? ""
state '{"weight": "03.000", "units": "KG", "present": true}'
for _ in $(seq 1 300); do [ "$(grep -c 'status: 2001' "$WORK/watch")" -ge 2 ] && break; sleep 0.1; done
wait_line "$WORK/watch" "data: 3\.000 kg"
check "the port comes back" 0 "" $? ""
# The watcher releases and closes the scale when its time is up.
wait "$watcher"
check "the watching application ends cleanly" 0 "" $? ""
if [ "$failures" -ne 0 ]; then echo "the watching application wrote:"; cat "$WORK/watch"; fi
out="$(tool read "$NAME")"
check "released: another process reads" 0 "^3\.000 kg$" $? "$out"

# The stx protocol, in both units.
tool configure "$NAME" --serial $PORT --protocol stx --framing 8N1 >/dev/null
read_case "stx stable weight" '{"protocol": "stx", "weight": "01.250"}' 0 "^1\.250 kg$"
read_case "stx motion" '{"protocol": "stx", "mode": "motion"}' 112 "" --timeout 400
read_case "stx over capacity" '{"protocol": "stx", "mode": "over"}' 114 ""
read_case "stx zero error" '{"protocol": "stx", "mode": "zeroerror"}' 111 ""
tool configure "${NAME}Lb" --slot 2a --port 1 --device 0 --weight-mode lb --serial $PORT --protocol stx \
  --framing 8N1 >/dev/null
state '{"protocol": "stx", "weight": "002.46"}'
out="$(tool read "${NAME}Lb")"
check "stx pounds" 0 "^2\.460 lb$" $? "$out"

# A scale that sends on its own showed 9.999 kg while no application held the
# port: the pseudo-terminal keeps its lines, as a USB adapter can, until its
# buffer is full (about 20 KB; 1500 lines are more). Then the load moves. The
# read sees the motion, never the old lines.
tool configure "$NAME" --serial $PORT --protocol continuous --framing 8N1 >/dev/null
old=$(grep -c '9\.999kg' "$WORK/emu.log")
state '{"protocol": "continuous", "weight": "9.999", "units": "kg", "periodMs": 1}'
for _ in $(seq 1 300); do [ "$(grep -c '9\.999kg' "$WORK/emu.log")" -gt $((old + 1500)) ] && break; sleep 0.1; done
read_case "lines sent while the port was closed are not read" \
  '{"protocol": "continuous", "weight": "1.250", "units": "kg", "periodMs": 50, "mode": "motion"}' 112 "" --timeout 600

# A CAS scale that answers ENQ with NAK is there but not ready: no weight
# before the timeout, and never offline.
tool configure "$NAME" --serial $PORT --protocol cas --framing 8N1 >/dev/null
read_case "cas stable weight" '{"protocol": "cas", "weight": "01.250", "units": "KG"}' 0 "^1\.250 kg$"
read_case "cas not ready (NAK): a timeout, not offline" \
  '{"protocol": "cas", "weight": "01.250", "units": "KG", "nak": true}' 112 "" --timeout 600

# A Dialog 06 checkout scale: its polynomial configured protected, read
# through the service object as an application without prices reads it (the
# scale weighs at unit price 0).
tool configure "$NAME" --serial $PORT --protocol dialog06 --framing 8N1 >/dev/null
check "configure a dialog06 scale" 0 "" $? ""
out="$(tool configure "$NAME" --checksum-polynomial 1A2G3)"
status=$?
check "a polynomial that is not one is refused" 1 "" $status "$out"
if grep -q "1A2G3" "$WORK/err"; then echo "FAIL the refusal repeats what was typed"; failures=$((failures + 1)); fi
out="$(printf '1A2B3\n' | wine "$TOOL" configure "$NAME" --checksum-polynomial - 2>"$WORK/err" | tr -d '\r')"
check "configure --checksum-polynomial - reads it from standard input" 0 "checksum polynomial: configured" $? "$out"
if [[ "$out" =~ 1A2B3|1a2b3 ]]; then echo "FAIL configure shows the polynomial"; failures=$((failures + 1)); fi
for view in 32 64; do
  value="$(wine reg query 'HKLM\SOFTWARE\VarnOpos\DeviceControl\Devices\2a-01-00' /v ChecksumPolynomial /reg:$view \
    </dev/null 2>/dev/null | tr -d '\r')"
  [[ "$value" =~ REG_BINARY ]] && ! [[ "$value" =~ 1A2B3|1a2b3|B3A201|01A2B3 ]]
  check "the $view-bit registry holds it encrypted, not in the clear" 0 "" $? ""
done
out="$(tool list)"
check "list says the polynomial is configured" 0 "checksum polynomial: configured" $? "$out"
if [[ "$out" =~ 1A2B3|1a2b3 ]]; then echo "FAIL list shows the polynomial"; failures=$((failures + 1)); fi
read_case "dialog06 weight after the checksum dialogue" \
  '{"protocol": "dialog06", "weight": "01.250", "units": "KG", "polynomial": "1A2B3", "checksumNow": true}' 0 "^1\.250 kg$"
read_case "dialog06 a wrong polynomial lets no weight through" \
  '{"protocol": "dialog06", "weight": "01.250", "units": "KG", "polynomial": "18005", "checksumNow": true}' 111 ""
out="$(tool configure "$NAME" --checksum-polynomial none)"
check "--checksum-polynomial none removes it" 0 "" $? "$out"
[[ "$out" =~ "checksum polynomial" ]] && { echo "FAIL still configured: $out"; failures=$((failures + 1)); }
read_case "dialog06 without a polynomial" \
  '{"protocol": "dialog06", "weight": "01.250", "units": "KG", "polynomial": "1A2B3", "checksumNow": true}' 111 ""
out="$(tool log "$NAME" --failures --last 3)"
check "  ... the call log says what to configure" 0 "946.*the scale asks for the checksum dialogue; configure its polynomial" \
  $? "$out"
out="$(tool configure "$NAME" --protocol ecr --checksum-polynomial 1A2B3)"
check "a polynomial for another protocol is refused" 1 "" $? "$out"

# The control called directly, the way the service object calls it.
SCALEEMU_STATE="$(winepath -w "$STATE" 2>/dev/null)" SCALEEMU_LOG="$(winepath -w "$WORK/emu.log" 2>/dev/null)" \
  SCALEEMU_PORT=$PORT \
  wine "$BUILD_DIR/tests/devicecontrol/devicecontrol_serialcontrol.exe" </dev/null >"$WORK/control" 2>&1
status=$?
check "the control's serial scale (devicecontrol_serialcontrol)" 0 "" $status ""
[ "$status" -eq 0 ] || cat "$WORK/control"
grep -q "PASSED  \] 48 tests" "$WORK/control"
check "  ... all 48 of its tests ran" 0 "" $? ""

# Without the simulator, an address nobody configured is not there.
simulated 0
tool configure "${NAME}None" --slot 2b --port 1 --device 0 --weight-mode kg >/dev/null
out="$(tool read "${NAME}None")"
check "unconfigured address without the simulator" 108 "" $? "$out"
grep -q "OpenResult 401, device error 317" "$WORK/err"
check "  ... reported as OpenResult 401, device error 317" 0 "" $? ""
simulated 1

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; emulator log:"
  tail -40 "$WORK/emu.log"
  exit 1
fi
echo "serial session: all checks passed"
