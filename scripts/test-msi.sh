#!/usr/bin/env bash
# Builds the installer from the 32-bit and 64-bit trees, installs it with the
# simulated scale into a fresh Wine prefix, reads a weight through the
# installed driver from a 32-bit and a 64-bit client, uninstalls and checks
# that nothing is left registered or installed.
#   scripts/test-msi.sh BUILD32 BUILD64 [OUT_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
B32="$(cd "${1:?32-bit build dir}" && pwd)"
B64="$(cd "${2:?64-bit build dir}" && pwd)"
OUT="${3:-$B32/installer}"
mkdir -p "$OUT"
MSI="$OUT/VarnOposScale.msi"
SIM_CLSID="$(grep -o 'CLSID_VarnOposSimControl = {[^;]*' "$ROOT/devicecontrol/control.cpp" >/dev/null && \
  python3 - "$ROOT/devicecontrol/control.cpp" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
m = re.search(r'CLSID_VarnOposSimControl = \{0x([0-9a-f]+), 0x([0-9a-f]+), 0x([0-9a-f]+), \{([^}]*)\}', t)
b = [int(x, 16) for x in re.findall(r'0x([0-9a-f]+)', m.group(4))]
print('{%08X-%04X-%04X-%02X%02X-%s}' % (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), b[0], b[1],
                                        ''.join('%02X' % x for x in b[2:])))
PY
)"
echo "msi: building $MSI"
(cd "$ROOT" && wixl -a x64 -D Build32="$(realpath --relative-to="$ROOT" "$B32")" \
  -D Build64="$(realpath --relative-to="$ROOT" "$B64")" -D SimClsid="$SIM_CLSID" \
  -o "$MSI" installer/varnopos.wxs 2>&1 | grep -v -e '^$' -e 'GLib' || true)
[ -f "$MSI" ] || { echo "msi: wixl produced nothing" >&2; exit 1; }

export BUILD_DIR="$OUT"
export WINEPREFIX="$OUT/wineprefix"
rm -rf "$WINEPREFIX"
. "$ROOT/scripts/wine-env.sh"
wine_prefix_ensure
trap wine_server_stop EXIT
wine_server_start

fail=0
check() { if "$@"; then echo "msi: ok: ${CHECK_NAME}"; else echo "msi: FAILED: ${CHECK_NAME}"; fail=1; fi; }
reg_has() { wine reg query "$1" /reg:"$2" </dev/null >/dev/null 2>&1; }

WMSI="$(winepath -w "$MSI")"
P32="$WINEPREFIX/drive_c/Program Files (x86)/VarnOpos"
P64="$WINEPREFIX/drive_c/Program Files/VarnOpos"
# By default only the driver is installed; the simulated scale is optional.
wine msiexec /i "$WMSI" /qn </dev/null >/dev/null 2>&1 || true
CHECK_NAME="default install has the driver" check test -f "$P32/VarnOposScale.dll"
CHECK_NAME="default install leaves the simulator out" check bash -c "[ ! -e '$P32/VarnOposSim.dll' ] && ! wine reg query 'HKLM\\Software\\Classes\\VARNOPOSCO.VarnOposCOCtrl.1' /reg:32 </dev/null >/dev/null 2>&1"
wine msiexec /x "$WMSI" /qn </dev/null >/dev/null 2>&1 || true

wine msiexec /i "$WMSI" /qn ADDLOCAL=ALL </dev/null >/dev/null 2>&1 || true
CHECK_NAME="32-bit files installed" check test -f "$P32/VarnOposScale.dll"
CHECK_NAME="64-bit files installed" check test -f "$P64/VarnOposScale.dll"
CHECK_NAME="registered for 32-bit clients" check reg_has 'HKLM\Software\Classes\CLSID\{6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A01}\InprocServer32' 32
CHECK_NAME="registered for 64-bit clients" check reg_has 'HKLM\Software\Classes\CLSID\{6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A01}\InprocServer32' 64

read_weight() {
  local tool="$1" name="$2"
  wine "$tool" configure "$name" --slot 3a --port 1 --device 2 </dev/null >/dev/null 2>&1 || return 1
  wine "$P32/scalesim.exe" weight 3a:1:2 125 </dev/null >/dev/null 2>&1 || return 1
  local out
  out="$(wine "$tool" read "$name" --timeout 2000 </dev/null 2>/dev/null | tr -d '\r')"
  echo "msi:   $out"
  [[ "$out" == *"1.250 lb"* ]]
}
CHECK_NAME="32-bit client reads a weight" check read_weight "$P32/scaletool.exe" MsiScale32
CHECK_NAME="64-bit client reads a weight" check read_weight "$P64/scaletool.exe" MsiScale64

wine msiexec /x "$WMSI" /qn </dev/null >/dev/null 2>&1 || true
for view in 32 64; do
  CHECK_NAME="nothing registered after uninstall ($view-bit view)" check bash -c "
    ! wine reg query 'HKLM\\Software\\Classes\\CLSID\\{6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A01}' /reg:$view </dev/null >/dev/null 2>&1 &&
    ! wine reg query 'HKLM\\Software\\Classes\\VARNOPOS.SCALE.SO' /reg:$view </dev/null >/dev/null 2>&1 &&
    ! wine reg query 'HKLM\\Software\\Classes\\VARNOPOSCO.VarnOposCOCtrl.1' /reg:$view </dev/null >/dev/null 2>&1 &&
    ! wine reg query 'HKLM\\Software\\Classes\\TypeLib\\{6E1C3A52-9B0D-4C8E-A1F7-2D5B8E4F1A03}' /reg:$view </dev/null >/dev/null 2>&1"
done
CHECK_NAME="files removed after uninstall" check bash -c "[ ! -e '$P32/VarnOposScale.dll' ] && [ ! -e '$P64/VarnOposScale.dll' ]"
exit $fail
