#!/usr/bin/env bash
# installed_program_test.sh BUILD_DIR SOURCE_DIR: installs into a temporary prefix, hides the
# source tree (and the build folder inside it) behind an empty mount and runs the installed
# program from there: --version, a headless screenshot, and the files the desktop needs.
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
for file in bin/umbrix share/umbrix/layouts/Main~iPhone.json share/umbrix/images/114.png \
  share/applications/org.umbrix.Camera.desktop share/metainfo/org.umbrix.Camera.metainfo.xml \
  share/icons/hicolor/scalable/apps/org.umbrix.Camera.svg \
  share/icons/hicolor/48x48/apps/org.umbrix.Camera.png \
  share/icons/hicolor/256x256/apps/org.umbrix.Camera.png; do
  [ -e "$prefix/$file" ] || fail "the install has no $file"
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$prefix/share/applications/org.umbrix.Camera.desktop" ||
    fail "the installed desktop entry does not validate"
fi
# The sanitizers' suppressions live in the source tree, which is about to disappear.
if [ -f "$source/tests/support/lsan.supp" ]; then
  cp "$source/tests/support/lsan.supp" "$work/lsan.supp"
  export LSAN_OPTIONS="suppressions=$work/lsan.supp"
fi
if ! unshare -rm true 2>/dev/null; then
  echo "no user and mount namespaces here: cannot hide the source tree"
  exit 77
fi
unset UMBRIX_RESOURCES UMBRIX_HOME DISPLAY WAYLAND_DISPLAY
export HOME=$work/user XDG_DATA_HOME=$work/user/data XDG_CONFIG_HOME=$work/user/config
mkdir -p "$HOME"
# shellcheck disable=SC2016
unshare -rm bash -c '
  set -euo pipefail
  mount -t tmpfs none "$1"
  [ -z "$(ls -A "$1")" ] || { echo "FAIL: the source tree is still visible"; exit 1; }
  cd "$2"
  version=$(prefix/bin/umbrix --version) || { echo "FAIL: --version failed"; exit 1; }
  [ "$version" = "umbrix '"$(sed -n 's/^project(umbrix VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")"'" ] ||
    { echo "FAIL: --version said \"$version\""; exit 1; }
  # On a busy machine the first camera frame may come late: that run fails but still writes the
  # picture; any other failure (resources not found, say) fails the test.
  if ! prefix/bin/umbrix --headless --home home --screenshot shot.png 2>err.txt; then
    cat err.txt
    grep -q "did not arrive within" err.txt || { echo "FAIL: the headless screenshot failed"; exit 1; }
  fi
  [ -s shot.png ] || { echo "FAIL: no screenshot written"; exit 1; }
' hide "$source" "$work"
[ "$(head -c 8 "$work/shot.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "the screenshot is not a PNG"
echo "installed program ran from $prefix"
