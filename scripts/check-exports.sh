#!/usr/bin/env bash
# Fails when the shared library exports a symbol that is not a function
# declared with TARVEX_EXPORT in the public headers, or misses one of them.
set -euo pipefail
lib=$1
include_dir=$2
declared=$(grep -rhoE 'TARVEX_EXPORT[^;(]*\btarvex_[a-z0-9_]+\s*\(' "$include_dir" \
  | grep -oE 'tarvex_[a-z0-9_]+\s*\($' | tr -d ' (' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sort -u)
status=0
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
if [ -n "$extra" ]; then echo "exported but not declared in the public headers:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
[ $status -eq 0 ] && echo "$(echo "$exported" | wc -l) exported symbols, all declared"
exit $status
