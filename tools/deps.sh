#!/usr/bin/env bash
# Installs the Debian packages that poverka needs, in sets:
#   build   building and running the program (tools/start.sh)
#   deb     building the Debian package (tools/build-deb.sh)
#   xvfb    a virtual display (tools/start.sh --xvfb)
#   test    the tests, sanitizer builds, fuzzers, benchmarks and measurements;
#           includes deb (tools/test.sh takes build and test)
#   windows the cross build for Windows and its tests under Wine
#           (tools/windows.sh, tools/build-qt-mingw.sh); never part of CI
# Usage: tools/deps.sh [SET...]        (no SET: build and test)
#
# The names are the same on Debian 12 and Debian 13, but for the narrow font
# that Debian 13 packages apart. Packages already installed are not touched:
# with everything present nothing runs and no password is asked. Missing ones
# are installed with apt-get as root, through sudo for a user who may use it;
# anyone else gets the list and the one command that installs it as root, and
# exit status 1.
set -euo pipefail

build=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # The fonts of the window and the report, and Qt's own dialogs in the
  # operator's language.
  fonts-liberation qt6-translations-l10n
  # The lab's records: Qt SQL's SQLite driver.
  libqt6sql6-sqlite
  # The Fund's upload files are checked against their schema before writing.
  libxml2-dev
  # The lab server's sender cancels a query in flight through libpq.
  libpq-dev
  # The start reads the font configuration beside the display's connection.
  libfontconfig-dev
)
# The result fields' narrow face: part of fonts-liberation up to Debian 12, a
# package of its own from Debian 13 on.
if [ "$(. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")" != 12 ]; then
  build+=(fonts-liberation-sans-narrow)
fi
deb=(dpkg-dev file)
xvfb=(xvfb xauth)
test=(
  "${deb[@]}" "${xvfb[@]}"
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  # The default clang of the release with its runtime (sanitizers, libFuzzer).
  clang libclang-rt-dev
  x11-utils imagemagick
  cups cups-client cups-bsd printer-driver-cups-pdf poppler-utils
  desktop-file-utils appstream librsvg2-bin
  hyperfine time
  # The lab server's tests start a private PostgreSQL; the Fund's files are
  # checked against a schema.
  libqt6sql6-psql postgresql libxml2-utils
  # The suite runs again in another zone (tools/test.sh).
  tzdata
)
# MinGW-w64 with the posix thread model, Wine to run the tests, NSIS for the
# installer; tcl generates SQLite's amalgamation from Debian's source package,
# googletest ships the source the Windows build compiles; libgtest-dev the
# Linux half of the comparison of number texts, whose build configures the
# tests.
windows=(
  "${build[@]}" "${xvfb[@]}" dpkg-dev
  g++-mingw-w64-x86-64-posix wine64 wine nsis tcl googletest libgtest-dev patch
  qt6-translations-l10n
)

(($#)) || set -- build test
wanted=()
for set in "$@"; do
  case $set in
  build) wanted+=("${build[@]}") ;;
  deb) wanted+=("${deb[@]}") ;;
  xvfb) wanted+=("${xvfb[@]}") ;;
  test) wanted+=("${test[@]}") ;;
  windows) wanted+=("${windows[@]}") ;;
  *) echo "usage: $0 [build|deb|xvfb|test|windows]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Each package once, in the order named.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')
((${#missing[@]})) || exit 0

install=(apt-get install -y --no-install-recommends "${missing[@]}")
# Whether this user may run apt-get through sudo: a member of Debian's sudo
# group (sudo asks the password then), or already allowed without one.
may_sudo() {
  command -v sudo >/dev/null || return 1
  [[ " $(id -nG) " =~ \ (sudo|admin|wheel)\  ]] && return 0
  sudo -n true 2>/dev/null
}

if [ "$(id -u)" = 0 ] || may_sudo; then
  echo "deps: installing ${#missing[@]} package(s): ${missing[*]}" >&2
fi
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  "${install[@]}"
elif may_sudo; then
  sudo env DEBIAN_FRONTEND=noninteractive apt-get update
  sudo env DEBIAN_FRONTEND=noninteractive "${install[@]}"
else
  cat >&2 <<EOF
deps: these packages are missing, and installing them needs root:
  ${missing[*]}
Install them as root (asks for the root password), then run this again:
  su -c 'apt-get update && ${install[*]}'
EOF
  exit 1
fi
