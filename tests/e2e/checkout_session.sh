#!/usr/bin/env bash
# A price-computing checkout scale end to end: a Dialog 06 entry at
# UnifiedPOS 1.14 on the scale emulator over a pseudo-terminal pair linked
# into the build's Wine prefix as COM8, read through scaletool, the service
# object and the device control exactly as a POS application reaches them.
# The weight, unit price and price printed are the scale's (the emulator
# computes the price to pay, rounded half up); each refusal of the scale
# ends the read with its code.
#   tests/e2e/checkout_session.sh BUILD_DIR
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
. "$ROOT/tests/support/emusession.sh"
emu_session "${1:-}" COM8
NAME=CheckoutSession

cleanup() {
  stop_emulator
  wine "$TOOL" configure "$NAME" --remove </dev/null >/dev/null 2>&1
  wine "$TOOL" configure "${NAME}Ecr" --remove </dev/null >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

# read_case NAME STATE EXPECTED-STATUS EXPECTED-OUTPUT STDERR-REGEX [read options]
read_case() {
  local name="$1" st="$2" status="$3" want="$4" err="$5"
  shift 5
  state "$st"
  local out
  out="$(tool read "$NAME" "$@")"
  check "$name" "$status" "$want" $? "$out" "$err"
}

SCALE='"protocol": "dialog06", "units": "KG", "polynomial": "1A2B3"'
state "{$SCALE, \"weight\": \"01.234\"}"
start_emulator

# 8N1: the kernels of some build machines refuse parity settings on a
# pseudo-terminal; the emulator does not care about the framing.
tool configure "$NAME" --slot 2c --port 1 --device 0 --weight-mode kg --serial $PORT --protocol dialog06 \
  --framing 8N1 --upos 1.14 >/dev/null
check "configure a dialog06 entry at 1.14" 0 "" $? ""
out="$(printf '1A2B3\n' | wine "$TOOL" configure "$NAME" --checksum-polynomial - 2>"$WORK/err" | tr -d '\r')"
check "its polynomial" 0 "level: UnifiedPOS 1.14" $? "$out"

out="$(tool info "$NAME")"
check "info: the 1.14 service object" 0 "ServiceObjectVersion: 1014000" $? "$out"
check "info: the scale computes the price" 0 "CapPriceCalculating: 1 \(the scale computes the price\)" 0 "$out"
check "info: it takes a tare" 0 "CapTareWeight: 1" 0 "$out"
check "info: the unit price per another weight unit" 0 "CapSetUnitPriceWithWeightUnit: 1" 0 "$out"
check "info: no live weight" 0 "CapStatusUpdate: 0" 0 "$out"

# The scale asks for the checksum dialogue after power-on: the first read
# passes it and weighs.
read_case "1.234 kg at 2.50/kg" "{$SCALE, \"weight\": \"01.234\"}" 0 "^1\.234 kg at 2\.50/kg = 3\.09$" "" \
  --unit-price 2.50
read_case "with a tare of 100 g: the net weight and its price" "{$SCALE, \"weight\": \"01.234\"}" 0 \
  "^1\.134 kg at 2\.50/kg = 2\.84$" "" --unit-price 2.50 --tare 0.100
read_case "a unit price the scale's digits cannot carry" "{$SCALE, \"weight\": \"01.234\"}" 106 "^$" \
  "unit price 2\.505 is refused" --unit-price 2.505
read_case "a tare beyond the scale's four digits" "{$SCALE, \"weight\": \"01.234\"}" 106 "^$" \
  "tare 10\.000 is refused" --unit-price 2.50 --tare 10.000
read_case "the same weighing asked twice" "{$SCALE, \"weight\": \"00.777\", \"once\": true}" 114 \
  "^0\.777 kg at 1\.00/kg = 0\.78$" "same weight \(203\)" --unit-price 1.00 --count 2
read_case "below the minimum weight" "{$SCALE, \"weight\": \"00.010\", \"minimumWeight\": 40}" 114 "^$" \
  "underweight \(204\)" --unit-price 2.50
read_case "under zero" "{$SCALE, \"mode\": \"under\"}" 114 "^$" "under zero \(202\)" --unit-price 2.50
read_case "over capacity" "{$SCALE, \"mode\": \"over\"}" 114 "^$" "overweight \(201\)" --unit-price 2.50
read_case "the scale refuses the unit price (status 11)" "{$SCALE, \"weight\": \"01.234\", \"priceStatus\": \"11\"}" \
  106 "^$" "refused the unit price.*941" --unit-price 2.50
read_case "the scale's general error (status 01)" "{$SCALE, \"weight\": \"01.234\", \"status\": \"01\"}" \
  111 "^$" "944.*general error" --unit-price 2.50
read_case "in motion until the timeout" "{$SCALE, \"mode\": \"motion\"}" 112 "^$" "no stable weight within 800 ms" \
  --unit-price 2.50 --timeout 800
read_case "back to a weighing after the refusals" "{$SCALE, \"weight\": \"02.000\"}" 0 "^2\.000 kg at 3\.99/kg = 7\.98$" \
  "" --unit-price 3.99
# An application that sets no price reads the weight as before.
read_case "a read without a price" "{$SCALE, \"weight\": \"01.500\"}" 0 "^1\.500 kg$" ""
# A scale that computes no price says so.
tool configure "${NAME}Ecr" --slot 2d --port 1 --device 0 --weight-mode kg --upos 1.14 >/dev/null
out="$(tool read "${NAME}Ecr" --unit-price 2.50)"
check "--unit-price on a scale that computes no price" 106 "^$" $? "$out" "computes no price"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; emulator log:"
  tail -40 "$WORK/emu.log"
  exit 1
fi
echo "checkout session: all checks passed"
