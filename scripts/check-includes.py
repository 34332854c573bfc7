#!/usr/bin/env python3
"""Fails when a file includes a header of a library that its own target does not link.

usage: check-includes.py <include-graph.txt> <include root>...

The graph (written by CMake, cmake/libraries.cmake) names for every target the files it owns
and the libraries it links directly; third-party libraries are named by the include prefixes
of their headers. A quoted include is looked up beside the including file, then under each
include root; an angle include is matched against the third-party prefixes. Either must
belong to the target itself or to a library it reaches through its links. Files under an
include root that no target owns are reported too: they would escape the check.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def read_graph(path):
    owns, links, prefixes, same = {}, {}, {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "same":
                same[parts[1]] = parts[2]
                continue
            if parts[0] == "extern":
                prefixes[parts[1]] = [p for p in parts[2].split(";") if p]
                continue
            name, files, deps = parts[0], parts[1], parts[2] if len(parts) > 2 else ""
            owns[name] = [os.path.realpath(p) for p in files.split(";") if p and p != "ZV_OWNS-NOTFOUND"]
            links[name] = [d for d in deps.split(";") if d]
    for t in links:
        links[t] = [same.get(d, d) for d in links[t]]
    return owns, links, prefixes


def closure(name, links, known):
    seen, todo = {name}, [name]
    while todo:
        for d in links.get(todo.pop(), []):
            d = re.sub(r"^\$<LINK_ONLY:(.*)>$", r"\1", d)
            if d in known and d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    owns, links, prefixes = read_graph(argv[1])
    roots = [os.path.realpath(r) for r in argv[2:]]
    owner, problems = {}, []
    for t, files in owns.items():
        for f in files:
            if f in owner and owner[f] != t:
                problems.append(f"{f} belongs to both {owner[f]} and {t}")
            owner[f] = t
    known = set(owns) | set(prefixes)

    for root in roots:
        for d, _, names in os.walk(root):
            for n in names:
                p = os.path.realpath(os.path.join(d, n))
                if n.endswith((".h", ".cpp")) and p not in owner:
                    problems.append(f"{p} belongs to no target")

    for t in sorted(owns):
        allowed = closure(t, links, known)
        for f in owns[t]:
            if not f.endswith((".h", ".cpp", ".hpp", ".cc")) or not os.path.exists(f):
                continue
            with open(f, encoding="utf-8", errors="replace") as src:
                for no, line in enumerate(src, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, inc = m.groups()
                    if kind == '"':
                        cands = [os.path.join(os.path.dirname(f), inc)] + [os.path.join(r, inc) for r in roots]
                        hit = next((os.path.realpath(c) for c in cands if os.path.exists(c)), None)
                        if hit is None or hit not in owner:
                            continue  # a test's own helper, or not ours
                        if owner[hit] not in allowed:
                            problems.append(f"{f}:{no}: {t} includes \"{inc}\" of {owner[hit]}, which it does not link")
                    else:
                        for ext, pre in prefixes.items():
                            if any(inc == p or (p.endswith("/") and inc.startswith(p)) for p in pre):
                                if ext not in allowed:
                                    problems.append(f"{f}:{no}: {t} includes <{inc}> of {ext}, which it does not link")
                                break
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s): includes outside the link graph or files of no target")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
