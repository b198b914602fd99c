#!/usr/bin/env python3
"""Prints which module of src/ includes which, from the sources.

    tools/include_graph/include_graph.py [--check] [SRC_DIR]

Each line is `module -> other(n) ...`, n being the number of include lines.
With --check it also fails (exit 1) when a module includes a header of a
module its sources.cmake does not list in USES, directly or through another
used module: the include graph must stay inside the link graph, which CMake
keeps one-directional. A folder without a talvor_add_module call (the
executable's own) may include any module.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
ADD_MODULE = re.compile(r"talvor_add_module\(\s*([a-z_]+)(.*?)\)", re.S)
SOURCE_SUFFIXES = {".cpp", ".h", ".inc", ".in"}


def module_uses(src):
    """Module name -> the modules its talvor_add_module call lists in USES."""
    uses = {}
    for cmake in sorted(src.glob("*/sources.cmake")):
        for name, args in ADD_MODULE.findall(cmake.read_text()):
            words = args.split()
            listed = []
            if "USES" in words:
                for word in words[words.index("USES") + 1:]:
                    if word.isupper():
                        break
                    listed.append(word)
            uses[name] = listed
    return uses


def reachable(uses, module):
    seen, todo = set(), list(uses.get(module, []))
    while todo:
        m = todo.pop()
        if m not in seen:
            seen.add(m)
            todo.extend(uses.get(m, []))
    return seen


def include_graph(src):
    """Module -> {included module: number of include lines}."""
    graph = {}
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        edges = graph.setdefault(folder.name, {})
        for path in sorted(folder.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            for target in INCLUDE.findall(path.read_text(errors="replace")):
                if target != folder.name and (src / target).is_dir():
                    edges[target] = edges.get(target, 0) + 1
    return graph


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    src = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parents[2] / "src")
    uses = module_uses(src)
    graph = include_graph(src)
    wrong = []
    for module, edges in graph.items():
        print(f"{module} -> " + " ".join(f"{t}({n})" for t, n in sorted(edges.items())))
        if module in uses:
            allowed = reachable(uses, module)
            wrong += [(module, t) for t in sorted(edges) if t not in allowed]
    if check and wrong:
        for module, target in wrong:
            print(f"error: {module} includes {target}, which it does not link "
                  f"(USES in src/{module}/sources.cmake)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
