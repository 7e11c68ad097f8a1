#!/usr/bin/env bash
# Installs what is missing, configures and builds. Builds the 32-bit tree
# into $BUILD_DIR (default build/) and, unless ARCHES says otherwise, the
# 64-bit tree into $BUILD_DIR64 (default build64/). BUILD_TARGETS (targets
# separated by spaces) builds only those; by default everything.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/builddirs.sh"
ARCHES="${ARCHES:-i686 x86_64}"
bash "$ROOT/scripts/setup.sh"
for arch in $ARCHES; do
  dir="$(build_dir "$arch")" || { echo "build: unknown architecture $arch" >&2; exit 2; }
  extra=()
  # The 64-bit tree also runs the installer test, which packs both trees.
  if [ "$arch" = x86_64 ] && [[ " $ARCHES " == *" i686 "* ]]; then extra=(-DVARNOPOS_BUILD32="$(build_dir i686)"); fi
  if [ ! -f "$dir/build.ninja" ] || [ ${#extra[@]} -gt 0 ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch-mingw.cmake" "${extra[@]}" >/dev/null
  fi
  echo "build: $arch in $dir"
  # shellcheck disable=SC2086  # the targets are words
  ninja -C "$dir" ${BUILD_TARGETS:-}
done
