# Sourced by the scripts: the project's Wine environment for build dir $BUILD_DIR.
: "${BUILD_DIR:?BUILD_DIR must be set}"
# Wine takes only an absolute prefix; BUILD_DIR may be relative (build).
case "$BUILD_DIR" in
  /*) export WINEPREFIX="${WINEPREFIX:-$BUILD_DIR/wineprefix}" ;;
  *) export WINEPREFIX="${WINEPREFIX:-$PWD/$BUILD_DIR/wineprefix}" ;;
esac
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# Creates the prefix once: null display driver so hidden windows work headless.
wine_prefix_ensure() {
  if [ ! -f "$WINEPREFIX/.varnopos-ready" ]; then
    echo "wine: creating prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wine wineboot -i </dev/null >/dev/null 2>&1 || true
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    wineserver -w || true
    touch "$WINEPREFIX/.varnopos-ready"
  fi
}

# A persistent server and Wine's services, started with closed pipes so that
# nothing inherits the caller's stdout.
wine_server_start() {
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  # Wine's desktop process starts with the first window; started here it
  # inherits no pipe of a test runner and stays until the server stops.
  if [ -f "$BUILD_DIR/tests/winekeeper.exe" ]; then
    (wine "$BUILD_DIR/tests/winekeeper.exe" </dev/null >/dev/null 2>&1 &)
  fi
}

wine_server_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}

# Runs a program under Wine like `wine`, with standard input closed, its
# output passed on when it ends. Wine under load now and then fails to start
# a program at all ("ShellExecuteEx failed: Internal error"): the program has
# not run then, so it is started again, a few times.
wine_start() {
  local out err rc attempt
  out="$(mktemp)"
  err="$(mktemp)"
  for attempt in 1 2 3; do
    rc=0
    wine "$@" </dev/null >"$out" 2>"$err" || rc=$?
    grep -q 'ShellExecuteEx failed' "$out" "$err" || break
    echo "(wine could not start $(basename "$1"); attempt $attempt)" >&2
    sleep 1
  done
  cat "$out"
  cat "$err" >&2
  rm -f "$out" "$err"
  return $rc
}
