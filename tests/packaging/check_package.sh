#!/usr/bin/env bash
# Checks what users get from `cmake --install` and from the Debian package.
# Usage: check_package.sh install|deb <build-dir>
#   install  installs into a scratch DESTDIR, validates the menu entry and the AppStream data,
#            checks that the files refer to each other, and starts the installed program;
#   deb      builds the .deb with cpack, checks its control fields, unpacks it with dpkg -x,
#            checks its exact file list, and starts the unpacked program.
set -uo pipefail

mode=${1:?mode}
build=$(cd "${2:?build dir}" && pwd)
appstream_id=io.github.poverka.Poverka
# project()'s version, handed over by CMake.
version=${POVERKA_VERSION:?POVERKA_VERSION}
CMAKE=${CMAKE:-cmake}
CPACK=${CPACK:-cpack}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/poverka-pkg.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing tool $tool (run tools/deps.sh)" >&2; exit 2; }
  done
}

# The files a user gets, relative to the root; the .deb holds exactly these.
expected_files=(
  usr/bin/poverka
  usr/share/applications/poverka.desktop
  "usr/share/metainfo/$appstream_id.metainfo.xml"
  usr/share/icons/hicolor/16x16/apps/poverka.png
  usr/share/icons/hicolor/32x32/apps/poverka.png
  usr/share/icons/hicolor/48x48/apps/poverka.png
  usr/share/icons/hicolor/256x256/apps/poverka.png
  usr/share/icons/hicolor/scalable/apps/poverka.svg
  usr/share/doc/poverka/copyright
)

check_files_present() {
  local root=$1
  for f in "${expected_files[@]}"; do
    [ -f "$root/$f" ] || fail "$f is not installed"
  done
  [ -x "$root/usr/bin/poverka" ] || fail "usr/bin/poverka is not executable"
}

# The menu entry must start the installed program and find its icon; AppStream must point at the
# menu entry; each PNG must have the size of the directory it sits in.
check_cross_references() {
  local root=$1
  local desktop=$root/usr/share/applications/poverka.desktop
  local metainfo=$root/usr/share/metainfo/$appstream_id.metainfo.xml
  [ -f "$desktop" ] && [ -f "$metainfo" ] || return

  local exec icon
  exec=$(sed -n 's/^Exec=//p' "$desktop" | awk '{print $1}')
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  if [ -z "$exec" ] || [ ! -x "$root/usr/bin/$exec" ]; then fail "Exec=$exec is not an installed program"; fi
  for size in 16 32 48 256; do
    local png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
    if [ ! -f "$png" ]; then
      fail "Icon=$icon has no ${size}px PNG"
    elif ! file "$png" | grep -q "PNG image data, $size x $size,"; then
      fail "$(file "$png") is not ${size}x${size}"
    fi
  done
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon=$icon has no SVG"
  grep -q '^Name\[ru\]=Поверка$' "$desktop" || fail "the menu entry has no Russian name"

  grep -q "<id>$appstream_id</id>" "$metainfo" || fail "metainfo id is not $appstream_id"
  grep -q '<launchable type="desktop-id">poverka.desktop</launchable>' "$metainfo" ||
    fail "metainfo does not launch poverka.desktop"
  grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"
}

check_validators() {
  local root=$1
  desktop-file-validate "$root/usr/share/applications/poverka.desktop" ||
    fail "desktop-file-validate rejects the menu entry"
  appstreamcli validate --no-net "$root/usr/share/metainfo/$appstream_id.metainfo.xml" ||
    fail "appstreamcli rejects the metainfo"
}

# Starts the program the way the menu does, on the offscreen platform; it must show its window,
# quit by itself and exit 0. The timeout only turns a hang into a failure.
check_starts() {
  local root=$1
  local runtime=$scratch/runtime
  mkdir -p "$runtime" && chmod 700 "$runtime"
  local rc=0
  env QT_QPA_PLATFORM=offscreen POVERKA_QUIT_AFTER_SHOW=1 XDG_RUNTIME_DIR="$runtime" \
    HOME="$scratch" timeout --kill-after=5 120 "$root/usr/bin/poverka" || rc=$?
  [ "$rc" = 0 ] || fail "$root/usr/bin/poverka exited with status $rc (124: did not quit)"
}

case $mode in
install)
  need "$CMAKE" desktop-file-validate appstreamcli file readelf
  dest=$scratch/dest
  DESTDIR=$dest "$CMAKE" --install "$build" --prefix /usr >/dev/null || { fail "cmake --install failed"; exit 1; }
  check_files_present "$dest"
  check_validators "$dest"
  check_cross_references "$dest"
  # An installed program must not look for libraries in the build tree.
  if readelf -d "$dest/usr/bin/poverka" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
    fail "installed program keeps a run path into the build tree"
  fi
  check_starts "$dest"
  ;;
deb)
  need "$CPACK" dpkg-deb dpkg file
  [ -f "$build/CPackConfig.cmake" ] || { fail "no CPackConfig.cmake in $build"; exit 1; }
  (cd "$scratch" && "$CPACK" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out") \
    >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; exit 1; }
  debs=("$scratch"/out/*.deb)
  if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then fail "cpack made no single .deb: ${debs[*]}"; exit 1; fi
  deb=${debs[0]}
  arch=$(dpkg --print-architecture)
  # The file name names the release it was built for (its Depends are that release's names).
  release=$(. /etc/os-release && echo "$ID$VERSION_ID")
  [ "$(basename "$deb")" = "poverka_${version}_${release}_$arch.deb" ] ||
    fail "package file is $(basename "$deb"), not poverka_${version}_${release}_$arch.deb"

  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = poverka ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
  [ -n "$(field Maintainer)" ] || fail "no Maintainer"
  # The package names of a relation field, one a line, without version constraints.
  names() { field "$1" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'; }
  # The fonts, Qt's platform plugins, its translations and its SQLite driver are ours; the Qt and C++ runtime
  # entries can only come from dpkg-shlibdeps. Qt's core library is libqt6core6 on Debian 12
  # and libqt6core6t64 on Debian 13.
  for dep in fonts-liberation qt6-qpa-plugins qt6-translations-l10n libqt6sql6-sqlite libqt6widgets6 \
    'libqt6core6|libqt6core6t64' 'libstdc\+\+6' libc6; do
    names Depends | grep -qxE "$dep" || fail "Depends lacks $dep: $(field Depends)"
  done
  for rec in cups printer-driver-cups-pdf libqt6sql6-psql; do
    names Recommends | grep -qxF "$rec" || fail "Recommends lacks $rec: $(field Recommends)"
  done

  root=$scratch/root
  dpkg -x "$deb" "$root" || { fail "dpkg -x failed"; exit 1; }
  actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
  wanted=$(printf '%s\n' "${expected_files[@]}" | LC_ALL=C sort)
  if [ "$actual" != "$wanted" ]; then
    fail "package files differ from the expected list:"
    diff <(echo "$wanted") <(echo "$actual") >&2
  fi
  check_cross_references "$root"
  file "$root/usr/bin/poverka" | grep -q ', stripped' || fail "the packaged program is not stripped"
  check_starts "$root"
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packaging $mode: all checks passed"
