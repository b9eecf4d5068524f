#!/usr/bin/env bash
# Installs the build into a scratch prefix, then, as a user who has only that
# prefix: builds and runs tiny consumers with find_package(tarvex) and with
# each pkg-config module; checks what the package says about missing
# components and dependencies; runs the installed tarvex program, which must
# find the libraries of its prefix alone; and runs the README's walk-through
# (installed stub, example host, signed requests) against the prefix.
#   run.sh BUILD_DIR CONSUMER_SOURCE_DIR VERSION README
set -euo pipefail
build=$1
src=$2
version=$3
readme=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# Nothing from outside may lead to the prefix's libraries.
unset LD_LIBRARY_PATH
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
cmake -S "$src" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DTARVEX_EXPECTED_VERSION="$version" > "$work/configure.log"
cmake --build "$work/consumer" > "$work/build.log"
LD_LIBRARY_PATH="$prefix/lib" "$work/consumer/consumer_shared"
"$work/consumer/consumer_static"
if [ -x "$work/consumer/consumer_openssl" ]; then
  LD_LIBRARY_PATH="$prefix/lib" "$work/consumer/consumer_openssl"
fi
if [ -x "$work/consumer/consumer_redis" ]; then
  LD_LIBRARY_PATH="$prefix/lib" "$work/consumer/consumer_redis"
fi

# One pkg-config module per installed library, each of the package's version.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
pkgconfig_consumer() {  # MODULE SOURCE
  local module=$1 source=$2
  [ "$(pkg-config --modversion "$module")" = "$version" ] ||
    { echo "pkg-config reports another version of $module than $version"; exit 1; }
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Wwrite-strings -Werror "$source" -o "$work/pc-$module" \
    $(pkg-config --cflags --libs "$module")
  LD_LIBRARY_PATH="$prefix/lib" "$work/pc-$module" > /dev/null
  echo "pkg-config module $module builds and runs a consumer"
}
pkgconfig_consumer tarvex "$src/consumer.c"
[ -e "$prefix/lib/libtarvex-openssl.so" ] && pkgconfig_consumer tarvex-openssl "$src/consumer_openssl.c"
[ -e "$prefix/lib/libtarvex-curl.so" ] && pkgconfig_consumer tarvex-curl "$src/consumer_curl.c"
[ -e "$prefix/lib/libtarvex-redis.so" ] && pkgconfig_consumer tarvex-redis "$src/consumer_redis.c"
# The archive links with what the module names for a static link.
# shellcheck disable=SC2046
cc -std=c11 "$src/consumer.c" -o "$work/pc-static" \
  $(pkg-config --cflags --static --libs tarvex | sed 's/-ltarvex\b/-l:libtarvex.a/')
"$work/pc-static" > /dev/null

# What find_package says about components: each row is a reason, the
# components asked for (required; optional), extra configure arguments, and
# "ok" or the text that the failure must name.
components_case() {  # REASON REQUIRED OPTIONAL EXTRA EXPECTED
  local reason=$1 required=$2 optional=$3 extra=$4 expected=$5 dir
  dir=$(mktemp -d -p "$work")
  local -a args=()
  read -r -a args <<< "$extra"
  if cmake -S "$src/components" -B "$dir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    "-DTARVEX_COMPONENTS=$required" "-DTARVEX_OPTIONAL_COMPONENTS=$optional" "${args[@]}" \
    > "$dir.log" 2>&1; then
    if [ "$expected" != ok ]; then
      echo "$reason: configured, but should have failed naming '$expected'"
      exit 1
    fi
    cmake --build "$dir" > "$dir.build.log" || { echo "$reason: build failed"; cat "$dir.build.log"; exit 1; }
  elif [ "$expected" = ok ] || ! tr -s ' \n' ' ' < "$dir.log" | grep -qF "$expected"; then
    echo "$reason: configure failed unexpectedly or without naming '$expected':"
    cat "$dir.log"
    exit 1
  fi
  echo "components: $reason"
}
components_case "an unknown component is named" "nosuch" "" "" \
  'component "nosuch" is not part of this installation'
components_case "a missing optional component leaves the package found" "" "nosuch" "" ok
components_case "the shared library needs no zlib" "" "" "-DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON" ok
components_case "the static component names zlib" "static" "" \
  "-DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON" 'component "static" needs ZLIB'
components_case "the static component links" "static" "" "" ok
if [ -e "$prefix/lib/cmake/tarvex/tarvex-openssl-component.cmake" ]; then
  components_case "the openssl component names OpenSSL" "openssl" "" \
    "-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON" 'component "openssl" needs OpenSSL 3'
fi
if [ -e "$prefix/lib/cmake/tarvex/tarvex-curl-component.cmake" ]; then
  components_case "the curl component needs no libcurl headers" "curl" "" \
    "-DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON" ok
fi
if [ -e "$prefix/lib/cmake/tarvex/tarvex-redis-component.cmake" ]; then
  components_case "the redis component needs no hiredis headers" "redis" "" \
    "-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON" ok
fi

if [ -e "$prefix/bin/tarvex" ]; then
  # No library path from outside: the program's own run path must lead to lib/.
  expected=$("$work/consumer/consumer_version")
  got=$("$prefix/bin/tarvex" --version)
  [ "$got" = "$expected" ] || { echo "installed tarvex --version: '$got', expected '$expected'"; exit 1; }
  echo "installed tarvex runs from its prefix: $got"
fi

# The README's walk-through, as written, with the prefix it names replaced by
# this one. Whatever it leaves running in the background is stopped.
if [ -e "$prefix/bin/tarvex-stub" ] && [ -e "$prefix/lib/libtarvex-curl.so" ]; then
  for file in share/tarvex/example-scenario.json share/tarvex/stub-services.md \
    share/tarvex/examples/signed_request.c; do
    [ -f "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
  done
  bash "$(dirname "$0")/../readme/extract.sh" "$readme" "$work/snippets" > /dev/null
  walkthroughs=("$work"/snippets/*-walkthrough.sh)
  [ ${#walkthroughs[@]} -eq 1 ] || { echo "the README has ${#walkthroughs[@]} walk-throughs, not 1"; exit 1; }
  grep -q '^prefix=/usr/local ' "${walkthroughs[0]}" ||
    { echo "the walk-through does not start from prefix=/usr/local"; exit 1; }
  mkdir "$work/walkthrough"
  {
    echo 'trap '\''kill $(jobs -p) 2> /dev/null || true'\'' EXIT'
    sed "s|^prefix=/usr/local |prefix=$prefix |" "${walkthroughs[0]}"
  } > "$work/walkthrough.sh"
  if ! (cd "$work/walkthrough" && env -u PKG_CONFIG_PATH bash -euo pipefail "$work/walkthrough.sh") \
    > "$work/walkthrough.log" 2>&1; then
    echo "the README's walk-through failed:"
    cat "$work/walkthrough.log"
    exit 1
  fi
  # A signed request answered, an unsigned one and one signed for another service refused.
  if [ "$(grep -c '^HTTP 200$' "$work/walkthrough.log")" != 1 ] ||
    [ "$(grep -c '^HTTP 401$' "$work/walkthrough.log")" != 2 ] ||
    [ "$(grep -c '^refused$' "$work/walkthrough.log")" != 2 ]; then
    echo "the README's walk-through did not end as it says:"
    cat "$work/walkthrough.log"
    exit 1
  fi
  echo "the README's walk-through runs against the installed prefix"
fi
