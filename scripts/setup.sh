#!/usr/bin/env bash
# Installs the Debian packages that building, testing, the adapters and the
# tools need (only the missing ones), then configures and builds the default
# preset. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config binutils git jq python3
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libssl-dev libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  nginx
  redis-server libhiredis-dev
  libjwt-dev libcpp-jwt-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  # nginx and redis-server are only run by the tests, on ports of their own: a
  # policy-rc.d that exits 101 keeps their system services from starting
  # during the install.
  policy=/usr/sbin/policy-rc.d
  own_policy=false
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" > /dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=true
  fi
  status=0
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
  if [ "$own_policy" = true ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi
  [ "$status" -eq 0 ] || exit "$status"
fi

preset=${TARVEX_PRESET:-default}
extra=()
[ "${CI:-}" = "true" ] && extra+=(-DTARVEX_WERROR=ON)
cmake --preset "$preset" "${extra[@]}" > /dev/null
cmake --build --preset "$preset"
