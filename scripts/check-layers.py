#!/usr/bin/env python3
"""Checks that the library's files depend on each other in one direction.

Every file of src/ and include/ belongs to one layer of LAYERS below. A file
may include (and, with --objects, call) files of its own layer and of the
layers below it, never of a layer above, and no group of files may depend on
each other in a loop. A header and the source file of the same name
(records.h, records.cc) count as one unit for the loop check, so that two
source files calling each other through their headers form a loop too.

    check-layers.py [--root DIR] [--objects FILE.o ...] [--print]

--objects reads the library's object files with nm and adds an edge from the
object that needs a symbol to the object that defines it: calls through the
public headers, which every layer includes, become visible that way.
--print writes the layer table and exits.
"""

import argparse
import fnmatch
import os
import re
import subprocess
import sys

# From the bottom up. A path matches the most specific pattern (the longest
# one without wildcards wins), so a folder's default can be overridden file by
# file. A new file that matches no pattern is an error: give it a layer here.
LAYERS = [
    ("interface", "the public declarations, which include nothing of src/", [
        "include/tarvex/*.h",
    ]),
    ("ground", "memory, logging, mutexes, result names, strings and arrays", [
        "src/core/internal.h",
        "src/core/ptr.h",
        "src/core/thread_safety.h",
        "src/core/settings.h",
        "src/core/memory.cc",
        "src/core/log.cc",
        "src/core/mutex.cc",
        "src/core/result.cc",
        "src/codec/strings.*",
    ]),
    ("codecs", "base64, JSON reader, RSA key text, time values", [
        "src/codec/*",
    ]),
    ("cache", "the shared cache", [
        "src/cache/cache.*",
    ]),
    ("registry", "the process-wide cache pointers and the Trust-key flag", [
        "src/cache/registry.*",
    ]),
    ("context", "context, configuration, signing, random bytes", [
        "src/core/context.cc",
        "src/core/config.cc",
        "src/core/sign.cc",
        "src/core/random.*",
        "src/core/knuth.h",
    ]),
    ("records", "release of the records that cross to the host, algorithm names", [
        "src/transport/records.*",
        "src/servicekey/algorithm.*",
    ]),
    ("endpoints", "service URLs, URL and JSON escaping, the library's headers", [
        "src/transport/endpoints.*",
    ]),
    ("circuit", "the per-host circuit breaker", [
        "src/transport/circuit.*",
    ]),
    ("async", "asynchronous results and the operation stack", [
        "src/async/*",
    ]),
    ("exchange", "the exchange with the host's request callbacks", [
        "src/transport/exchange.*",
        "src/transport/fetch.*",
    ]),
    ("servicekey", "service keys and the Authorization header", [
        "src/servicekey/*",
    ]),
    ("flows", "the validations and checks built on all of the above", [
        "src/bearer/*",
        "src/policy/*",
        "src/identity/*",
    ]),
    ("global", "tarvex_global_init, _deinit, _cache_clear, _set_capacity", [
        "src/core/global.*",
    ]),
    ("umbrella", "the one public header, for hosts only", [
        "include/tarvex.h",
    ]),
]

# Headers that the build writes; they are leaves of the given layer.
GENERATED = {
    "tarvex/version.h": "interface",
}

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
LAYER_INDEX = {name: i for i, (name, _, _) in enumerate(LAYERS)}


def pattern_rank(pattern):
    """Longer literal prefixes are more specific."""
    return len(pattern.split("*")[0]) + (1000 if "*" not in pattern else 0)


def layer_of(path):
    best = None
    for index, (_, _, patterns) in enumerate(LAYERS):
        for pattern in patterns:
            if fnmatch.fnmatchcase(path, pattern):
                rank = pattern_rank(pattern)
                if best is None or rank > best[0]:
                    best = (rank, index)
    return None if best is None else best[1]


def unit_of(path):
    return os.path.splitext(path)[0]


def list_files(root):
    files = []
    for top in ("include", "src"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    files.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(files)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.DOTALL)
    return re.sub(r"//[^\n]*", "", text)


def resolve(root, including, kind, target, known):
    candidates = []
    if kind == '"':
        candidates.append(os.path.normpath(os.path.join(os.path.dirname(including), target)))
    candidates += [os.path.join("include", target), os.path.join("src", target)]
    for candidate in candidates:
        if candidate in known:
            return candidate
    return None


def include_edges(root, files, problems):
    known = set(files)
    edges = []
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = strip_comments(f.read())
        for kind, target in INCLUDE_RE.findall(text):
            found = resolve(root, path, kind, target, known)
            if found is not None:
                edges.append((path, found, "includes"))
            elif target in GENERATED:
                edges.append((path, "generated:" + target, "includes"))
            elif kind == '"':
                problems.append(f"{path}: includes \"{target}\", which is no file of include/ or src/")
    return edges


def nm_symbols(obj):
    out = subprocess.run(["nm", "-P", obj], check=True, capture_output=True, text=True).stdout
    defined, needed = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            needed.add(name)
        elif kind in "TDBR":
            defined.add(name)
    return defined, needed


def object_source(obj):
    """CMake names an object after its source: .../NAME.dir/src/core/log.cc.o."""
    path = obj.replace(os.sep, "/")
    for top in ("/src/", "/include/"):
        at = path.rfind(top)
        if at >= 0:
            source = path[at + 1:]
            return source[:-2] if source.endswith(".o") else source
    return None


def symbol_edges(objects, known, problems):
    owners = {}
    needs = {}
    for obj in objects:
        source = object_source(obj)
        if source is None or source not in known:
            problems.append(f"{obj}: no source file of src/ belongs to this object")
            continue
        defined, needed = nm_symbols(obj)
        for name in defined:
            owners[name] = source
        needs[source] = needed
    edges = []
    for source, needed in needs.items():
        for name in sorted(needed):
            owner = owners.get(name)
            if owner is not None and owner != source:
                edges.append((source, owner, "calls " + demangle(name)))
    return edges


_demangled = {}


def demangle(name):
    if name not in _demangled:
        try:
            out = subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()
        except OSError:
            out = name
        _demangled[name] = out or name
    return _demangled[name]


def describe(how):
    return how if how == "includes" else how + ", defined in"


def find_cycles(edges):
    """Strongly connected components of more than one unit (Tarjan)."""
    graph = {}
    for a, b, _ in edges:
        ua, ub = unit_of(a), unit_of(b)
        if ua != ub:
            graph.setdefault(ua, set()).add(ub)
            graph.setdefault(ub, set())
    index, low, stack, on_stack, result = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        # Iterative, so that a long chain cannot exhaust Python's stack.
        work = [(node, iter(sorted(graph[node])))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[current] = min(low[current], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[current])
            if low[current] == index[current]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == current:
                        break
                if len(component) > 1:
                    result.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return result


def print_layers():
    for name, what, patterns in reversed(LAYERS):
        print(f"{name:<11} {what}")
        for pattern in patterns:
            print(f"{'':<11}   {pattern}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--objects", nargs="*", default=[])
    parser.add_argument("--print", action="store_true", dest="print_table")
    args = parser.parse_args()
    if args.print_table:
        print_layers()
        return 0

    root = os.path.abspath(args.root)
    files = list_files(root)
    problems = []
    layers = {}
    for path in files:
        layer = layer_of(path)
        if layer is None:
            problems.append(f"{path}: belongs to no layer; add it to LAYERS in scripts/check-layers.py")
        else:
            layers[path] = layer
    for target, layer in GENERATED.items():
        layers["generated:" + target] = LAYER_INDEX[layer]
    for path in files:
        header_layer = layers.get(unit_of(path) + ".h")
        if path in layers and header_layer is not None and header_layer != layers[path]:
            problems.append(f"{path}: lies in another layer than its header")

    edges = include_edges(root, files, problems)
    edges += symbol_edges(args.objects, set(files), problems)

    for source, target, how in edges:
        if source not in layers or target not in layers:
            continue
        if layers[target] > layers[source]:
            problems.append(f"{source} ({LAYERS[layers[source]][0]}) {describe(how)} {target} "
                            f"({LAYERS[layers[target]][0]}), a layer above it")

    for component in find_cycles(edges):
        members = set(component)
        ties = sorted({f"  {a} {describe(how)} {b}" for a, b, how in edges
                       if unit_of(a) in members and unit_of(b) in members and unit_of(a) != unit_of(b)})
        problems.append("a loop between " + ", ".join(component) + ":\n" + "\n".join(ties))

    if problems:
        for problem in problems:
            print(problem)
        print(f"{len(problems)} layering problem(s)")
        return 1
    calls = sum(1 for _, _, how in edges if how != "includes")
    print(f"{len(files)} files in {len(LAYERS)} layers, {len(edges) - calls} includes and "
          f"{calls} calls, all downwards, no loop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
