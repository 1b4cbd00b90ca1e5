"""The release archive's contents: layout, the Windows files and their
version resources, the reference and the guide, the licences and patches,
the source published beside it, and the checksum file."""

import hashlib
import re
import subprocess
import tarfile
import time
import zipfile

import pytest

import libzmq_patches
import pe_version
import release_reference
from conftest import ARCHIVE, DIST, NAME, REPO, SOURCE, VERSION, ZMQ_SOURCE, cmake_version, listed_files

DLLS = {"MQL4/Libraries/Pelorin.dll": 32, "MQL5/Libraries/Pelorin.dll": 64}
PROGRAMS = {
    f"Programs/{bits}-bit/{name}.exe": bits for bits in (32, 64) for name in ("PelorinServer", "PelorinClient", "PelorinKeygen")
}
WINDOWS_FILES = {**DLLS, **PROGRAMS}
# In the order the libzmq build applies them.
PATCHES = [REPO / "third_party/libzmq/patches" / name for name in libzmq_patches.patch_names(REPO / "third_party/libzmq/patches")]

EXPECTED_FILES = {
    *WINDOWS_FILES,
    "MQL4/Include/Pelorin.mqh",
    "MQL4/Experts/PelorinEchoExpert.mq4",
    "MQL4/Scripts/PelorinRequestScript.mq4",
    "MQL5/Include/Pelorin.mqh",
    "MQL5/Experts/PelorinEchoExpert.mq5",
    "MQL5/Scripts/PelorinRequestScript.mq5",
    "Examples/pelorin_peer.py",
    "Examples/Pelorin.ini.example",
    "INSTALL.md",
    "REFERENCE.md",
    "VERSION.txt",
    "LICENSE.txt",
    "CHANGELOG.md",
    "THIRD-PARTY-NOTICES.md",
    "Licenses/libzmq/COPYING",
    "Licenses/libzmq/COPYING.LESSER",
    "Licenses/libzmq/copyright",
    "Licenses/libzmq/AUTHORS",
    "Licenses/libsodium/LICENSE",
    "Licenses/libsodium/copyright",
    "Licenses/libsodium/AUTHORS",
    "Licenses/gcc-runtime/copyright",
    "Licenses/gcc-runtime/GPL-3",
    "Licenses/mingw-w64/copyright",
    *(f"Source/libzmq-patches/{patch.name}" for patch in PATCHES),
    "Source/libzmq-patches/series",
}

# Files that go into the archive as they are in the checkout.
FROM_THE_CHECKOUT = {
    "MQL4/Include/Pelorin.mqh": "mql4/Include/Pelorin.mqh",
    "MQL4/Experts/PelorinEchoExpert.mq4": "mql4/Experts/PelorinEchoExpert.mq4",
    "MQL5/Include/Pelorin.mqh": "mql5/Include/Pelorin.mqh",
    "MQL5/Scripts/PelorinRequestScript.mq5": "mql5/Scripts/PelorinRequestScript.mq5",
    "Examples/pelorin_peer.py": "examples/pelorin_peer.py",
    "Examples/Pelorin.ini.example": "examples/Pelorin.ini.example",
    "LICENSE.txt": "LICENSE",
    "CHANGELOG.md": "CHANGELOG.md",
    "INSTALL.md": "docs/install.md",
    "MQL4/Scripts/PelorinRequestScript.mq4": "mql4/Scripts/PelorinRequestScript.mq4",
    "MQL5/Experts/PelorinEchoExpert.mq5": "mql5/Experts/PelorinEchoExpert.mq5",
}

I386, AMD64 = 0x14C, 0x8664


def commit_time():
    out = subprocess.run(["git", "-C", str(REPO), "log", "-1", "--format=%ct"], capture_output=True, text=True)
    return int(out.stdout)


def test_the_archive_holds_exactly_the_release_files_with_the_commits_time_and_fixed_modes():
    with zipfile.ZipFile(ARCHIVE) as archive:
        infos = archive.infolist()
    names = [info.filename for info in infos]
    assert set(names) == EXPECTED_FILES
    assert names == sorted(names), "entries in sorted order"
    # A zip entry holds even seconds only.
    stamp = time.gmtime(commit_time() // 2 * 2)[:6]
    for info in infos:
        mode = info.external_attr >> 16
        assert info.date_time == stamp, info.filename
        assert mode == (0o100755 if info.filename.endswith((".dll", ".exe")) else 0o100644), info.filename


def test_files_from_the_checkout_are_its_own(unpacked):
    for shipped, source in FROM_THE_CHECKOUT.items():
        assert (unpacked / shipped).read_bytes() == (REPO / source).read_bytes(), shipped


def test_each_libraries_folder_holds_the_dll_alone(unpacked):
    for top in ("MQL4", "MQL5"):
        assert [p.name for p in (unpacked / top / "Libraries").iterdir()] == ["Pelorin.dll"]


@pytest.mark.parametrize("name", sorted(WINDOWS_FILES))
def test_each_windows_file_is_of_its_bitness_and_carries_the_cmake_version(unpacked, name):
    info = pe_version.read_version(unpacked / name)
    bits = WINDOWS_FILES[name]
    machine = pe_version.PeFile((unpacked / name).read_bytes()).machine
    assert (machine, info["PE32+"]) == ((AMD64, True) if bits == 64 else (I386, False))
    major, minor, patch = cmake_version()
    file_name = name.rsplit("/", 1)[1]
    assert info["FileVersion#"] == info["ProductVersion#"] == f"{major}.{minor}.{patch}.0"
    assert info["FileType"] == (2 if name in DLLS else 1)  # VFT_DLL, VFT_APP
    strings = info["strings"]["040904B0"]
    assert strings["FileVersion"] == strings["ProductVersion"] == VERSION
    assert strings["ProductName"] == "Pelorin"
    assert strings["OriginalFilename"] == file_name
    assert strings["LegalCopyright"].startswith("Copyright (c) ")
    described = {"Pelorin.dll": "library", "PelorinServer.exe": "server", "PelorinClient.exe": "client",
                 "PelorinKeygen.exe": "key pair"}
    assert described[file_name] in strings["FileDescription"]
    if name in DLLS:
        # Properties tells the two DLLs apart.
        terminal = "MetaTrader 5 (64-bit)" if bits == 64 else "MetaTrader 4 (32-bit)"
        assert strings["FileDescription"].endswith(f"for {terminal}"), strings["FileDescription"]


def test_the_resource_reader_agrees_with_binutils(unpacked):
    """The reader above is the test's own; windres reads the same file."""
    name = "MQL4/Libraries/Pelorin.dll"
    rc = subprocess.run(
        ["i686-w64-mingw32-windres", "-i", str(unpacked / name), "-O", "rc"],
        capture_output=True, text=True, timeout=60, check=True,
    ).stdout
    from_windres = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', rc))
    assert from_windres == pe_version.read_version(unpacked / name)["strings"]["040904B0"]


def objdump(bits, *args):
    tool = "x86_64-w64-mingw32-objdump" if bits == 64 else "i686-w64-mingw32-objdump"
    return subprocess.run([tool, *args], capture_output=True, text=True, timeout=60, check=True).stdout


@pytest.mark.parametrize("name", sorted(DLLS))
def test_each_dll_exports_the_thirteen_functions_only(unpacked, name):
    headers = objdump(DLLS[name], "-p", str(unpacked / name))
    table = headers.split("[Ordinal/Name Pointer] Table", 1)[1]
    exported = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table, re.M)
    listed = re.findall(r"^\s+(Pelorin_\w+)\s*=", (REPO / "library/Pelorin.def").read_text(), re.M)
    assert sorted(exported) == sorted(listed) and len(listed) == 13


@pytest.mark.parametrize("name", sorted(WINDOWS_FILES))
def test_no_windows_file_names_a_folder_of_the_build(unpacked, name):
    """Debug sections are stripped, and compiler-recorded paths (libzmq's
    asserts, mingw's headers) are relative or the system's own."""
    sections = objdump(WINDOWS_FILES[name], "-h", str(unpacked / name))
    assert ".debug" not in sections
    text = subprocess.run(["strings", "-a", str(unpacked / name)], capture_output=True, text=True).stdout
    paths = set(re.findall(r"(?<![\w.])/(?:tmp|home|root|work|build|usr/src)/\S*", text))
    assert not paths
    assert str(REPO) not in text
    assert "pelorin-zmq." not in text  # libzmq's temporary build folder
    assert "src/src/ctx.cpp" in text, "libzmq's asserts, named from the mapped source folder"


def test_the_notices_name_the_libzmq_source_every_patch_and_each_licence(unpacked):
    notices = (unpacked / "THIRD-PARTY-NOTICES.md").read_text()
    assert not re.search(r"@[A-Z_]+@", notices)
    source = re.search(r"`apt-get source zeromq3=(4\.3\.4-[^`\s]+)`", notices)
    assert source, "the Debian source package and its version"
    assert f"version `{source.group(1)}`" in notices
    assert VERSION in notices
    assert f"`{ZMQ_SOURCE.name}`" in notices and f"`{SOURCE.name}`" in notices
    # The modified libzmq keeps the licence and its exception.
    flat = " ".join(notices.split())
    assert "If you modify this library, you must extend this exception to your version of the library" in flat
    # Every patch in the order it is applied, with the whole of its summary.
    places = [notices.index(f"`Source/libzmq-patches/{patch.name}`") for patch in PATCHES]
    assert places == sorted(places)
    for patch in PATCHES:
        paragraphs = libzmq_patches.summary(patch.read_text())
        assert paragraphs
        for paragraph in paragraphs:
            assert paragraph in flat, f"{patch.name}: {paragraph[:60]!r}..."
    for licence in EXPECTED_FILES:
        if licence.startswith("Licenses/"):
            assert f"`{licence}`" in notices, licence
    texts = {
        "Licenses/libzmq/COPYING.LESSER": ["GNU LESSER GENERAL PUBLIC LICENSE", "Version 3",
                                           "SPECIAL EXCEPTION GRANTED BY COPYRIGHT HOLDERS"],
        "Licenses/libzmq/COPYING": ["GNU GENERAL PUBLIC LICENSE", "Version 3"],
        "Licenses/libzmq/copyright": ["Upstream-Name", "LGPL-3"],
        "Licenses/libsodium/LICENSE": ["ISC License", "Permission to use, copy, modify"],
        "Licenses/libsodium/copyright": ["Upstream-Name: sodium", "License: ISC"],
        "Licenses/gcc-runtime/copyright": ["GCC RUNTIME LIBRARY EXCEPTION", "libstdc++"],
        "Licenses/gcc-runtime/GPL-3": ["GNU GENERAL PUBLIC LICENSE", "Version 3"],
        "Licenses/mingw-w64/copyright": ["mingw-w64-libraries/winpthreads/*", "License: expat",
                                         "Permission is hereby granted"],
    }
    for name, needles in texts.items():
        text = (unpacked / name).read_text()
        for needle in needles:
            assert needle in text, f"{name}: {needle!r}"


def test_each_shipped_patch_is_ours_with_its_licence_and_author_said(unpacked):
    shipped = unpacked / "Source/libzmq-patches"
    assert (shipped / "series").read_text() == "".join(f"{patch.name}\n" for patch in PATCHES)
    for patch in PATCHES:
        text = (shipped / patch.name).read_text()
        ours = patch.read_text()
        # The changes themselves are the checkout's, byte for byte.
        assert text.endswith(ours[ours.index("diff --git"):]), patch.name
        header = text[: text.index("diff --git")]
        assert re.search(r"^License: LGPL-3\+ with the static linking exception", header, re.M), patch.name
        assert re.search(r"^Author: \S", header, re.M), patch.name


def test_the_libzmq_source_is_the_upstream_tarball_debians_changes_and_our_patches(unpacked, tmp_path):
    """What the .dsc names, with the checksums it gives, and our patches
    as the archive has them: unpacked and patched in their order, it is the
    source tree that was built."""
    with tarfile.open(ZMQ_SOURCE) as bundle:
        bundle.extractall(tmp_path)
    top = tmp_path / ZMQ_SOURCE.name.removesuffix(".tar")
    dsc = next(top.glob("zeromq3_4.3.4-*.dsc"))
    checksums = re.search(r"^Checksums-Sha256:\n((?: .*\n)+)", dsc.read_text(), re.M).group(1)
    named = {}
    for line in checksums.splitlines():
        digest, _, file_name = line.split()
        named[file_name] = digest
    assert any(name.endswith(".orig.tar.gz") for name in named) and any(name.endswith(".debian.tar.xz") for name in named)
    for file_name, digest in named.items():
        assert hashlib.sha256((top / file_name).read_bytes()).hexdigest() == digest, file_name
    for patch in PATCHES:
        assert (top / "pelorin-patches" / patch.name).read_bytes() == (
            unpacked / "Source/libzmq-patches" / patch.name).read_bytes()
    subprocess.run(["dpkg-source", "--no-check", "-x", dsc.name, "src"], cwd=top, check=True,
                   capture_output=True, timeout=120)
    for name in (top / "pelorin-patches/series").read_text().split():
        applied = subprocess.run(["patch", "-d", "src", "-p1", "--forward", "--quiet", "-i", str(top / "pelorin-patches" / name)],
                                 cwd=top, capture_output=True, text=True, timeout=60)
        assert applied.returncode == 0, f"{name}: {applied.stdout}{applied.stderr}"
    readme = (top / "README.txt").read_text()
    assert subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True,
                          text=True).stdout.strip() in readme
    assert (top / "recipe/build-libzmq.sh").read_bytes() == (REPO / "third_party/libzmq/build-libzmq.sh").read_bytes()


def test_pelorins_source_is_the_commit_it_was_built_from(tmp_path):
    with tarfile.open(SOURCE) as source:
        names = [member.name for member in source.getmembers() if member.isfile()]
        build_script = source.extractfile(f"{NAME}-source/third_party/libzmq/build-libzmq.sh").read()
    committed = subprocess.run(["git", "-C", str(REPO), "ls-files"], capture_output=True, text=True).stdout.split()
    assert {name.removeprefix(f"{NAME}-source/") for name in names} == set(committed)
    assert build_script == subprocess.run(["git", "-C", str(REPO), "show", "HEAD:third_party/libzmq/build-libzmq.sh"],
                                          capture_output=True).stdout


def test_version_txt_names_the_version_and_the_commit(unpacked):
    lines = (unpacked / "VERSION.txt").read_text().splitlines()
    head = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"], capture_output=True, text=True).stdout.strip()
    assert lines[0] == f"Pelorin {VERSION}"
    assert lines[1].startswith(f"Commit {head}")
    assert NAME in ARCHIVE.name and (NAME == f"Pelorin-{VERSION}" or NAME.endswith(head[:12]))


def test_the_include_files_carry_the_cmake_version(unpacked):
    for top in ("MQL4", "MQL5"):
        text = (unpacked / top / "Include/Pelorin.mqh").read_text()
        assert re.findall(r'^#define PELORIN_VERSION "([^"]*)"$', text, re.M) == [VERSION], top


def test_the_reference_holds_the_interface_network_and_troubleshooting_docs(unpacked):
    reference = (unpacked / "REFERENCE.md").read_text()
    assert reference == release_reference.reference(REPO / "docs", SOURCE.name)
    for name in release_reference.FILES:
        # Each file whole: only its headings (a level down) and its links (into the reference) change.
        for line in (REPO / "docs" / name).read_text().splitlines():
            if not line.startswith("#") and "](" not in line:
                assert f"{line}\n" in reference, (name, line)
    exported = re.findall(r"^\s+(Pelorin_\w+)\s*=", (REPO / "library/Pelorin.def").read_text(), re.M)
    for function in exported:
        assert f"`{function}(" in reference, function
    texts = re.findall(r'\{\s*ERR_\w+,\s*"([A-Z ]+)"\}', (REPO / "library/errors.cpp").read_text())
    assert len(texts) == 17
    for text in texts:
        assert f"| {text} " in reference, text
    for heading in ("## The interface", "## A server on the network", "## Troubleshooting in the terminal"):
        assert f"\n{heading}\n" in reference, heading
    for message in ("[126]", "[193]", "DLL is not allowed", "CANT CREATE CONNECTION"):
        assert message in reference, message


def test_the_install_guide_names_every_folder_it_sends_the_user_to(unpacked):
    guide = (unpacked / "INSTALL.md").read_text()
    for folder in ("MQL4/Libraries/Pelorin.dll", "MQL5/Libraries/Pelorin.dll", "Programs/32-bit",
                   "Programs/64-bit", "Examples/pelorin_peer.py", "Examples/Pelorin.ini.example", "REFERENCE.md", "VERSION.txt",
                   "THIRD-PARTY-NOTICES.md", "SHA256SUMS"):
        assert folder in guide, folder
        assert (unpacked / folder).exists() or folder == "SHA256SUMS"
    # It sends the user to nothing the archive leaves out: the project's
    # README is not in it (the libzmq source's README.txt is beside it).
    assert not re.search(r"README(?!\.txt)", guide)


def test_the_checksum_file_matches_the_archive_and_the_sources():
    names = [ARCHIVE.name, SOURCE.name, ZMQ_SOURCE.name]
    assert listed_files() == names
    assert sorted(p.name for p in DIST.iterdir()) == sorted([*names, "SHA256SUMS"])
    for line in (DIST / "SHA256SUMS").read_text().splitlines():
        assert re.fullmatch(r"[0-9a-f]{64}  \S+", line), line
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=DIST, capture_output=True, text=True)
    assert (check.returncode, check.stdout) == (0, "".join(f"{name}: OK\n" for name in names))
