#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a tiny
# consumer with find_package(tarvex) and with pkg-config.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log"
cmake -S "$src" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/configure.log"
cmake --build "$work/consumer" > "$work/build.log"
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer_shared"
"$work/consumer/consumer_static"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" cc -std=c11 "$src/consumer.c" -o "$work/consumer_pc" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs tarvex)
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer_pc"
if [ -x "$work/consumer/consumer_openssl" ]; then
  LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/consumer_openssl"
fi
