#!/usr/bin/env python3
"""Checks that the folders under software/ stay layers.

Every folder may include only its own headers and those of the folders it is
allowed to use (the table below, which docs/layers.md explains). Headers are
included by bare name, so an include is resolved by which folder holds a header
of that name. Two parts of the program (a header with its sources) never include
each other, directly or round a longer circle.

Usage: check_layers.py [SOFTWARE_DIR]   (default: the software/ beside tests/)
Prints every finding and ends with 1 when there is one, 0 otherwise.
"""

import os
import re
import sys

# Bottom to top; each folder with the folders below it that it may include.
LAYERS = [
    ("base", []),
    ("device", ["base"]),
    ("tool", ["device", "base"]),
    ("logging", ["base"]),
    ("flow", ["tool", "device", "base"]),
    ("ui", ["tool", "device", "base"]),
    ("shell", ["ui", "flow", "logging", "tool", "device", "base"]),
]

# A part of the program is a header with the sources of the same name; a private
# header (name_p.h) and a platform's own source (name_linux.cpp) belong to it.
PART_SUFFIXES = ("_p", "_linux", "_windows")
SOURCE_EXTENSIONS = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def part_of(path):
    stem = os.path.splitext(path)[0]
    for suffix in PART_SUFFIXES:
        if stem.endswith(suffix):
            return stem[: -len(suffix)]
    return stem


def collect(software):
    files = []
    for root, _, names in os.walk(software):
        for name in sorted(names):
            if name.endswith(SOURCE_EXTENSIONS):
                files.append(os.path.relpath(os.path.join(root, name), software).replace(os.sep, "/"))
    return sorted(files)


def includes_of(software, path):
    found = []
    with open(os.path.join(software, path), encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                found.append((number, match.group(2)))
    return found


def find_cycles(edges):
    """The strongly connected parts of the graph with more than one member, each as
    one circle through them (Tarjan's algorithm, iterative)."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    groups = []
    counter = [0]
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    circles = []
    for group in groups:
        members = set(group)
        # The shortest way from the group's first member back to itself.
        first = group[0]
        previous = {first: None}
        queue = [first]
        circle = None
        while queue and circle is None:
            node = queue.pop(0)
            for child in sorted(edges.get(node, ())):
                if child == first:
                    circle = [node]
                    while previous[circle[-1]] is not None:
                        circle.append(previous[circle[-1]])
                    circle.reverse()
                    break
                if child in members and child not in previous:
                    previous[child] = node
                    queue.append(child)
        circles.append(circle + [first])
    return circles


def check(software):
    rank = {name: position for position, (name, _) in enumerate(LAYERS)}
    allowed = {name: set(below) for name, below in LAYERS}
    files = collect(software)
    findings = []

    headers = {}
    for path in files:
        if path.endswith((".h", ".hpp")):
            headers.setdefault(os.path.basename(path), []).append(path)
    for name, paths in sorted(headers.items()):
        if len(paths) > 1:
            findings.append("header name in more than one place, so a bare include of it is ambiguous: %s (%s)"
                            % (name, ", ".join(paths)))

    folders = sorted({path.split("/")[0] for path in files if "/" in path})
    for folder in folders:
        if folder not in rank:
            findings.append("folder software/%s is in no layer: add it to the table in %s and to docs/layers.md"
                            % (folder, os.path.basename(__file__)))

    edges = {}
    checked = 0
    for path in files:
        if "/" not in path:
            continue
        folder = path.split("/")[0]
        edges.setdefault(part_of(path), set())
        for number, included in includes_of(software, path):
            # Relative to the including file first, then by the header's name.
            beside = os.path.normpath(os.path.join(os.path.dirname(path), included)).replace(os.sep, "/")
            if beside in files:
                target = beside
            else:
                candidates = headers.get(os.path.basename(included), [])
                candidates = [c for c in candidates if c == included or c.endswith("/" + included)]
                if not candidates:
                    continue  # Qt's, the system's or the compiler's
                target = candidates[0]
            checked += 1
            target_folder = target.split("/")[0]
            if part_of(target) != part_of(path):
                edges[part_of(path)].add(part_of(target))
            if target_folder == folder or folder not in rank or target_folder not in rank:
                continue
            if target_folder in allowed[folder]:
                continue
            direction = "upward" if rank[target_folder] > rank[folder] else "sideways"
            may = ", ".join(LAYERS[rank[folder]][1]) or "nothing of ours"
            findings.append("%s include: software/%s:%d includes \"%s\" (software/%s); %s may include only %s"
                            % (direction, path, number, included, target, folder, may))

    for circle in find_cycles(edges):
        findings.append("parts that include each other: %s" % " -> ".join("software/" + p for p in circle))

    return files, checked, findings


def main(arguments):
    here = os.path.dirname(os.path.abspath(__file__))
    software = arguments[1] if len(arguments) > 1 else os.path.join(here, "..", "..", "software")
    software = os.path.abspath(software)
    if not os.path.isdir(software):
        print("no such folder: %s" % software)
        return 2
    files, checked, findings = check(software)
    for finding in findings:
        print(finding)
    order = " < ".join(name for name, _ in LAYERS)
    if findings:
        print("%d finding(s) in %d files under %s (layers: %s)" % (len(findings), len(files), software, order))
        return 1
    print("%d files, %d includes of the program's own headers under %s: no include runs upwards or "
          "sideways, no two parts include each other (layers: %s)" % (len(files), checked, software, order))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
