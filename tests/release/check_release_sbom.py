#!/usr/bin/env python3
"""Checks a release output against its bill of materials: the bill lists exactly
the files the output holds, each with the SHA-256 of its bytes, and the output
itself with its own SHA-256; every third-party component names its version,
supplier, licence and Debian source package.

  check_release_sbom.py BOM.json --zip ZIP
  check_release_sbom.py BOM.json --setup SETUP --install-list install-files.nsh
  check_release_sbom.py BOM.json --deb DEB
"""
import argparse
import hashlib
import io
import re
import subprocess
import sys
import tarfile
import zipfile
import json


def digest(data):
    return hashlib.sha256(data).hexdigest()


def walk(components):
    for component in components:
        yield component
        yield from walk(component.get('components', []))


def shipped_files(bom):
    """The files of the bill that are files of the output (not ones embedded in
    another file)."""
    files = {}
    for component in walk(bom.get('components', [])):
        if component.get('type') != 'file':
            continue
        names = {p['name'] for p in component.get('properties', [])}
        if 'vantora:embedded-in' in names:
            continue
        hashes = [h['content'] for h in component.get('hashes', []) if h.get('alg') == 'SHA-256']
        if len(hashes) != 1:
            raise SystemExit('FAIL: %s has no single SHA-256 in the bill' % component.get('name'))
        if component['name'] in files:
            raise SystemExit('FAIL: %s is listed twice' % component['name'])
        files[component['name']] = hashes[0]
    return files


def zip_files(path):
    with zipfile.ZipFile(path) as archive:
        names = [i for i in archive.infolist() if not i.filename.endswith('/')]
        tops = {i.filename.split('/', 1)[0] for i in names}
        if len(tops) != 1:
            raise SystemExit('FAIL: the zip holds more than its one folder: %s' % sorted(tops))
        return {i.filename.split('/', 1)[1]: digest(archive.read(i)) for i in names}


def deb_files(path):
    data = subprocess.run(['dpkg-deb', '--fsys-tarfile', path], check=True, stdout=subprocess.PIPE).stdout
    files = {}
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        for member in archive:
            if member.isfile():
                name = member.name[2:] if member.name.startswith('./') else member.name
                files[name] = digest(archive.extractfile(member).read())
    return files


def setup_files(install_list, stage):
    """What setup installs: the File lines of its generated file list."""
    files = {}
    for line in open(install_list, encoding='utf-8'):
        match = re.match(r'File "(.*)"\s*$', line.strip())
        if match:
            path = match.group(1)
            if not path.startswith(stage + '/'):
                raise SystemExit('FAIL: setup installs %s from outside its folder' % path)
            with open(path, 'rb') as stream:
                files[path[len(stage) + 1:]] = digest(stream.read())
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('bom')
    parser.add_argument('--zip')
    parser.add_argument('--deb')
    parser.add_argument('--setup')
    parser.add_argument('--install-list')
    parser.add_argument('--stage')
    args = parser.parse_args()
    with open(args.bom, encoding='utf-8') as stream:
        bom = json.load(stream)
    output = args.zip or args.deb or args.setup
    if args.zip:
        actual = zip_files(args.zip)
    elif args.deb:
        actual = deb_files(args.deb)
    else:
        actual = setup_files(args.install_list, args.stage)
    listed = shipped_files(bom)
    problems = []
    for name in sorted(set(actual) - set(listed)):
        problems.append('the output holds %s, which the bill does not list' % name)
    for name in sorted(set(listed) - set(actual)):
        problems.append('the bill lists %s, which the output does not hold' % name)
    for name in sorted(set(actual) & set(listed)):
        if actual[name] != listed[name]:
            problems.append('%s: SHA-256 %s in the output, %s in the bill' % (name, actual[name], listed[name]))
    with open(output, 'rb') as stream:
        own = digest(stream.read())
    recorded = [h['content'] for h in bom['metadata']['component'].get('hashes', [])]
    if recorded != [own]:
        problems.append('the bill records %s for the output, which has %s' % (recorded, own))
    for component in bom.get('components', []):
        licences = component.get('licenses') or []
        proprietary = any('Vantora' in (l.get('license', {}).get('name') or '') for l in licences)
        for key in ('version', 'supplier', 'licenses'):
            if not component.get(key):
                problems.append('%s has no %s' % (component.get('name'), key))
        if not proprietary and not str(component.get('purl', '')).startswith('pkg:deb/debian/'):
            problems.append('%s (a work of others) names no Debian source package' % component.get('name'))
    if problems:
        print('\n'.join('FAIL: ' + p for p in problems))
        return 1
    print('PASS: %d files, each listed with its SHA-256' % len(actual))
    return 0


if __name__ == '__main__':
    sys.exit(main())
