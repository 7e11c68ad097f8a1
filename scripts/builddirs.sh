# Sourced by the scripts: the one mapping from an architecture to its build
# tree. The 32-bit tree is $BUILD_DIR (default build/ of the checkout), the
# 64-bit tree $BUILD_DIR64 (default: $BUILD_DIR with 64 appended, build64/).
: "${ROOT:?ROOT must be set}"
export BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR64="${BUILD_DIR64:-${BUILD_DIR}64}"

# build_dir ARCH: the tree of architecture i686 or x86_64.
build_dir() {
  case "$1" in
    i686) echo "$BUILD_DIR" ;;
    x86_64) echo "$BUILD_DIR64" ;;
    *) return 2 ;;  # the caller names the architecture it was given
  esac
}
