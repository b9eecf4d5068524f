#!/usr/bin/env bash
# Fails unless the adapter's shared library exports exactly the functions
# declared with TARVEX_OPENSSL_EXPORT in its header.
set -euo pipefail
lib=$1
header=$2
declared=$(grep -hoE 'TARVEX_OPENSSL_EXPORT[^;(]*\btarvex_[a-z0-9_]+\s*\(' "$header" \
  | grep -oE 'tarvex_[a-z0-9_]+\s*\($' | tr -d ' (' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sort -u)
if [ "$declared" != "$exported" ]; then
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "$(echo "$exported" | wc -l) exported symbols, all declared"
