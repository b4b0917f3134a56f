#!/usr/bin/env bash
# Builds, once per machine, the Windows libraries that the cross build of
# poverka needs, from Debian's own source packages, into a cache folder
# outside the clone:
#   $CACHE/src         the unpacked source packages
#   $CACHE/sqlite      SQLite (Debian's sqlite3), static, for Qt's SQLite driver
#   $CACHE/googletest  GoogleTest from /usr/src/googletest
#   $CACHE/libxml2     libxml2 (Debian's), static, for the Fund's schema check
#   $CACHE/libpq       libpq (Debian's postgresql-15), for the lab server's sender
#   $CACHE/qt6         qtbase (Debian's qt6-base, the host's version):
#                      Core, Gui, Widgets, PrintSupport, Sql with SQLite, Test,
#                      Network (local sockets only, no TLS),
#                      the Windows and offscreen platform plugins
# Qt's tools (moc, rcc, uic) are the host's: the same version is required.
# Each part that is already there is kept; --force builds them all again.
# --only PART builds that part alone: sqlite, googletest (minutes, all the
# core's tests need), libxml2, libpq or qt.
#
# Usage: tools/build-qt-mingw.sh [--force] [--only PART] [-jN]
# Environment: POVERKA_MINGW_CACHE (default /var/cache/poverka-mingw).
# Takes hours on two cores: run it at low priority, e.g.
#   nice -n 19 ionice -c3 tools/build-qt-mingw.sh -j2 > /var/cache/poverka-mingw/build.log 2>&1 &
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${POVERKA_MINGW_CACHE:-/var/cache/poverka-mingw}
# A copy in the cache: a build folder there re-runs CMake with it later, and
# the clone it came from may be gone by then.
toolchain=$cache/mingw-w64-x86_64.cmake
triplet=x86_64-w64-mingw32
jobs=-j2
force=0
only=
usage() { echo "usage: $0 [--force] [--only sqlite|googletest|libxml2|libpq|qt] [-jN]" >&2; exit 2; }
while (($#)); do
  case $1 in
  --force) force=1 ;;
  --only)
    only=${2:-}
    case $only in sqlite | googletest | libxml2 | libpq | qt) ;; *) usage ;; esac
    shift
    ;;
  -j*) jobs=$1 ;;
  *) usage ;;
  esac
  shift
done

"$root/tools/deps.sh" windows

start=$(date +%s)
# Messages go to standard error: unpack's folder is the only thing a caller
# captures from standard output.
say() { echo "build-qt-mingw: [$(($(date +%s) - start))s] $*" >&2; }

mkdir -p "$cache/src"
cmp -s "$root/cmake/mingw-w64-x86_64.cmake" "$toolchain" || cp "$root/cmake/mingw-w64-x86_64.cmake" "$toolchain"
# The source packages come from the deb-src entries of the archive the host's
# packages come from; without them, apt-get source finds nothing.
ensure_deb_src() {
  [ -z "$(apt-cache showsrc qt6-base 2>/dev/null)" ] || return 0
  [ "$(id -u)" = 0 ] || {
    echo "build-qt-mingw: no deb-src entry for Debian's archive; as root, add one and run apt-get update" >&2
    exit 1
  }
  local suite
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  say "adding deb-src entries for $suite"
  cat >/etc/apt/sources.list.d/poverka-deb-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  apt-get update >&2
}

# Unpacks source package $1 at version $2 (Debian's patches applied) and
# prints its folder.
unpack() {
  local pkg=$1 ver=$2 upstream dir
  upstream=${ver#*:}
  upstream=${upstream%-*}
  dir=$cache/src/$pkg-$upstream
  if [ ! -d "$dir" ]; then
    ensure_deb_src >&2
    (cd "$cache/src" && apt-get source --download-only "$pkg=$ver" >&2 \
      && dpkg-source -x "${pkg}_${ver#*:}.dsc" >&2)
  fi
  echo "$dir"
}

cc=$triplet-gcc-posix
cxx=$triplet-g++-posix

# SQLite: Debian's repack of Qt leaves the bundled copy out. The amalgamation
# is generated on the host, then compiled for Windows with Debian's options.
build_sqlite() {
  local ver src out=$cache/sqlite
  [ $force = 0 ] && [ -f "$out/lib/libsqlite3.a" ] && return
  ver=$(dpkg-query -W -f='${source:Version}' libsqlite3-0 2>/dev/null || true)
  [ -n "$ver" ] || ver=$(apt-cache showsrc sqlite3 | awk '/^Version:/ {print $2; exit}')
  src=$(unpack sqlite3 "$ver")
  say "SQLite $ver"
  rm -rf "$src/amalgamation" "$out"
  mkdir -p "$src/amalgamation" "$out/lib" "$out/include"
  (cd "$src/amalgamation" && ../configure --quiet >/dev/null && make sqlite3.c >/dev/null)
  # The options of Debian's own libsqlite3, bar the loading of extensions.
  "$cc" -O2 -fno-strict-aliasing \
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS \
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB \
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_JSON1 \
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 -DSQLITE_USE_URI=1 \
    -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c "$src/amalgamation/sqlite3.c" -o "$src/amalgamation/sqlite3.o"
  $triplet-gcc-ar-posix rcs "$out/lib/libsqlite3.a" "$src/amalgamation/sqlite3.o"
  cp "$src/amalgamation/sqlite3.h" "$src/amalgamation/sqlite3ext.h" "$out/include/"
}

# GoogleTest from Debian's googletest package, which ships its source.
build_googletest() {
  local out=$cache/googletest bld=$cache/build/googletest
  [ $force = 0 ] && [ -f "$out/lib/libgtest.a" ] && return
  say "GoogleTest $(dpkg-query -W -f='${Version}' googletest)"
  rm -rf "$bld" "$out"
  cmake -S /usr/src/googletest -B "$bld" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$out" -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$bld" "$jobs"
  cmake --install "$bld" >/dev/null
}

# libxml2: the Fund's upload file is checked against its schema. No iconv on
# Windows: libxml2's own UTF-8 and UTF-16 are all the files need.
build_libxml2() {
  local ver src out=$cache/libxml2 bld=$cache/build/libxml2
  [ $force = 0 ] && [ -f "$out/lib/libxml2.a" ] && return
  ver=$(dpkg-query -W -f='${source:Version}' libxml2 2>/dev/null || true)
  [ -n "$ver" ] || ver=$(apt-cache showsrc libxml2 | awk '/^Version:/ {print $2; exit}')
  src=$(unpack libxml2 "$ver")
  say "libxml2 $ver"
  rm -rf "$bld" "$out"
  # Its CMake build: Debian's patches touch Makefile.am, which the autotools
  # build would want regenerated.
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_SHARED_LIBS=OFF \
    -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF \
    -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_HTTP=OFF \
    -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_LEGACY=OFF \
    -DLIBXML2_WITH_DEBUG=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_PROGRAMS=OFF >/dev/null
  cmake --build "$bld" "$jobs"
  cmake --install "$bld" >/dev/null
  rm -rf "$bld"
}

# libpq from the PostgreSQL source of the host's libpq, which builds for MinGW
# itself. Without TLS, Kerberos and compression, which Debian's libpq has: a
# server that demands TLS cannot be reached from Windows until OpenSSL is
# built here too.
build_libpq() {
  local ver src out=$cache/libpq bld=$cache/build/libpq
  [ $force = 0 ] && [ -f "$out/bin/libpq.dll" ] && return
  ver=$(dpkg-query -W -f='${source:Version}' libpq5 2>/dev/null || true)
  [ -n "$ver" ] || ver=$(apt-cache showsrc postgresql-15 | awk '/^Version:/ {print $2; exit}')
  src=$(unpack postgresql-15 "$ver")
  say "libpq $ver"
  rm -rf "$bld" "$out"
  mkdir -p "$bld"
  (cd "$bld" && "$src/configure" --quiet --host=$triplet --prefix="$out" CC=$cc \
    --without-readline --without-zlib --without-icu --without-openssl --without-gssapi \
    --without-ldap --without-lz4 --without-zstd >/dev/null &&
    make -C src/include "$jobs" >/dev/null &&
    make -C src/port "$jobs" >/dev/null && make -C src/common "$jobs" >/dev/null &&
    make -C src/interfaces/libpq "$jobs" >/dev/null &&
    make -C src/include install >/dev/null && make -C src/interfaces/libpq install >/dev/null)
  rm -rf "$bld"
}

build_qt() {
  local ver src out=$cache/qt6 bld=$cache/build/qtbase
  # Network came later (one window per login talks over a local socket): a
  # Qt built without it is built again.
  [ $force = 0 ] && [ -f "$out/lib/cmake/Qt6/qt.toolchain.cmake" ] &&
    [ -f "$out/lib/cmake/Qt6Network/Qt6NetworkConfig.cmake" ] && return
  ver=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)
  src=$(unpack qt6-base "$ver")
  # Fixes of our own (tools/qt-mingw/), applied once: the Windows plugin
  # without OpenGL, and QRegularExpression's per-thread JIT stack, whose
  # thread_local crashed every thread that ended (MinGW's emulated TLS frees
  # the block before the destructor runs). A release that already has one,
  # or whose code moved, is left as it is, and said so.
  local patch
  for patch in "$root"/tools/qt-mingw/*.patch; do
    if patch -d "$src" -p1 -N --dry-run --silent <"$patch" >/dev/null 2>&1; then
      patch -d "$src" -p1 -N --silent <"$patch"
    else
      say "qtbase $ver: $(basename "$patch") not applied (applied already, or not needed)"
    fi
  done
  say "qtbase $ver: configure"
  rm -rf "$bld" "$out"
  mkdir -p "$bld"
  # The host's Qt gives the tools; everything else is built for Windows from
  # the bundled copies, never taken from the host. No tablet events: the
  # Windows plugin's tablet support needs wintab.h, which Debian's source
  # leaves out.
  cmake -S "$src" -B "$bld" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_INSTALL_PREFIX="$out" \
    -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=ON \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DQT_BUILD_MANUAL_TESTS=OFF -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF \
    -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_printsupport=ON \
    -DFEATURE_sql=ON -DFEATURE_testlib=ON \
    -DFEATURE_concurrent=OFF -DFEATURE_network=ON -DFEATURE_xml=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_icu=OFF -DFEATURE_openssl=OFF -DFEATURE_glib=OFF \
    -DFEATURE_sql_sqlite=ON -DFEATURE_system_sqlite=ON \
    -DSQLite3_INCLUDE_DIR="$cache/sqlite/include" \
    -DSQLite3_LIBRARY="$cache/sqlite/lib/libsqlite3.a" \
    -DFEATURE_sql_odbc=OFF -DFEATURE_sql_psql=OFF -DFEATURE_sql_mysql=OFF \
    -DFEATURE_sql_ibase=OFF -DFEATURE_sql_oci=OFF -DFEATURE_sql_db2=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF \
    -DFEATURE_freetype=ON -DFEATURE_harfbuzz=ON \
    -DFEATURE_zstd=OFF -DFEATURE_brotli=OFF \
    -DFEATURE_tabletevent=OFF
  say "qtbase: build"
  cmake --build "$bld" "$jobs"
  say "qtbase: install"
  cmake --install "$bld" >/dev/null
  # The source tree and the objects are not needed any more.
  rm -rf "$bld"
}

case $only in
sqlite) build_sqlite ;;
googletest) build_googletest ;;
libxml2) build_libxml2 ;;
libpq) build_libpq ;;
qt) build_sqlite && build_qt ;;
*)
  build_sqlite
  build_googletest
  build_libxml2
  build_libpq
  build_qt
  ;;
esac
say "done: $cache"
echo "build-qt-mingw: wall time $(($(date +%s) - start)) s" >&2
