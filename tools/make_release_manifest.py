#!/usr/bin/env python3
"""Writes what travels with a release, from packaging/components.json.

  notices   the notices shipped inside a release: for Windows the licenses folder
            (each licence text verbatim from its component's source) with
            THIRD-PARTY-NOTICES.txt, which is also setup's licence page; for the
            Debian package its copyright file
  sbom      the CycloneDX 1.5 bill of materials of one release output
  sources   the sources archive: Debian's source packages the shipped third-party
            binaries were built from, and the scripts that built them
  sums      SHA256SUMS of release files

Versions and source trees are what the build really used; the build passes them
with --source NAME VERSION DIR (DIR an unpacked tree, or a folder with the .dsc
and its files) and --embedded NAME FILE for what the program carries inside it.
Python's standard library only, so that it runs on any build machine.
"""
import argparse
import datetime
import fnmatch
import glob
import hashlib
import io
import json
import lzma
import os
import re
import subprocess
import sys
import tarfile
import uuid
import zipfile

NOTICES_NAME = 'licenses/THIRD-PARTY-NOTICES.txt'
# Qt's attribution files name some licences in their own words.
LICENCE_WORDS = {
    'ICC License': 'LicenseRef-ICC-License',
    'Imlib2': 'Imlib2',
    'GPL-2.0': 'GPL-2.0-only',
}


def fail(message):
    sys.stderr.write('make_release_manifest.py: %s\n' % message)
    sys.exit(1)


def sha256_of(data):
    return hashlib.sha256(data).hexdigest()


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as stream:
        for block in iter(lambda: stream.read(1 << 20), b''):
            digest.update(block)
    return digest.hexdigest()


def source_date_epoch(root):
    """The release's time: SOURCE_DATE_EPOCH, or else the time of the source
    tree's last commit, so that a rebuild of the same commit writes the same bytes."""
    if os.environ.get('SOURCE_DATE_EPOCH'):
        return int(os.environ['SOURCE_DATE_EPOCH'])
    try:
        out = subprocess.run(['git', '-C', root, 'log', '-1', '--format=%ct'], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True)
        return int(out.stdout.strip())
    except (OSError, ValueError):
        return 0


class Build:
    """What the command line says about the build: the component list, the
    release, the versions and source trees used, the embedded files."""

    def __init__(self, args):
        self.root = os.path.abspath(args.root)
        with open(args.components, encoding='utf-8') as stream:
            self.list = json.load(stream)
        self.release = args.release
        if self.release not in self.list['releases']:
            fail('unknown release %s' % self.release)
        self.project_version = args.project_version
        self.sources = {}
        for name, version, directory in args.source or []:
            self.sources[name] = (version, directory)
        self.embedded = dict(args.embedded or [])
        # Sources that are upstream's release, not a Debian source package.
        self.upstream = set(args.upstream or [])
        self.qt_prefix = args.qt_prefix
        self.components = [c for c in self.list['components'] if self.present(c)]

    def present(self, component):
        keys = ('files', 'embedded', 'linkedInto')
        return any(self.release in component.get(key, {}) for key in keys)

    def version(self, component):
        how = component['version']
        if how['from'] == 'project':
            return self.project_version
        if how['from'] == 'fixed':
            return how['value']
        if how['package'] not in self.sources:
            fail('the build did not say which %s source it used (--source)' % how['package'])
        return self.sources[how['package']][0]

    def source_package(self, component):
        how = component['version']
        return how.get('package') if how['from'] != 'project' else None

    def source_dir(self, package):
        if package not in self.sources:
            fail('the build did not say where the %s source is (--source)' % package)
        return self.sources[package][1]


# --- Reading licence texts from a component's own source ---------------------


class SourceTree:
    """An unpacked source tree, or a Debian source package (.dsc with its
    tarballs) read without unpacking it; upstream tarballs inside the original
    tarball (as Debian's gcc has) are looked into as well."""

    def __init__(self, directory):
        self.directory = directory
        self.dsc = sorted(glob.glob(os.path.join(directory, '*.dsc')))

    def read(self, wanted):
        found = self.read_all([wanted])
        if wanted not in found:
            fail('%s has no %s' % (self.directory, wanted))
        return found[wanted]

    def read_all(self, wanted):
        if not self.dsc:
            found = {}
            for name in wanted:
                path = os.path.join(self.directory, name)
                if os.path.isfile(path):
                    with open(path, 'rb') as stream:
                        found[name] = stream.read()
            return found
        found = {}
        for tarball in sorted(glob.glob(os.path.join(self.directory, '*.orig.tar.*')) +
                              glob.glob(os.path.join(self.directory, '*[0-9].tar.*'))):
            if tarball.endswith('.asc'):
                continue
            with tarfile.open(tarball) as archive:
                self._scan(archive, set(wanted), found, 0)
            if len(found) == len(wanted):
                break
        return found

    def _scan(self, archive, wanted, found, depth):
        for member in archive:
            if not member.isfile():
                continue
            inner = member.name.split('/', 1)[1] if '/' in member.name else member.name
            if inner in wanted and inner not in found:
                found[inner] = archive.extractfile(member).read()
            elif depth == 0 and re.search(r'\.tar\.(gz|xz|bz2)$', inner):
                with tarfile.open(fileobj=archive.extractfile(member), mode='r|*') as nested:
                    self._scan(nested, wanted, found, 1)
            if wanted <= set(found):
                return


def qt_features(prefix):
    """The features on in the built Qt, from its mkspecs."""
    enabled, disabled = set(), set()
    files = [os.path.join(prefix, 'mkspecs', 'qconfig.pri')]
    files += sorted(glob.glob(os.path.join(prefix, 'mkspecs', 'modules', 'qt_lib_*.pri')))
    for path in files:
        with open(path, encoding='utf-8') as stream:
            for line in stream:
                match = re.match(r'\s*QT\.[\w.]+\.(enabled|disabled)_features\s*[+]?=\s*(.*)', line)
                if match:
                    (enabled if match.group(1) == 'enabled' else disabled).update(match.group(2).split())
    if not enabled:
        fail('no Qt features found below %s' % prefix)
    # A library Qt builds from its own copy is a module of its own (zlib).
    modules = {'module:' + os.path.basename(path)[len('qt_lib_'):-len('.pri')] for path in files[1:]}
    return (enabled - disabled) | modules


def qt_attributions(tree_dir, search_root):
    """Qt's own attribution records (qt_attribution.json), by id, each with the
    folder its licence file names are relative to."""
    records = {}
    pattern = os.path.join(tree_dir, search_root, '**', 'qt_attribution.json')
    for path in sorted(glob.glob(pattern, recursive=True)):
        with open(path, encoding='utf-8') as stream:
            data = json.loads(stream.read(), strict=False)
        for record in data if isinstance(data, list) else [data]:
            record = dict(record)
            record['_dir'] = os.path.relpath(os.path.dirname(path), tree_dir)
            records[record['Id']] = record
    if not records:
        fail('no qt_attribution.json below %s' % os.path.join(tree_dir, search_root))
    return records


_bundled = {}


def qt_bundled(build, component):
    """The libraries Qt's DLLs carry inside them in this build."""
    bundled = component.get('bundled')
    if not bundled:
        return []
    if component['id'] not in _bundled:
        _bundled[component['id']] = _qt_bundled(build, component, bundled)
    return _bundled[component['id']]


def _qt_bundled(build, component, bundled):
    tree = build.source_dir(build.source_package(component))
    records = qt_attributions(tree, bundled['attributions'])
    if not build.qt_prefix:
        fail('the Qt build (--qt-prefix) is needed to know what Qt bundles')
    features = qt_features(build.qt_prefix)
    result = []
    for library in bundled['libraries']:
        if not all(f in features for f in library.get('when', [])):
            continue
        if any(f in features for f in library.get('unless', [])):
            continue
        if library['id'] not in records:
            fail("Qt's source has no attribution %s" % library['id'])
        record = records[library['id']]
        files = record.get('LicenseFiles') or ([record['LicenseFile']] if record.get('LicenseFile') else [])
        texts = []
        for name in files:
            path = os.path.normpath(os.path.join(tree, record['_dir'], name))
            with open(path, 'rb') as stream:
                texts.append(('licenses/Qt-%s-%s.txt' % (library['id'], os.path.basename(name).split('.')[0]),
                              stream.read()))
        result.append({'record': record, 'texts': texts})
    return result


def spdx_licences(expression):
    """CycloneDX licence choice for an SPDX expression, with Qt's words mapped."""
    if not expression:
        return [{'license': {'name': 'Public domain'}}]
    text = re.sub(r'\s+or\s+', ' OR ', expression)
    for words, identifier in LICENCE_WORDS.items():
        text = re.sub(r'(?<![\w.-])%s(?![\w.-])' % re.escape(words), identifier, text)
    if re.search(r'\s(AND|OR|WITH)\s', text):
        return [{'expression': text}]
    if text.startswith('LicenseRef-'):
        return [{'license': {'name': text}}]
    return [{'license': {'id': text}}]


# --- Notices -------------------------------------------------------------------


def source_location(build, component):
    package = build.source_package(component)
    if not package or component['version']['from'] == 'project':
        return None
    version = build.version(component)
    if package in build.upstream:
        return "%s %s as released by its authors" % (package, version)
    text = "Debian's source package %s %s" % (package, version)
    for extra in component.get('alsoSource', []):
        if extra in build.sources:
            text += ' (built with %s %s)' % (extra, build.sources[extra][0])
    return text


def sources_archive_name(build):
    return 'vantora-upgrade-%s-sources.tar.xz' % build.project_version


def windows_notices(build, out_dir):
    """Writes the licenses folder and THIRD-PARTY-NOTICES.txt; returns the files."""
    written = {}
    lines = list(build.list['terms'])
    lines += ['', 'The program carries works of others, each under its own licence. The full texts are in the '
              '"licenses" folder of the installed program. The source of every one of them, as it was built '
              'for this release, with the scripts that built it, is in %s, published with this release.'
              % sources_archive_name(build), '']
    for component in build.components:
        if component['licence'].startswith('LicenseRef-Vantora'):
            continue
        texts = []
        for notice in component.get('notices', []):
            if build.release not in notice.get('releases', [build.release]):
                continue
            if 'repo' in notice:
                with open(os.path.join(build.root, notice['repo']), 'rb') as stream:
                    data = stream.read()
            else:
                data = SourceTree(build.source_dir(build.source_package(component))).read(notice['source'])
            written[notice['as']] = data
            texts.append(os.path.basename(notice['as']))
        lines.append('- %s %s (%s): %s' % (component['name'], build.version(component), component['copyright'],
                                           component['licenceName']))
        lines.append('  ' + component.get('what', ''))
        if texts:
            lines.append('  Licence: ' + ', '.join(texts) + '.')
        location = source_location(build, component)
        if location:
            lines.append('  Source: %s, in %s.' % (location, sources_archive_name(build)))
        bundled = qt_bundled(build, component)
        if bundled:
            lines.append("  Qt's DLLs carry these works inside them:")
            for item in bundled:
                record = item['record']
                version = (' ' + record['Version']) if record.get('Version') else ''
                names = ', '.join(os.path.basename(name) for name, _ in item['texts'])
                licence = record.get('License') or 'public domain'
                lines.append('  - %s%s: %s%s' % (record.get('Name', record['Id']), version, licence,
                                                 (' (%s)' % names) if names else ''))
                copyright_text = ' '.join(str(record.get('Copyright', '')).split())
                if copyright_text:
                    lines.append('    ' + copyright_text)
                for name, data in item['texts']:
                    written[name] = data
        lines.append('')
    lines.append('The USB driver package, when installed, binds Microsoft\'s WinUSB driver, which is part of '
                 'Windows, to the unit\'s upgrade mode; it brings no driver code of its own.')
    notices = ('\r\n'.join(lines) + '\r\n').encode('utf-8')
    written[NOTICES_NAME] = notices
    for name, data in sorted(written.items()):
        path = os.path.join(out_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as stream:
            stream.write(data)
    # makensis takes a text file without a byte order mark for the ANSI code page.
    with open(os.path.join(out_dir, 'license.txt'), 'wb') as stream:
        stream.write(b'\xef\xbb\xbf' + notices)
    return sorted(written)


def debian_copyright(build, out_dir):
    components = build.components
    holders = [c['copyright'] for c in components if 'debianLicence' in c]
    holders = [part.strip() for text in holders for part in text.split(';')]
    licences = []
    for c in components:
        if c.get('debianLicence') and c['debianLicence'] not in licences:
            licences.append(c['debianLicence'])
    lines = ['Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/',
             'Upstream-Name: Vantora Firmware Upgrade Tool',
             'Upstream-Contact: Vantora Support <support@vantora.example>', '',
             'Files: *', 'Copyright: ' + holders[0]]
    lines += ['           ' + holder for holder in holders[1:]]
    lines.append('License: ' + ' and '.join(licences))
    comment = ['The program usr/bin/vantora-upgrade carries works of others inside it:']
    for c in components:
        if c['licence'].startswith('LicenseRef-Vantora'):
            continue
        comment += ['.', '%s (%s; %s). %s' % (c['name'], c['copyright'], c['debianLicence'], c.get('what', ''))]
        location = source_location(build, c)
        if location and build.source_package(c) in build.upstream:
            comment.append('Its source is %s.' % location)
        elif location:
            comment.append('Its source, %s, is in %s, published with this release (also: apt-get source %s=%s).'
                           % (location, sources_archive_name(build), build.source_package(c), build.version(c)))
    comment += ['.', 'Everything else is Vantora\'s.']
    lines.append('Comment: ' + wrap(comment[0]))
    for paragraph in comment[1:]:
        lines.append(' ' + wrap(paragraph) if paragraph != '.' else ' .')
    for licence in licences:
        lines += ['', 'License: ' + licence]
        lines += [' ' + line for line in build.list['debianLicences'][licence]]
    path = os.path.join(out_dir, 'copyright')
    os.makedirs(out_dir, exist_ok=True)
    with open(path, 'w', encoding='utf-8') as stream:
        stream.write('\n'.join(lines) + '\n')
    return ['copyright']


def wrap(text, width=76):
    words, lines, line = text.split(), [], ''
    for word in words:
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = (line + ' ' + word) if line else word
    lines.append(line)
    return '\n '.join(lines)


# --- The bill of materials ---------------------------------------------------


def release_files(args):
    """Path inside the release -> bytes' SHA-256, for a zip (its one top folder
    left out), a Debian package or a folder."""
    files = {}
    if args.zip:
        with zipfile.ZipFile(args.zip) as archive:
            for info in archive.infolist():
                if info.is_dir():
                    continue
                name = info.filename.split('/', 1)[1] if '/' in info.filename else info.filename
                files[name] = sha256_of(archive.read(info))
    elif args.deb:
        tar = subprocess.run(['dpkg-deb', '--fsys-tarfile', args.deb], check=True, stdout=subprocess.PIPE).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
            for member in archive:
                if member.isfile():
                    files[os.path.normpath(member.name).lstrip('./')] = sha256_of(archive.extractfile(member).read())
    else:
        for folder, _, names in os.walk(args.tree):
            for name in names:
                path = os.path.join(folder, name)
                files[os.path.relpath(path, args.tree).replace(os.sep, '/')] = file_sha256(path)
    return files


def claimed_by(build, component, files):
    # A component's licence texts are files of that component.
    patterns = list(component.get('files', {}).get(build.release, []))
    patterns += [n['as'] for n in component.get('notices', []) if build.release in n.get('releases', [build.release])]
    patterns += [name for item in qt_bundled(build, component) for name, _ in item['texts']]
    optional = component.get('optional', {}).get(build.release, [])
    claimed = []
    for pattern in patterns:
        matches = [name for name in files if fnmatch.fnmatchcase(name, pattern)]
        if not matches and pattern not in optional:
            fail('%s: the release has no %s' % (component['id'], pattern))
        claimed += matches
    return sorted(set(claimed))


def file_entry(name, digest, ref, properties=None):
    entry = {'type': 'file', 'bom-ref': ref, 'name': name, 'hashes': [{'alg': 'SHA-256', 'content': digest}]}
    if properties:
        entry['properties'] = [{'name': k, 'value': v} for k, v in properties]
    return entry


def container_of(build):
    """The shipped file a component's embedded files are inside of."""
    program = [c for c in build.list['components'] if c['id'] == 'vantora-upgrade'][0]
    return program['files'][build.release][0]


def make_sbom(build, args):
    files = release_files(args)
    owner = {}
    entries = []
    for component in build.components:
        children = []
        for name in claimed_by(build, component, files):
            if name in owner:
                fail('%s is claimed by both %s and %s' % (name, owner[name], component['id']))
            owner[name] = component['id']
            children.append(file_entry(name, files[name], 'file:' + name))
        for item in component.get('embedded', {}).get(build.release, []):
            if item.startswith('@'):
                if item[1:] not in build.embedded:
                    fail('the build did not say which %s it embeds (--embedded)' % item[1:])
                path = build.embedded[item[1:]]
            else:
                path = os.path.join(build.root, item)
            name = os.path.basename(path) if item.startswith('@') else item
            children.append(file_entry(name, file_sha256(path), 'embedded:%s:%s' % (component['id'], name),
                                       [('vantora:embedded-in', container_of(build))]))
        for item in qt_bundled(build, component):
            record = item['record']
            child = {'type': 'library', 'bom-ref': 'qt-bundled:' + record['Id'],
                     'name': record.get('Name', record['Id']),
                     'licenses': spdx_licences(record.get('LicenseId')),
                     'properties': [{'name': 'vantora:linked-into', 'value': 'qt'}]}
            if record.get('Version'):
                child['version'] = str(record['Version'])
            copyright_text = ' '.join(str(record.get('Copyright', '')).split())
            if copyright_text:
                child['copyright'] = copyright_text
            children.append(child)
        entry = {
            'type': component['type'],
            'bom-ref': component['id'],
            'name': component['name'],
            'version': build.version(component),
            'supplier': {'name': component['supplier']},
            'copyright': component['copyright'],
            'licenses': spdx_licences(component['licence']),
        }
        if component.get('what'):
            entry['description'] = component['what']
        package = build.source_package(component)
        if package and package not in build.upstream:
            entry['purl'] = 'pkg:deb/debian/%s@%s?arch=source' % (package, build.version(component).replace(
                ':', '%3A').replace('+', '%2B'))
        properties = []
        for container in component.get('linkedInto', {}).get(build.release, []):
            properties.append({'name': 'vantora:linked-into', 'value': container})
        for extra in component.get('alsoSource', []):
            if extra in build.sources:
                properties.append({'name': 'vantora:built-with-source',
                                   'value': '%s %s' % (extra, build.sources[extra][0])})
        if properties:
            entry['properties'] = properties
        if children:
            entry['components'] = children
        entries.append(entry)
    refs = [e['bom-ref'] for e in entries] + [c['bom-ref'] for e in entries for c in e.get('components', [])]
    if len(refs) != len(set(refs)):
        fail('two entries of the bill share a reference')
    unclaimed = sorted(set(files) - set(owner))
    if unclaimed:
        fail('no component claims ' + ', '.join(unclaimed))
    epoch = source_date_epoch(build.root)
    timestamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime('%Y-%m-%dT%H:%M:%SZ')
    output = {'type': 'application', 'bom-ref': 'release', 'name': args.name, 'version': build.project_version,
              'supplier': {'name': 'Vantora'}}
    if args.output_file:
        output['hashes'] = [{'alg': 'SHA-256', 'content': file_sha256(args.output_file)}]
    body = {'components': entries}
    digest = hashlib.sha256(json.dumps([args.name, body], sort_keys=True).encode()).hexdigest()
    sbom = {
        'bomFormat': 'CycloneDX',
        'specVersion': '1.5',
        'serialNumber': 'urn:uuid:' + str(uuid.UUID(digest[:32], version=5)),
        'version': 1,
        'metadata': {
            'timestamp': timestamp,
            'tools': {'components': [{'type': 'application', 'name': 'make_release_manifest.py',
                                      'supplier': {'name': 'Vantora'}}]},
            'component': output,
            'supplier': {'name': 'Vantora'},
        },
        'components': entries,
        'dependencies': [{'ref': 'release', 'dependsOn': [c['id'] for c in build.components]}] +
                        [{'ref': c['id']} for c in build.components],
    }
    with open(args.out, 'w', encoding='utf-8') as stream:
        json.dump(sbom, stream, indent=2, sort_keys=False)
        stream.write('\n')


# --- The sources archive -----------------------------------------------------


def make_sources(args):
    epoch = source_date_epoch(args.root)
    top = os.path.basename(args.out)
    top = top[:-len('.tar.xz')] if top.endswith('.tar.xz') else top
    entries = []
    for directory in args.package:
        for path in sorted(glob.glob(os.path.join(directory, '*'))):
            if os.path.isfile(path):
                entries.append(('debian/' + os.path.basename(path), path))
    for relative in args.include:
        entries.append(('build/' + relative, os.path.join(args.root, relative)))
    readme = args.readme.encode('utf-8') if args.readme else None
    names = [name for name, _ in entries]
    if len(names) != len(set(names)):
        fail('two inputs of the sources archive have the same name')

    def info(name, size, mode):
        member = tarfile.TarInfo('%s/%s' % (top, name))
        member.size, member.mode, member.mtime = size, mode, epoch
        member.uid = member.gid = 0
        member.uname = member.gname = 'root'
        return member

    with open(args.out + '.new', 'wb') as raw:
        with lzma.open(raw, 'wb', preset=args.preset) as xz:
            with tarfile.open(fileobj=xz, mode='w|', format=tarfile.GNU_FORMAT) as archive:
                all_folders = set()
                for name in names + (['README.txt'] if readme is not None else []):
                    folder = os.path.dirname(name)
                    while folder:
                        all_folders.add(folder)
                        folder = os.path.dirname(folder)
                root_dir = tarfile.TarInfo(top)
                root_dir.type, root_dir.mode, root_dir.mtime = tarfile.DIRTYPE, 0o755, epoch
                root_dir.uname = root_dir.gname = 'root'
                archive.addfile(root_dir)
                items = [(name, None) for name in all_folders] + entries
                if readme is not None:
                    items.append(('README.txt', readme))
                for name, source in sorted(items, key=lambda item: item[0]):
                    if source is None:
                        member = info(name, 0, 0o755)
                        member.type = tarfile.DIRTYPE
                        archive.addfile(member)
                    elif isinstance(source, bytes):
                        archive.addfile(info(name, len(source), 0o644), io.BytesIO(source))
                    else:
                        mode = 0o755 if os.access(source, os.X_OK) else 0o644
                        with open(source, 'rb') as stream:
                            archive.addfile(info(name, os.path.getsize(source), mode), stream)
    os.replace(args.out + '.new', args.out)


def make_sums(args):
    lines = []
    for path in sorted(args.files, key=os.path.basename):
        lines.append('%s  %s\n' % (file_sha256(path), os.path.basename(path)))
    with open(args.out, 'w', encoding='utf-8') as stream:
        stream.writelines(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest='command', required=True)

    def build_options(p):
        p.add_argument('--components', required=True)
        p.add_argument('--root', required=True, help='the source tree')
        p.add_argument('--release', required=True)
        p.add_argument('--project-version', required=True)
        p.add_argument('--source', nargs=3, action='append', metavar=('PACKAGE', 'VERSION', 'DIR'))
        p.add_argument('--embedded', nargs=2, action='append', metavar=('NAME', 'FILE'))
        p.add_argument('--upstream', action='append', metavar='PACKAGE',
                       help="that --source is upstream's release, not Debian's source package")
        p.add_argument('--qt-prefix')

    notices = sub.add_parser('notices')
    build_options(notices)
    notices.add_argument('--out-dir', required=True)
    sbom = sub.add_parser('sbom')
    build_options(sbom)
    what = sbom.add_mutually_exclusive_group(required=True)
    what.add_argument('--zip')
    what.add_argument('--deb')
    what.add_argument('--tree')
    sbom.add_argument('--name', required=True, help='the release output this describes')
    sbom.add_argument('--output-file', help='that output, whose SHA-256 the bill records')
    sbom.add_argument('--out', required=True)
    sources = sub.add_parser('sources')
    sources.add_argument('--root', required=True)
    sources.add_argument('--out', required=True)
    sources.add_argument('--package', action='append', default=[], help='a folder with a .dsc and its files')
    sources.add_argument('--include', action='append', default=[], help='a file of the source tree')
    sources.add_argument('--readme')
    sources.add_argument('--preset', type=int, default=6)
    sums = sub.add_parser('sums')
    sums.add_argument('--out', required=True)
    sums.add_argument('files', nargs='+')
    args = parser.parse_args()

    if args.command == 'notices':
        build = Build(args)
        if args.release == 'deb':
            debian_copyright(build, args.out_dir)
        else:
            windows_notices(build, args.out_dir)
    elif args.command == 'sbom':
        make_sbom(Build(args), args)
    elif args.command == 'sources':
        make_sources(args)
    elif args.command == 'sums':
        make_sums(args)


if __name__ == '__main__':
    main()
