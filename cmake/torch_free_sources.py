#!/usr/bin/python3
"""Prints, one per line, the project's .cpp files that never reach a torch
header through their includes. The build compiles those without the
precompiled torch header: loading it costs 10-15 s per file, more than most
such files take to compile on their own. A stale answer costs only time: a
file that gains a torch include later still compiles, just without the
precompiled header, until the next configure."""
import os
import re
import sys

root = os.path.abspath(sys.argv[1])
areas = [os.path.join(root, a) for a in ("src", "bindings", "apps", "tests", "bench")]
search = [os.path.join(root, d) for d in ("src", "bindings", "tests/cpp")]
include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
torch_roots = ("torch/", "ATen/", "c10/", "caffe2/")


def resolve(name, including):
    for base in [os.path.dirname(including)] + search:
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


# The include graph of the project's own files; then which of them reach a
# torch header, grown to a fixed point (header cycles need no special case).
edges, direct, todo = {}, set(), []
for area in areas:
    for folder, _, files in os.walk(area):
        todo += [os.path.join(folder, n) for n in files if n.endswith(".cpp")]
sources = sorted(todo)
while todo:
    path = todo.pop()
    if path in edges:
        continue
    edges[path] = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            names = include.findall(f.read())
    except OSError:
        continue
    for name in names:
        if name.startswith(torch_roots):
            direct.add(path)
            continue
        found = resolve(name, path)
        if found and found.startswith(root + os.sep):
            edges[path].append(found)
            todo.append(found)
torchy = set(direct)
grown = True
while grown:
    grown = False
    for path, targets in edges.items():
        if path not in torchy and any(t in torchy for t in targets):
            torchy.add(path)
            grown = True
for path in sources:
    if path not in torchy:
        print(path)
