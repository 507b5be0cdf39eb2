#!/usr/bin/env python3
"""Checks that the links of the README and of the notes in docs/ lead somewhere.

Every link and picture written as [text](target) or ![text](target) that points
into the source tree must name a file or folder that exists, and a link with
"#anchor" must name a heading of the Markdown file it points to (anchors made
from headings as GitHub makes them). Links to web addresses are not followed;
links inside code (`...` or fenced blocks) are not links.

Usage: check_doc_links.py ROOT   checks ROOT/README.md and ROOT/docs/*.md
Prints every broken link and ends with 1 when there is one, 0 otherwise.
"""

import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
FENCE = re.compile(r"^\s*(```|~~~)")
INLINE_CODE = re.compile(r"(`+)(?:(?!\1).)+?\1")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")


def prose_lines(text):
    """The lines outside fenced code, with inline code blanked out."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        yield number, INLINE_CODE.sub(lambda m: " " * len(m.group(0)), line)


def slug(heading):
    """GitHub's anchor for a heading: lower case, punctuation gone, spaces to hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text only
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        found = set()
        counts = {}
        with open(path, encoding="utf-8") as f:
            text = f.read()
        fenced = False
        for line in text.split("\n"):
            if FENCE.match(line):
                fenced = not fenced
                continue
            match = None if fenced else HEADING.match(line)
            if match:
                base = slug(match.group(2))
                n = counts.get(base, 0)
                counts[base] = n + 1
                found.add(base if n == 0 else "%s-%d" % (base, n))
        cache[path] = found
    return cache[path]


def check(path, root):
    findings = []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    here = os.path.dirname(path)
    shown = os.path.relpath(path, root)
    for number, line in prose_lines(text):
        for match in LINK.finditer(line):
            target = match.group(1)
            if not target or re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # a web address, mail, or nothing
            name, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(here, name)) if name else path
            if not os.path.exists(linked):
                findings.append("%s:%d: %s: no such file" % (shown, number, target))
                continue
            if anchor:
                if not linked.endswith(".md") or os.path.isdir(linked):
                    findings.append("%s:%d: %s: an anchor into a file that is not Markdown"
                                    % (shown, number, target))
                elif anchor not in anchors(linked):
                    findings.append("%s:%d: %s: no heading \"%s\" in %s"
                                    % (shown, number, target, anchor, os.path.relpath(linked, root)))
    return findings


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().split("\n\n")[-2], file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[1])
    files = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        files += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    findings = []
    checked = 0
    for path in files:
        if os.path.isfile(path):
            findings += check(path, root)
            checked += 1
    for finding in findings:
        print(finding)
    if findings:
        print("%d broken links" % len(findings))
        return 1
    print("every link of %d files leads somewhere" % checked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
