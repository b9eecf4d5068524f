#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a tiny
# consumer with find_package(tarvex) and with pkg-config, and runs the
# installed tarvex program, which must find the libraries of its prefix alone.
#   run.sh BUILD_DIR CONSUMER_SOURCE_DIR VERSION
set -euo pipefail
build=$1
src=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
cmake -S "$src" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DTARVEX_EXPECTED_VERSION="$version" > "$work/configure.log"
cmake --build "$work/consumer" > "$work/build.log"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer_shared"
"$work/consumer/consumer_static"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" cc -std=c11 "$src/consumer.c" -o "$work/consumer_pc" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs tarvex)
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer_pc"
[ "$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --modversion tarvex)" = "$version" ] ||
  { echo "pkg-config reports another version than $version"; exit 1; }
if [ -x "$work/consumer/consumer_openssl" ]; then
  LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer_openssl"
fi
if [ -e "$work/prefix/bin/tarvex" ]; then
  # No library path from outside: the program's own run path must lead to lib/.
  expected=$("$work/consumer/consumer_version")
  got=$(env -u LD_LIBRARY_PATH "$work/prefix/bin/tarvex" --version)
  [ "$got" = "$expected" ] || { echo "installed tarvex --version: '$got', expected '$expected'"; exit 1; }
  echo "installed tarvex runs from its prefix: $got"
fi
