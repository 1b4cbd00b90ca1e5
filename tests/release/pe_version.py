"""Reads the version resource (VERSIONINFO) of a Windows PE file as
Explorer's Properties > Details shows it: the fixed file and product
versions and the strings of each StringFileInfo table.

Written from the PE/COFF layout (resource directory, RT_VERSION) and the
VS_VERSIONINFO structure, so that the release tests need nothing beyond
Python to read back what windres wrote.
"""

import struct

RT_VERSION = 16
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe_offset : pe_offset + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe_offset + 4
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
        self.machine = machine
        optional = coff + 20
        (magic,) = struct.unpack_from("<H", data, optional)
        # PE32 and PE32+ differ in where the data directories begin.
        directories = optional + {0x10B: 96, 0x20B: 112}[magic]
        self.pe32_plus = magic == 0x20B
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            entry = table + index * 40
            virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, entry + 8)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def offset(self, rva):
        for virtual_address, size, raw_pointer in self.sections:
            if virtual_address <= rva < virtual_address + size:
                return rva - virtual_address + raw_pointer
        raise ValueError(f"RVA {rva:#x} in no section")

    def _directory(self, offset):
        """(id or name, is_directory, target offset) for each entry."""
        root = self.offset(self.resource_rva)
        named, numbered = struct.unpack_from("<HH", self.data, offset + 12)
        for index in range(named + numbered):
            name, target = struct.unpack_from("<II", self.data, offset + 16 + index * 8)
            yield name, bool(target & 0x80000000), root + (target & 0x7FFFFFFF)

    def resources(self, wanted_type):
        """The data of every resource of one type, in every name and language."""
        if not self.resource_rva:
            return []
        found = []
        root = self.offset(self.resource_rva)
        for type_id, is_dir, types in self._directory(root):
            if type_id != wanted_type or not is_dir:
                continue
            for _, _, names in self._directory(types):
                for _, _, entry in self._directory(names):
                    rva, size = struct.unpack_from("<II", self.data, entry)
                    start = self.offset(rva)
                    found.append(self.data[start : start + size])
        return found


def _align(value):
    return (value + 3) & ~3


def _block(data, offset):
    """One VS_VERSIONINFO-shaped block: (key, value bytes, is_text, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_start = offset + 6
    key_end = key_start
    while data[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_start = _align(key_end + 2)
    # wValueLength counts UTF-16 characters for text values, bytes otherwise.
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[value_start : value_start + value_bytes]
    children = []
    child = _align(value_start + value_bytes)
    while child < end:
        block = _block(data, child)
        children.append(block)
        child = _align(block[4])
    return key, value, kind == 1, children, end


def _version(ms, ls):
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


def read_version(path):
    """{"FileVersion#": "1.0.0.0", "ProductVersion#": ..., "strings": {table: {name: text}}}"""
    pe = PeFile(open(path, "rb").read())
    resources = pe.resources(RT_VERSION)
    if len(resources) != 1:
        raise ValueError(f"{path}: {len(resources)} version resources")
    key, fixed, _, children, _ = _block(resources[0], 0)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"{path}: version resource named {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != FIXED_FILE_INFO_SIGNATURE:
        raise ValueError(f"{path}: no VS_FIXEDFILEINFO")
    (file_type,) = struct.unpack_from("<I", fixed, 36)
    tables = {}
    for child_key, _, _, child_children, _ in children:
        if child_key != "StringFileInfo":
            continue
        for table_key, _, _, strings, _ in child_children:
            tables[table_key] = {
                name: text.decode("utf-16-le").rstrip("\0") for name, text, _, _, _ in strings
            }
    return {
        "FileVersion#": _version(file_ms, file_ls),
        "ProductVersion#": _version(product_ms, product_ls),
        "FileType": file_type,
        "PE32+": pe.pe32_plus,
        "strings": tables,
    }


if __name__ == "__main__":
    import json
    import sys

    for name in sys.argv[1:]:
        print(name, json.dumps(read_version(name), indent=1))
