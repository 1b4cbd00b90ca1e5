"""The release archive's contents: layout, the Windows files and their
version resources, the licences and patches, and the checksum file."""

import re
import subprocess
import time
import zipfile

import pytest

import pe_version
from conftest import ARCHIVE, DIST, REPO, VERSION, cmake_version

DLLS = {"MQL4/Libraries/Pelorin.dll": 32, "MQL5/Libraries/Pelorin.dll": 64}
PROGRAMS = {
    f"Programs/{bits}-bit/{name}.exe": bits for bits in (32, 64) for name in ("PelorinServer", "PelorinClient")
}
WINDOWS_FILES = {**DLLS, **PROGRAMS}
PATCHES = sorted((REPO / "scripts/patches").glob("libzmq-*.patch"))

EXPECTED_FILES = {
    *WINDOWS_FILES,
    "MQL4/Include/Pelorin.mqh",
    "MQL4/Experts/PelorinEchoExpert.mq4",
    "MQL4/Scripts/PelorinRequestScript.mq4",
    "MQL5/Include/Pelorin.mqh",
    "MQL5/Experts/PelorinEchoExpert.mq5",
    "MQL5/Scripts/PelorinRequestScript.mq5",
    "Examples/pelorin_peer.py",
    "INSTALL.md",
    "LICENSE.txt",
    "CHANGELOG.md",
    "THIRD-PARTY-NOTICES.md",
    "Licenses/libzmq/COPYING",
    "Licenses/libzmq/COPYING.LESSER",
    "Licenses/libzmq/copyright",
    "Licenses/gcc-runtime/copyright",
    "Licenses/gcc-runtime/GPL-3",
    "Licenses/mingw-w64/copyright",
    *(f"Source/libzmq-patches/{patch.name}" for patch in PATCHES),
}

# Files that go into the archive as they are in the checkout.
FROM_THE_CHECKOUT = {
    "MQL4/Include/Pelorin.mqh": "mql4/Include/Pelorin.mqh",
    "MQL4/Experts/PelorinEchoExpert.mq4": "mql4/Experts/PelorinEchoExpert.mq4",
    "MQL5/Include/Pelorin.mqh": "mql5/Include/Pelorin.mqh",
    "MQL5/Scripts/PelorinRequestScript.mq5": "mql5/Scripts/PelorinRequestScript.mq5",
    "Examples/pelorin_peer.py": "examples/pelorin_peer.py",
    "LICENSE.txt": "LICENSE",
    "CHANGELOG.md": "CHANGELOG.md",
    **{f"Source/libzmq-patches/{patch.name}": f"scripts/patches/{patch.name}" for patch in PATCHES},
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
    described = {"Pelorin.dll": "library", "PelorinServer.exe": "server", "PelorinClient.exe": "client"}
    assert described[file_name] in strings["FileDescription"]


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
    for patch in PATCHES:
        assert f"`Source/libzmq-patches/{patch.name}`" in notices
    for licence in EXPECTED_FILES:
        if licence.startswith("Licenses/"):
            assert f"`{licence}`" in notices, licence
    texts = {
        "Licenses/libzmq/COPYING.LESSER": ["GNU LESSER GENERAL PUBLIC LICENSE", "Version 3",
                                           "SPECIAL EXCEPTION GRANTED BY COPYRIGHT HOLDERS"],
        "Licenses/libzmq/COPYING": ["GNU GENERAL PUBLIC LICENSE", "Version 3"],
        "Licenses/libzmq/copyright": ["Upstream-Name", "LGPL-3"],
        "Licenses/gcc-runtime/copyright": ["GCC RUNTIME LIBRARY EXCEPTION", "libstdc++"],
        "Licenses/gcc-runtime/GPL-3": ["GNU GENERAL PUBLIC LICENSE", "Version 3"],
        "Licenses/mingw-w64/copyright": ["mingw-w64-libraries/winpthreads/*", "License: expat",
                                         "Permission is hereby granted"],
    }
    for name, needles in texts.items():
        text = (unpacked / name).read_text()
        for needle in needles:
            assert needle in text, f"{name}: {needle!r}"


def test_the_install_guide_names_every_folder_it_sends_the_user_to(unpacked):
    guide = (unpacked / "INSTALL.md").read_text()
    for folder in ("MQL4/Libraries/Pelorin.dll", "MQL5/Libraries/Pelorin.dll", "Programs/32-bit",
                   "Programs/64-bit", "Examples/pelorin_peer.py", "SHA256SUMS"):
        assert folder in guide, folder
        assert (unpacked / folder).exists() or folder == "SHA256SUMS"


def test_the_checksum_file_matches_the_archive():
    sums = (DIST / "SHA256SUMS").read_text().split("\n")
    assert re.fullmatch(rf"[0-9a-f]{{64}}  {re.escape(ARCHIVE.name)}", sums[0]) and sums[1:] == [""]
    check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=DIST, capture_output=True, text=True)
    assert (check.returncode, check.stdout) == (0, f"{ARCHIVE.name}: OK\n")
