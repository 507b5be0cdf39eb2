#!/usr/bin/env python3
"""Checks that the sources archive holds the source of every third-party
component of a release's bill of materials: for each Debian source package the
bill names (the component's purl, and the packages it was built with), the .dsc
and every file it names, with the size and SHA-256 the .dsc gives; and the script
that built the Windows binaries.

  check_sources_archive.py ARCHIVE.tar.xz BOM.json...
"""
import hashlib
import json
import re
import sys
import tarfile
from urllib.parse import unquote


def wanted_packages(bom):
    packages = set()

    def walk(components):
        for component in components:
            purl = component.get('purl', '')
            match = re.match(r'pkg:deb/debian/([^@]+)@([^?]+)', purl)
            if match:
                packages.add((match.group(1), unquote(match.group(2))))
            for prop in component.get('properties', []):
                if prop['name'] == 'vantora:built-with-source':
                    name, version = prop['value'].split(' ', 1)
                    packages.add((name, version))
            walk(component.get('components', []))

    walk(bom.get('components', []))
    return packages


def main():
    archive_path, boms = sys.argv[1], sys.argv[2:]
    packages = set()
    for path in boms:
        with open(path, encoding='utf-8') as stream:
            packages |= wanted_packages(json.load(stream))
    if not packages:
        print('FAIL: the bills name no source package')
        return 1
    members = {}
    with tarfile.open(archive_path) as archive:
        for member in archive:
            if member.isfile():
                data = archive.extractfile(member).read()
                members[member.name.split('/', 1)[1]] = (len(data), hashlib.sha256(data).hexdigest(), data)
    problems = []
    for name, version in sorted(packages):
        dsc = 'debian/%s_%s.dsc' % (name, version.split(':', 1)[-1])
        if dsc not in members:
            problems.append('no %s' % dsc)
            continue
        text = members[dsc][2].decode('utf-8', 'replace')
        block = re.search(r'^Checksums-Sha256:\n((?: .*\n)+)', text, re.M)
        if not block:
            problems.append('%s lists no SHA-256 checksums' % dsc)
            continue
        for line in block.group(1).splitlines():
            sha, size, file_name = line.split()
            entry = members.get('debian/' + file_name)
            if entry is None:
                problems.append('%s names %s, which the archive lacks' % (dsc, file_name))
            elif (entry[0], entry[1]) != (int(size), sha):
                problems.append('debian/%s differs from what %s says' % (file_name, dsc))
    if 'build/scripts/build-windows.sh' not in members:
        problems.append('no build/scripts/build-windows.sh')
    if problems:
        print('\n'.join('FAIL: ' + p for p in problems))
        return 1
    print('PASS: %d source packages, each complete' % len(packages))
    return 0


if __name__ == '__main__':
    sys.exit(main())
