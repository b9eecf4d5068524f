#!/usr/bin/env bash
# Writes the marked code blocks of a Markdown file into OUT_DIR, one file per
# block, named NN-KIND.c or NN-KIND.sh in their order. A marker is the line
#   <!-- snippet: KIND -->
# right before the block's opening fence (blank lines between are allowed).
# KIND is "program" (a whole C program) or "fragment" (C statements) before a
# ```c block, "shell" or "walkthrough" before a ```sh block. A C block
# without a marker, a marker without its block and an unknown kind are errors,
# so that no C block of the text escapes the compiler.
#   extract.sh MARKDOWN_FILE OUT_DIR
set -euo pipefail
source=$1
out=$2
mkdir -p "$out"
awk -v out="$out" -v name="$(basename "$source")" '
  function fail(message) {
    printf "%s:%d: %s\n", name, NR, message > "/dev/stderr"
    failed = 1
    exit 1
  }
  inblock && /^```[ \t]*$/ {
    if (file != "") close(file)
    inblock = 0
    next
  }
  inblock { if (file != "") print > file; next }
  /^<!-- snippet: [a-z]+ -->$/ {
    if (kind != "") fail("two markers in a row")
    kind = $3
    if (kind != "program" && kind != "fragment" && kind != "shell" && kind != "walkthrough")
      fail("unknown snippet kind \"" kind "\"")
    next
  }
  /^```/ {
    language = substr($0, 4)
    sub(/[ \t].*/, "", language)
    if (kind == "") {
      if (language == "c") fail("a C block without a snippet marker")
      inblock = 1
      file = ""
      next
    }
    wanted = (kind == "program" || kind == "fragment") ? "c" : "sh"
    if (language != wanted) fail("a \"" kind "\" snippet must be a ```" wanted " block")
    count++
    file = sprintf("%s/%02d-%s.%s", out, count, kind, wanted)
    # Compiler messages and shell errors point at the Markdown file.
    if (wanted == "c") printf "#line %d \"%s\"\n", NR + 1, name > file
    else printf "# %s line %d\n", name, NR + 1 > file
    inblock = 1
    kind = ""
    next
  }
  kind != "" && NF > 0 { fail("a snippet marker not followed by a code block") }
  END {
    if (failed) exit 1
    if (inblock) { printf "%s: a code block is not closed\n", name > "/dev/stderr"; exit 1 }
    if (kind != "") { printf "%s: a snippet marker at the end\n", name > "/dev/stderr"; exit 1 }
    printf "%d snippets\n", count
  }
' "$source"
