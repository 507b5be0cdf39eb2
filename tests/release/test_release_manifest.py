#!/usr/bin/env python3
"""The release manifest writer against small releases made here: what it lists,
what it refuses, the notices it copies from a component's own source, and a
sources archive that is the same bytes on every run; and the checks of a real
release against faults made here.

  test_release_manifest.py TOOL
"""
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

TOOL = None


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as stream:
        stream.write(data if isinstance(data, bytes) else data.encode())


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Fixture:
    """A source tree with a component list, one third-party source tree, a Qt
    prefix with chosen features and a release folder."""

    def __init__(self, folder, qt_features=('png',), system_features=()):
        self.folder = folder
        self.root = os.path.join(folder, 'root')
        self.release = os.path.join(folder, 'release')
        self.source = os.path.join(folder, 'src', 'tool-1.0')
        self.qt = os.path.join(folder, 'qt')
        write(os.path.join(self.root, 'resources', 'picture.jpg'), b'picture')
        write(os.path.join(self.source, 'COPYING'), b'The tool licence, word for word.\r\n')
        write(os.path.join(self.source, 'src', '3rdparty', 'png', 'qt_attribution.json'), json.dumps([
            {'Id': 'libpng', 'Name': 'LibPNG', 'Version': '1.6', 'LicenseId': 'Libpng',
             'Copyright': 'Copyright (c) PNG authors', 'LicenseFile': 'LICENSE'},
            {'Id': 'zlib', 'Name': 'zlib', 'LicenseId': 'Zlib', 'LicenseFile': 'ZLIB'}]))
        write(os.path.join(self.source, 'src', '3rdparty', 'png', 'LICENSE'), b'PNG licence text')
        write(os.path.join(self.source, 'src', '3rdparty', 'png', 'ZLIB'), b'zlib licence text')
        features = ' '.join(qt_features) + ' ' + ' '.join(system_features)
        write(os.path.join(self.qt, 'mkspecs', 'qconfig.pri'), 'QT.global.enabled_features = shared\n')
        write(os.path.join(self.qt, 'mkspecs', 'modules', 'qt_lib_gui_private.pri'),
              'QT.gui_private.enabled_features = %s\nQT.gui_private.disabled_features = opengl\n' % features)
        self.files = {'program.exe': b'program', 'tool.dll': b'tool library', 'sub/plugin.dll': b'plugin'}
        for name, data in self.files.items():
            write(os.path.join(self.release, name), data)
        self.components = {
            'releases': {'windows': 'test'},
            'terms': ['Test terms'],
            'components': [
                {'id': 'vantora-upgrade', 'name': 'Program', 'type': 'application', 'supplier': 'Vantora',
                 'copyright': '2026 Vantora', 'version': {'from': 'project'},
                 'licence': 'LicenseRef-Vantora-proprietary',
                 'files': {'windows': ['program.exe', 'licenses/THIRD-PARTY-NOTICES.txt']},
                 'embedded': {'windows': ['resources/picture.jpg']}},
                {'id': 'tool', 'name': 'Tool', 'type': 'library', 'supplier': 'Tool people',
                 'copyright': '2020 Tool people', 'what': 'A tool.', 'licenceName': 'MIT',
                 'version': {'from': 'debian-source', 'package': 'tool'}, 'licence': 'MIT',
                 'files': {'windows': ['tool.dll', 'sub/*.dll']},
                 'notices': [{'source': 'COPYING', 'as': 'licenses/tool-COPYING.txt'}],
                 'bundled': {'attributions': 'src', 'libraries': [
                     {'id': 'libpng', 'when': ['png'], 'unless': ['system-png']},
                     {'id': 'zlib', 'when': ['zlib']}]}}]}
        self.write_components()

    def write_components(self):
        write(os.path.join(self.root, 'components.json'), json.dumps(self.components))

    def run(self, command, *extra, check=True):
        args = [sys.executable, TOOL, command, '--components', os.path.join(self.root, 'components.json'),
                '--root', self.root, '--release', 'windows', '--project-version', '9.8.7',
                '--source', 'tool', '2:1.0-3', self.source, '--qt-prefix', self.qt] + list(extra)
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                env=dict(os.environ, SOURCE_DATE_EPOCH='1700000000'))
        if check and result.returncode != 0:
            raise AssertionError('%s failed: %s' % (command, result.stderr))
        return result

    def notices(self):
        out = os.path.join(self.folder, 'notices')
        self.run('notices', '--out-dir', out)
        shutil.copytree(os.path.join(out, 'licenses'), os.path.join(self.release, 'licenses'), dirs_exist_ok=True)

    def bom(self):
        out = os.path.join(self.folder, 'bom.json')
        self.run('sbom', '--tree', self.release, '--name', 'release.zip', '--out', out)
        with open(out, encoding='utf-8') as stream:
            return json.load(stream)


def files_of(bom):
    found = {}
    for component in bom['components']:
        for child in component.get('components', []):
            if child['type'] == 'file':
                found[child['name']] = (component['bom-ref'], child['hashes'][0]['content'],
                                        [p['value'] for p in child.get('properties', [])])
    return found


class ReleaseManifest(unittest.TestCase):
    def setUp(self):
        self.temporary = tempfile.TemporaryDirectory()
        self.fixture = Fixture(self.temporary.name)

    def tearDown(self):
        self.temporary.cleanup()

    def test_bill_lists_every_file_with_its_hash_and_owner(self):
        self.fixture.notices()
        bom = self.fixture.bom()
        found = files_of(bom)
        for name, data in self.fixture.files.items():
            self.assertIn(name, found)
            self.assertEqual(found[name][1], sha(data), name)
        self.assertEqual(found['sub/plugin.dll'][0], 'tool')
        self.assertEqual(found['licenses/tool-COPYING.txt'][0], 'tool')
        self.assertEqual(found['resources/picture.jpg'], ('vantora-upgrade', sha(b'picture'), ['program.exe']))
        tool = [c for c in bom['components'] if c['bom-ref'] == 'tool'][0]
        self.assertEqual(tool['version'], '2:1.0-3')
        self.assertEqual(tool['purl'], 'pkg:deb/debian/tool@2%3A1.0-3?arch=source')
        self.assertEqual(bom['metadata']['timestamp'], '2023-11-14T22:13:20Z')

    def test_source_that_is_upstreams_release_is_not_called_debians(self):
        out = os.path.join(self.fixture.folder, 'notices')
        self.fixture.run('notices', '--upstream', 'tool', '--out-dir', out)
        shutil.copytree(os.path.join(out, 'licenses'), os.path.join(self.fixture.release, 'licenses'))
        with open(os.path.join(out, 'licenses', 'THIRD-PARTY-NOTICES.txt'), encoding='utf-8') as stream:
            text = stream.read()
        self.assertIn('tool 2:1.0-3 as released by its authors', text)
        self.assertNotIn("Debian's source package tool", text)
        bom_path = os.path.join(self.fixture.folder, 'bom.json')
        self.fixture.run('sbom', '--upstream', 'tool', '--tree', self.fixture.release, '--name', 'r', '--out', bom_path)
        with open(bom_path, encoding='utf-8') as stream:
            tool = [c for c in json.load(stream)['components'] if c['bom-ref'] == 'tool'][0]
        self.assertNotIn('purl', tool)

    def test_refuses_a_file_no_component_claims(self):
        self.fixture.notices()
        write(os.path.join(self.fixture.release, 'stray.dll'), b'?')
        result = self.fixture.run('sbom', '--tree', self.fixture.release, '--name', 'r', '--out',
                                  os.path.join(self.fixture.folder, 'bom.json'), check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('no component claims stray.dll', result.stderr)

    def test_refuses_a_release_without_a_component_file(self):
        self.fixture.notices()
        os.remove(os.path.join(self.fixture.release, 'tool.dll'))
        result = self.fixture.run('sbom', '--tree', self.fixture.release, '--name', 'r', '--out',
                                  os.path.join(self.fixture.folder, 'bom.json'), check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('the release has no tool.dll', result.stderr)

    def test_refuses_a_file_two_components_claim(self):
        self.fixture.notices()
        self.fixture.components['components'][0]['files']['windows'].append('tool.dll')
        self.fixture.write_components()
        result = self.fixture.run('sbom', '--tree', self.fixture.release, '--name', 'r', '--out',
                                  os.path.join(self.fixture.folder, 'bom.json'), check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('tool.dll is claimed by both', result.stderr)

    def test_notices_copy_licence_texts_verbatim_and_only_of_bundled_libraries(self):
        self.fixture.notices()
        licences = os.path.join(self.fixture.release, 'licenses')
        with open(os.path.join(licences, 'tool-COPYING.txt'), 'rb') as stream:
            self.assertEqual(stream.read(), b'The tool licence, word for word.\r\n')
        with open(os.path.join(licences, 'Qt-libpng-LICENSE.txt'), 'rb') as stream:
            self.assertEqual(stream.read(), b'PNG licence text')
        # zlib's feature is off in this build: it is not inside, so no notice of it.
        self.assertFalse(os.path.exists(os.path.join(licences, 'Qt-zlib-ZLIB.txt')))
        with open(os.path.join(licences, 'THIRD-PARTY-NOTICES.txt'), encoding='utf-8') as stream:
            text = stream.read()
        self.assertIn('LibPNG 1.6', text)
        self.assertIn("Debian's source package tool 2:1.0-3", text)
        self.assertIn('vantora-upgrade-9.8.7-sources.tar.xz', text)
        self.assertNotIn('zlib', text)

    def test_library_taken_from_the_system_is_not_listed_as_inside(self):
        fixture = Fixture(os.path.join(self.temporary.name, 'system'), system_features=('system-png',))
        fixture.notices()
        bom = fixture.bom()
        tool = [c for c in bom['components'] if c['bom-ref'] == 'tool'][0]
        libraries = [c['name'] for c in tool['components'] if c['type'] == 'library']
        self.assertEqual(libraries, [])
        self.assertFalse(os.path.exists(os.path.join(fixture.release, 'licenses', 'Qt-libpng-LICENSE.txt')))

    def test_notice_read_from_a_debian_source_package_with_a_nested_upstream_tarball(self):
        package = os.path.join(self.temporary.name, 'package')
        inner = io.BytesIO()
        with tarfile.open(fileobj=inner, mode='w:xz') as archive:
            data = b'The nested licence.'
            info = tarfile.TarInfo('tool-1.0/COPYING')
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
        os.makedirs(package)
        with tarfile.open(os.path.join(package, 'tool_1.0.orig.tar.gz'), 'w:gz') as archive:
            info = tarfile.TarInfo('tool-1.0/tool-1.0.tar.xz')
            info.size = len(inner.getvalue())
            archive.addfile(info, io.BytesIO(inner.getvalue()))
        write(os.path.join(package, 'tool_1.0-3.dsc'), 'Source: tool\n')
        self.fixture.source = package
        self.fixture.components['components'][1].pop('bundled')
        self.fixture.write_components()
        self.fixture.notices()
        with open(os.path.join(self.fixture.release, 'licenses', 'tool-COPYING.txt'), 'rb') as stream:
            self.assertEqual(stream.read(), b'The nested licence.')

    def test_sources_archive_is_the_same_bytes_every_time(self):
        package = os.path.join(self.temporary.name, 'package')
        write(os.path.join(package, 'tool_1.0-3.dsc'), 'Source: tool\n')
        write(os.path.join(package, 'tool_1.0.orig.tar.gz'), b'\x1f\x8b original')
        write(os.path.join(self.fixture.root, 'scripts', 'build.sh'), '#!/bin/sh\n')
        os.chmod(os.path.join(self.fixture.root, 'scripts', 'build.sh'), 0o755)
        outputs = []
        for run in range(2):
            out = os.path.join(self.temporary.name, 'run%d' % run, 'release-sources.tar.xz')
            os.makedirs(os.path.dirname(out))
            # A later run sees newer files: the archive must not care.
            os.utime(os.path.join(package, 'tool_1.0-3.dsc'), (1000 + run, 1000 + run))
            subprocess.run([sys.executable, TOOL, 'sources', '--root', self.fixture.root, '--out', out,
                            '--package', package, '--include', 'scripts/build.sh', '--readme', 'Read me.'],
                           check=True, env=dict(os.environ, SOURCE_DATE_EPOCH='1700000000'))
            with open(out, 'rb') as stream:
                outputs.append(stream.read())
        self.assertEqual(outputs[0], outputs[1])
        with tarfile.open(fileobj=io.BytesIO(outputs[0])) as archive:
            members = archive.getmembers()
        names = [m.name for m in members]
        self.assertEqual(names, sorted(names))
        self.assertIn('release-sources/debian/tool_1.0-3.dsc', names)
        self.assertIn('release-sources/build/scripts/build.sh', names)
        self.assertIn('release-sources/README.txt', names)
        for member in members:
            self.assertEqual((member.mtime, member.uid, member.gid, member.uname), (1700000000, 0, 0, 'root'),
                             member.name)
        script = [m for m in members if m.name.endswith('build.sh')][0]
        self.assertEqual(script.mode, 0o755)


CHECKS = os.path.dirname(os.path.abspath(__file__))


def zip_folder(folder, path, top, replace=None):
    with zipfile.ZipFile(path, 'w') as archive:
        for directory, _, names in sorted(os.walk(folder)):
            for name in sorted(names):
                full = os.path.join(directory, name)
                relative = os.path.relpath(full, folder)
                with open(full, 'rb') as stream:
                    data = stream.read()
                if replace and relative in replace:
                    data = replace[relative]
                archive.writestr('%s/%s' % (top, relative), data)


class ReleaseChecks(unittest.TestCase):
    """The checks run on every real release, against faults made here."""

    def setUp(self):
        self.temporary = tempfile.TemporaryDirectory()
        self.fixture = Fixture(self.temporary.name)
        self.fixture.notices()

    def tearDown(self):
        self.temporary.cleanup()

    def check_zip(self, zip_path, bom_path):
        return subprocess.run([sys.executable, os.path.join(CHECKS, 'check_release_sbom.py'), bom_path,
                               '--zip', zip_path], stdout=subprocess.PIPE, universal_newlines=True)

    def test_zip_check_passes_the_bill_of_that_zip_and_fails_a_changed_zip(self):
        zip_path = os.path.join(self.temporary.name, 'release.zip')
        bom_path = os.path.join(self.temporary.name, 'release.zip.cdx.json')
        zip_folder(self.fixture.release, zip_path, 'Release')
        self.fixture.run('sbom', '--zip', zip_path, '--name', 'release.zip', '--output-file', zip_path,
                         '--out', bom_path)
        result = self.check_zip(zip_path, bom_path)
        self.assertEqual(result.returncode, 0, result.stdout)
        zip_folder(self.fixture.release, zip_path, 'Release', replace={'tool.dll': b'another build'})
        result = self.check_zip(zip_path, bom_path)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('tool.dll: SHA-256', result.stdout)
        self.assertIn('the bill records', result.stdout)

    def test_zip_check_fails_a_file_the_bill_does_not_list(self):
        zip_path = os.path.join(self.temporary.name, 'release.zip')
        bom_path = os.path.join(self.temporary.name, 'release.zip.cdx.json')
        zip_folder(self.fixture.release, zip_path, 'Release')
        self.fixture.run('sbom', '--zip', zip_path, '--name', 'release.zip', '--output-file', zip_path,
                         '--out', bom_path)
        write(os.path.join(self.fixture.release, 'extra.dll'), b'added later')
        zip_folder(self.fixture.release, zip_path, 'Release')
        result = self.check_zip(zip_path, bom_path)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('the output holds extra.dll, which the bill does not list', result.stdout)

    def test_sources_check_fails_an_archive_without_a_file_the_dsc_names(self):
        package = os.path.join(self.temporary.name, 'package')
        original = b'original source'
        write(os.path.join(package, 'tool_1.0.orig.tar.gz'), original)
        write(os.path.join(package, 'tool_1.0-3.dsc'), 'Source: tool\nChecksums-Sha256:\n %s %d tool_1.0.orig.tar.gz\n'
              % (sha(original), len(original)))
        write(os.path.join(self.fixture.root, 'scripts', 'build-windows.sh'), '#!/bin/sh\n')
        bom_path = os.path.join(self.temporary.name, 'bom.json')
        self.fixture.run('sbom', '--tree', self.fixture.release, '--name', 'r', '--out', bom_path)

        def check(archive):
            return subprocess.run([sys.executable, os.path.join(CHECKS, 'check_sources_archive.py'), archive,
                                   bom_path], stdout=subprocess.PIPE, universal_newlines=True)

        complete = os.path.join(self.temporary.name, 'complete-sources.tar.xz')
        subprocess.run([sys.executable, TOOL, 'sources', '--root', self.fixture.root, '--out', complete,
                        '--package', package, '--include', 'scripts/build-windows.sh'], check=True)
        result = check(complete)
        self.assertEqual(result.returncode, 0, result.stdout)
        os.remove(os.path.join(package, 'tool_1.0.orig.tar.gz'))
        partial = os.path.join(self.temporary.name, 'partial-sources.tar.xz')
        subprocess.run([sys.executable, TOOL, 'sources', '--root', self.fixture.root, '--out', partial,
                        '--package', package, '--include', 'scripts/build-windows.sh'], check=True)
        result = check(partial)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('names tool_1.0.orig.tar.gz, which the archive lacks', result.stdout)

if __name__ == '__main__':
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
