#!/usr/bin/env python3
"""Checks the man page against the program's sources.

Every environment variable the program reads (qgetenv, qEnvironmentVariable,
qEnvironmentVariableIsSet, getenv with a literal name, or a named constant that
holds the name) must be named in the man page, and the page must format without
warnings from man (when man is there).

Usage: check_manpage.py MANPAGE SOFTWARE_DIR
Prints every finding and ends with 1 when there is one, 0 otherwise.
"""

import os
import re
import shutil
import subprocess
import sys

READ = re.compile(r"\b(?:qgetenv|qEnvironmentVariable\w*|getenv)\(\s*(\"[A-Z][A-Z0-9_]*\"|\w+)\s*[,)]")
CONSTANT = re.compile(r"\bchar\s+(\w+)\[\]\s*=\s*\"([A-Z][A-Z0-9_]*)\"")


def variables(software):
    found = {}
    for folder, _, names in os.walk(software):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            constants = dict(CONSTANT.findall(text))
            for argument in READ.findall(text):
                variable = argument.strip('"') if argument.startswith('"') else constants.get(argument)
                if variable:
                    found.setdefault(variable, os.path.relpath(path, software))
    return found


def page_text(manpage):
    with open(manpage, encoding="utf-8") as f:
        # Names in roff escape their hyphens and may be split by font changes.
        return f.read().replace("\\-", "-")


def main():
    if len(sys.argv) != 3:
        print("usage: check_manpage.py MANPAGE SOFTWARE_DIR", file=sys.stderr)
        return 2
    manpage, software = sys.argv[1], sys.argv[2]
    text = page_text(manpage)
    findings = []
    read = variables(software)
    for variable, source in sorted(read.items()):
        if not re.search(r"(?<![A-Z0-9_])%s(?![A-Z0-9_])" % re.escape(variable), text):
            findings.append("%s: the program reads %s (%s), the man page does not name it"
                            % (os.path.basename(manpage), variable, source))
    man = shutil.which("man")
    if man:
        run = subprocess.run([man, "--warnings", "-E", "UTF-8", "-l", manpage], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=dict(os.environ, MANWIDTH="80"), text=True)
        for line in run.stderr.splitlines():
            findings.append("%s: man: %s" % (os.path.basename(manpage), line))
        if run.returncode != 0 and not run.stderr:
            findings.append("%s: man ended with %d" % (os.path.basename(manpage), run.returncode))
    for finding in findings:
        print(finding)
    if findings:
        return 1
    print("the man page names all %d variables the program reads: %s" % (len(read), ", ".join(sorted(read))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
