#!/usr/bin/env bash
# Compiles and links every C snippet of a Markdown file against the build's
# headers and libraries (warnings are errors, string literals const), and runs
# its "shell" snippets, each in a scratch folder with the build's programs
# first on PATH. "walkthrough" snippets need an installed tree: the package
# test runs them.
#   run.sh MARKDOWN_FILE CC "INCLUDE_DIR..." "LIBRARY..." "PROGRAM_DIR..."
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$1
cc=$2
read -r -a include_dirs <<< "$3"
read -r -a libraries <<< "$4"
read -r -a program_dirs <<< "$5"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$here/extract.sh" "$source" "$work/snippets"
flags=(-std=c11 -Wall -Wextra -Wpedantic -Wwrite-strings -Werror -I"$here")
for dir in "${include_dirs[@]}"; do flags+=(-I"$dir"); done
link=("${libraries[@]}")
for library in "${libraries[@]}"; do link+=(-Wl,-rpath-link,"$(dirname "$library")"); done
path=$(IFS=:; echo "${program_dirs[*]}")

status=0
shopt -s nullglob
for snippet in "$work"/snippets/*.c; do
  base=${snippet%.c}
  case "$snippet" in
    *-program.c) cp "$snippet" "$base.unit.c" ;;
    *-fragment.c)
      {
        echo '#include "prelude.h"'
        echo 'static int fragment(void) {'
        cat "$snippet"
        echo '  return 0;'
        echo '}'
        echo 'int main(void) { return fragment(); }'
      } > "$base.unit.c"
      ;;
  esac
  if "$cc" "${flags[@]}" "$base.unit.c" -o "$base" "${link[@]}" 2> "$base.log"; then
    echo "compiled $(basename "$snippet")"
  else
    echo "FAILED to compile $(basename "$snippet"):"
    cat "$base.log"
    status=1
  fi
done
for snippet in "$work"/snippets/*-shell.sh; do
  dir="${snippet%.sh}.run"
  mkdir "$dir"
  if (cd "$dir" && PATH="$path:$PATH" bash -euo pipefail "$snippet") > "$dir.log" 2>&1; then
    echo "ran $(basename "$snippet")"
  else
    echo "FAILED to run $(basename "$snippet"):"
    cat "$dir.log"
    status=1
  fi
done
exit $status
