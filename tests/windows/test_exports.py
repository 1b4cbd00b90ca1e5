"""The three Windows files as the PE loader sees them: 32-bit, the DLL's
thirteen plain exports, and imports of Windows system DLLs only."""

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


@pytest.mark.parametrize("artefact", ARTEFACTS, ids=lambda path: path.name)
def test_is_32_bit_windows(artefact):
    assert "architecture: i386," in objdump("-f", str(artefact))
    headers = objdump("-p", str(artefact))
    assert re.search(r"^Magic\s+010b\s+\(PE32\)$", headers, re.M)
    assert ("DLL" in characteristics(headers)) == (artefact.suffix == ".dll")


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
