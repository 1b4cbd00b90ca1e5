"""The three Windows files as the PE loader sees them: 32-bit or 64-bit as
the tier asks, the DLL's thirteen plain exports, imports of Windows system
DLLs only, and a 64-bit DLL that the loader may place above 4 GB."""

import re
import subprocess

import pytest

import winehost

# DLLs that every Windows since 7 has in its system folder.
SYSTEM_DLLS = {
    "kernel32.dll",
    "user32.dll",
    "advapi32.dll",
    "ws2_32.dll",
    "iphlpapi.dll",
    "rpcrt4.dll",
    "msvcrt.dll",
    "ntdll.dll",
    "shell32.dll",
    "ole32.dll",
}

ARTEFACTS = [winehost.DLL, winehost.WINDOWS_SERVER, winehost.WINDOWS_CLIENT]


def objdump(*args):
    return subprocess.run(
        [winehost.OBJDUMP, *args], check=True, capture_output=True, text=True, timeout=60
    ).stdout


def def_names():
    text = (winehost.REPO / "library/Pelorin.def").read_text()
    body = text.split("EXPORTS", 1)[1]
    return sorted(line.split("=")[0].strip() for line in body.splitlines() if line.strip() and not line.strip().startswith(";"))


def export_names(private_headers):
    table = private_headers.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return []
    names = []
    for line in table[1].splitlines()[1:]:
        match = re.match(r"\s*\[\s*\d+\]\s+(\S+)$", line)
        if not match:
            break
        names.append(match.group(1))
    return sorted(names)


def imported_dlls(private_headers):
    return sorted(re.findall(r"^\s*DLL Name: (\S+)$", private_headers, re.M))


def characteristics(private_headers):
    block = private_headers.split("Characteristics", 1)[1].split("\n\n", 1)[0]
    return [line.strip() for line in block.splitlines()[1:]]


# What objdump shows for each set: the architecture and the optional
# header's magic number.
FORMATS = {32: ("i386", "010b", "PE32"), 64: ("i386:x86-64", "020b", "PE32+")}


@pytest.mark.parametrize("artefact", ARTEFACTS, ids=lambda path: path.name)
def test_is_windows_of_the_tiers_bitness(artefact):
    architecture, magic, name = FORMATS[winehost.BITS]
    assert f"architecture: {architecture}," in objdump("-f", str(artefact))
    headers = objdump("-p", str(artefact))
    assert re.search(rf"^Magic\s+{magic}\s+\({re.escape(name)}\)$", headers, re.M)
    assert ("DLL" in characteristics(headers)) == (artefact.suffix == ".dll")


def dll_characteristics(private_headers):
    block = private_headers.split("DllCharacteristics", 1)[1].split("SizeOfStackReserve", 1)[0]
    return [line.strip() for line in block.splitlines()[1:]]


@pytest.mark.skipif(winehost.BITS != 64, reason="a 32-bit address space has nothing above 4 GB")
def test_64_bit_dll_is_relocatable_and_prefers_an_address_above_4_gb():
    """Where the DLL lands decides whether a pointer cut to 32 bits shows
    in the stand-in: above 4 GB it can never pass for a whole one."""
    headers = objdump("-p", str(winehost.DLL))
    assert {"HIGH_ENTROPY_VA", "DYNAMIC_BASE"} <= set(dll_characteristics(headers))
    assert int(re.search(r"^ImageBase\s+([0-9a-f]+)$", headers, re.M).group(1), 16) > 0xFFFFFFFF
    assert ".reloc" in objdump("-h", str(winehost.DLL))


def export_list_names():
    """The names of tests/windows/export_list.h, from which the test
    programs make their table of exports."""
    text = (winehost.REPO / "tests/windows/export_list.h").read_text()
    return sorted(re.findall(r"X\(\w+, (Pelorin_\w+), \w+\)", text))


def test_the_test_programs_know_every_export_of_the_list():
    assert export_list_names() == def_names()


def test_dll_exports_exactly_the_plain_names_of_its_export_list():
    names = export_names(objdump("-p", str(winehost.DLL)))
    assert len(def_names()) == 13
    assert names == def_names()
    assert not [name for name in names if "@" in name or name.startswith("_")]


@pytest.mark.parametrize("artefact", ARTEFACTS, ids=lambda path: path.name)
def test_imports_only_windows_system_dlls(artefact):
    dlls = imported_dlls(objdump("-p", str(artefact)))
    assert "kernel32.dll" in [dll.lower() for dll in dlls], dlls
    foreign = [dll for dll in dlls if dll.lower() not in SYSTEM_DLLS]
    assert foreign == [], f"{artefact.name} needs {foreign} beside it"
