#!/usr/bin/env python3
"""Finds calls of Qt that came after the oldest Qt the program builds with.

The program and its tests build with Qt 5.7 and later, but are built and run
every day with a newer Qt, which accepts what 5.7 does not have. This reads the
sources for the names of the later Qt versions that are easy to reach for (the
list below, each with the version that brought it) and names every use that no
preprocessor guard keeps from an older Qt: a use inside
`#if QT_VERSION >= QT_VERSION_CHECK(5, 11, 0)` may use what 5.11 has, and the
`#else` of `#if QT_VERSION < QT_VERSION_CHECK(...)` likewise.

`QTemporaryDir::filePath` (5.9) has the name of `QDir::filePath` (older): it is
found on the variables the same file, or a header of the same folder that it
includes, declares as a `QTemporaryDir`.

Usage: check_qt_floor.py [--floor 5.7] DIR...
Prints every finding and ends with 1 when there is one, 0 otherwise.
"""

import argparse
import os
import re
import sys

SOURCE_EXTENSIONS = (".h", ".hpp", ".cpp", ".cc")

# (pattern, the Qt version that brought it, what to use where it is missing)
LATER_NAMES = [
    (r"\bQDeadlineTimer\b", (5, 8), "QElapsedTimer and a limit"),
    (r"\bQ_FALLTHROUGH\b", (5, 8), "a comment"),
    (r"\bQT_CONFIG\s*\(", (5, 8), "the feature's own macro"),
    (r"\bQ_NAMESPACE\b|\bQ_ENUM_NS\b|\bQ_FLAG_NS\b", (5, 8), "a Q_GADGET class"),
    (r"\bQOperatingSystemVersion\b", (5, 9), "QSysInfo"),
    (r"\bQTest::addRow\s*\(", (5, 9), "QTest::newRow"),
    (r"\btoHex\s*\(\s*'", (5, 9), "toHex() and inserting the separator"),
    (r"\bQRandomGenerator\b", (5, 10), "qrand()"),
    (r"\bQStringView\b", (5, 10), "QString or QStringRef"),
    (r"\bQThread::create\s*\(", (5, 10), "threadRunning() of tests/support/testcompat.h, or a QThread subclass"),
    (r"\bqEnvironmentVariable\s*\(", (5, 10), "qgetenv() (environmentVariable() of tests/support/testcompat.h)"),
    (r"\bQTest::qWaitFor\s*\(", (5, 10), "QTRY_VERIFY_WITH_TIMEOUT"),
    (r"\.chopped\s*\(", (5, 10), "left(size() - n)"),
    (r"\bsizeInBytes\s*\(", (5, 10), "byteCount()"),
    (r"\bscreenAt\s*\(", (5, 10), "QGuiApplication::screens() and their geometry"),
    (r"\bbirthTime\s*\(|\bmetadataChangeTime\s*\(", (5, 10), "created()"),
    (r"\bsetFileTime\s*\(", (5, 10), "utime()"),
    (r"\binvokeMethod\s*\([^;,]*,\s*\[", (5, 10), "a queued connection or a QTimer::singleShot"),
    (r"\bhorizontalAdvance\s*\(", (5, 11), "QFontMetrics::width() (textWidth() of tests/support/testcompat_gui.h)"),
    (r"\bqScopeGuard\s*\(|\bQScopeGuard\b", (5, 12), "scopeGuard() of tests/support/testcompat.h"),
    (r"\bQCbor\w+\b", (5, 12), "QJsonDocument"),
    (r"\banchoredPattern\s*\(|\bwildcardToRegularExpression\s*\(", (5, 12), "a pattern written out"),
    (r"\bcallOnTimeout\s*\(", (5, 12), "connecting QTimer::timeout"),
    (r"\bcompressionAlgorithm\s*\(", (5, 13), "QResource::isCompressed()"),
    (r"\bQ_DISABLE_COPY_MOVE\b", (5, 13), "Q_DISABLE_COPY"),
    (r"\bQt::(?:Skip|Keep)EmptyParts\b", (5, 14), "QString::SkipEmptyParts (skipEmptyParts of tests/support/testcompat.h)"),
    (r"\bQt::(?:endl|flush|hex|dec|fixed)\b", (5, 14), "endl, flush, hex, ... of QTextStream"),
    (r"\bQRecursiveMutex\b", (5, 14), "QMutex(QMutex::Recursive)"),
    (r"\bsetHighDpiScaleFactorRoundingPolicy\s*\(", (5, 14), "QT_SCALE_FACTOR_ROUNDING_POLICY in the environment"),
    (r"\bvirtualSiblingAt\s*\(", (5, 15), "QScreen::virtualSiblings() and their geometry"),
    (r"\bmoveToTrash\s*\(", (5, 15), "QFile::remove()"),
    (r"\bsplitCommand\s*\(", (5, 15), "the arguments as a list"),
    (r"\bstartSystemMove\s*\(|\bstartSystemResize\s*\(", (5, 15), "moving the window by hand"),
]

# Members that share their name with older ones of other classes: found on the
# variables declared with the class (also held in a smart pointer) and on
# temporaries of it. (class, member, version, what to use instead)
CLASS_MEMBERS = [
    ("QTemporaryDir", "filePath", (5, 9), "path() + \"/\" + name (pathIn() of tests/support/testcompat.h)"),
    ("QDir", "isEmpty", (5, 9), "entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty()"),
]


def declared_as(cls):
    return re.compile(r"(?:\b%s\b\s*(?:\*\s*|&\s*|const\s+)*|"
                      r"\b(?:std::unique_ptr|std::shared_ptr|QScopedPointer|QSharedPointer)\s*<\s*%s\s*>\s*&?\s*)"
                      r"(\w+)\s*[;{(=,)]" % (cls, cls))


LOCAL_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
DIRECTIVE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)")
VERSION_CHECK = re.compile(
    r"^\s*QT_VERSION\s*(>=|>|<|<=)\s*QT_VERSION_CHECK\s*\(\s*(\d+)\s*,\s*(\d+)\s*,\s*\d+\s*\)\s*$")
LINE_COMMENT = re.compile(r"//.*")
STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def branch_floors(condition):
    """The Qt version each branch of `#if condition` may count on: (if, else); None
    where the condition says nothing of it."""
    match = VERSION_CHECK.match(LINE_COMMENT.sub("", condition))
    if not match:
        return None, None
    operator, major, minor = match.group(1), int(match.group(2)), int(match.group(3))
    if operator in (">=", ">"):
        return (major, minor), None
    # QT_VERSION < 5.11.0: the else branch has 5.11; QT_VERSION <= 5.11.0 has 5.11.1.
    return None, (major, minor)


def code_lines(text):
    """Each line with its number and the Qt version that the preprocessor guards
    around it let it count on (None: none beyond the floor)."""
    stack = []  # [floor of the branch taken now, floor of the other branch]
    in_comment = False
    for number, raw in enumerate(text.split("\n"), 1):
        line = raw
        if in_comment:
            end = line.find("*/")
            if end < 0:
                continue
            line = line[end + 2:]
            in_comment = False
        line = re.sub(r"/\*.*?\*/", " ", line)
        start = line.find("/*")
        if start >= 0:
            line = line[:start]
            in_comment = True
        directive = DIRECTIVE.match(line)
        if directive:
            kind, rest = directive.group(1), directive.group(2)
            if kind == "if":
                stack.append(list(branch_floors(rest)))
            elif kind in ("ifdef", "ifndef"):
                stack.append([None, None])
            elif kind == "elif":
                # A later branch: nothing the first condition said holds in it.
                if stack:
                    stack[-1] = [None, None]
            elif kind == "else":
                if stack:
                    stack[-1] = [stack[-1][1], stack[-1][0]]
            elif kind == "endif":
                if stack:
                    stack.pop()
            continue
        floors = [entry[0] for entry in stack if entry[0] is not None]
        guarded = max(floors) if floors else None
        yield number, STRING.sub('""', LINE_COMMENT.sub("", line)), guarded


def declared_names(path, text, declaration, seen=None):
    """The names that the file and the headers of its own folder that it includes
    declare with `declaration`."""
    seen = seen if seen is not None else set()
    if path in seen:
        return set()
    seen.add(path)
    names = set(declaration.findall(text)) - {"const", "override", "final"}
    folder = os.path.dirname(path)
    for line in text.split("\n"):
        included = LOCAL_INCLUDE.match(line)
        header = os.path.join(folder, included.group(1)) if included else None
        if header and os.path.isfile(header):
            with open(header, encoding="utf-8", errors="replace") as source:
                names |= declared_names(header, source.read(), declaration, seen)
    return names


NOT_TYPES = {"return", "else", "new", "delete", "case", "throw", "goto", "sizeof", "co_return"}


def is_a(cls, name, before, names):
    """Whether `name`, used after the text `before`, is a `cls`: as its nearest
    declaration before the use says, or (a member declared elsewhere) as the file
    and its headers declare it."""
    declaration = re.compile(r"\b([A-Za-z_][\w:]*)\s*(?:<\s*([\w:]+)\s*>)?\s*(?:const\s+)?[&*]*\s*\b%s\s*[;,)=({]"
                             % re.escape(name))
    last = None
    for match in declaration.finditer(before):
        if match.group(1) not in NOT_TYPES:
            last = match
    if last is None:
        return name in names
    return cls in (last.group(1), last.group(2))


def findings_in(path, shown, floor):
    with open(path, encoding="utf-8", errors="replace") as source:
        text = source.read()
    patterns = [(re.compile(pattern), since, instead) for pattern, since, instead in LATER_NAMES]
    found = []
    members = []
    for cls, member, since, instead in CLASS_MEMBERS:
        if since > floor:
            members.append((cls, re.compile(r"(?<![\w.>])(?:(\w+)|%s\s*\((?:[^;()]|\((?:[^;()]|\([^;()]*\))*\))*\))"
                                            r"\s*(?:\.|->)\s*%s\s*\(" % (cls, member)), since, instead,
                            declared_names(path, text, declared_as(cls))))
    offsets = [0]
    for line in text.split("\n"):
        offsets.append(offsets[-1] + len(line) + 1)
    for number, line, guarded in code_lines(text):
        for cls, pattern, since, instead, names in members:
            if guarded is not None and since <= guarded:
                continue
            for match in pattern.finditer(line):
                receiver = match.group(1)
                if receiver and not is_a(cls, receiver, text[:offsets[number - 1]], names):
                    continue
                found.append("%s:%d: %s needs Qt %d.%d; guard it with QT_VERSION_CHECK or use %s" % (
                    shown, number, match.group(0).strip(), since[0], since[1], instead))
        for pattern, since, instead in patterns:
            if since <= floor or (guarded is not None and since <= guarded):
                continue
            match = pattern.search(line)
            if match:
                found.append("%s:%d: %s needs Qt %d.%d; guard it with QT_VERSION_CHECK or use %s" % (
                    shown, number, match.group(0).strip(), since[0], since[1], instead))
    return found


def main(argv):
    parser = argparse.ArgumentParser(description="Qt calls newer than the oldest Qt the program builds with")
    parser.add_argument("--floor", default="5.7")
    parser.add_argument("dirs", nargs="+")
    args = parser.parse_args(argv)
    floor = tuple(int(part) for part in args.floor.split("."))[:2]
    findings = []
    files = 0
    for top in args.dirs:
        for root, folders, names in os.walk(top):
            folders.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_EXTENSIONS):
                    path = os.path.join(root, name)
                    shown = os.path.relpath(path, os.path.dirname(os.path.abspath(top))).replace(os.sep, "/")
                    findings += findings_in(path, shown, floor)
                    files += 1
    for finding in findings:
        print(finding)
    if findings:
        print("%d use(s) of Qt newer than %d.%d" % (len(findings), floor[0], floor[1]))
        return 1
    print("%d files read: nothing newer than Qt %d.%d unguarded" % (files, floor[0], floor[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
