#!/usr/bin/env bash
# Fails when a shared library exports a symbol that is not a function declared
# with its export macro in its public headers, or misses one of them.
#   check-exports.sh LIBRARY HEADER_DIR_OR_FILE [MACRO (default TARVEX_EXPORT)]
set -euo pipefail
lib=$1
include_dir=$2
macro=${3:-TARVEX_EXPORT}
declared=$(grep -rhoE "${macro}"'[^;(]*\btarvex_[a-z0-9_]+\s*\(' "$include_dir" \
  | grep -oE 'tarvex_[a-z0-9_]+\s*\($' | tr -d ' (' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sort -u)
status=0
extra=$(comm -13 <(echo "$declared") <(echo "$exported"))
missing=$(comm -23 <(echo "$declared") <(echo "$exported"))
if [ -n "$extra" ]; then echo "exported but not declared in the public headers:"; echo "$extra"; status=1; fi
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
[ $status -eq 0 ] && echo "$(echo "$exported" | wc -l) exported symbols, all declared"
exit $status
