"""Writes a folder into a zip archive that is the same, byte for byte, for
the same files on every machine: entries in sorted order, every time the
commit's (SOURCE_DATE_EPOCH), fixed modes, no owner, no extra fields.

    release_zip.py FOLDER ARCHIVE
    release_zip.py --tar FOLDER ARCHIVE   an uncompressed tar instead, its
                                          entries under FOLDER's own name

Only the files' names relative to FOLDER and their contents reach the
archive; the time, time zone, umask and user of the build do not.
"""

import io
import os
import sys
import tarfile
import time
import zipfile
from pathlib import Path

# The oldest time a zip entry can hold.
ZIP_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC

# Programs and DLLs get the executable bit for users who unpack on Linux
# (Wine); Windows ignores it.
EXECUTABLE_SUFFIXES = {".exe", ".dll"}


def entry_time():
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    # zip times are local times without a zone: write UTC's, so that the time
    # zone of the build does not matter.
    # An entry holds even seconds: round down here, as the zip format would.
    return time.gmtime(max(epoch, ZIP_EPOCH) // 2 * 2)[:6]


def entries(folder):
    files = sorted((p for p in folder.rglob("*") if p.is_file()), key=lambda p: p.relative_to(folder).as_posix())
    for path in files:
        if path.is_symlink():
            raise SystemExit(f"{path}: links have no place in the release")
    return [(path.relative_to(folder).as_posix(), path) for path in files]


def write(folder, archive):
    stamp = entry_time()
    partial = archive.with_name(archive.name + ".partial")
    with zipfile.ZipFile(partial, "w") as out:
        for name, path in entries(folder):
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the modes below are read
            mode = 0o755 if path.suffix.lower() in EXECUTABLE_SUFFIXES else 0o644
            info.external_attr = (0o100000 | mode) << 16
            out.writestr(info, path.read_bytes(), compresslevel=9)
    partial.replace(archive)


def write_tar(folder, archive):
    """For files that are compressed already (source tarballs): a tar keeps
    them as they are, where a zip would try to squeeze them again."""
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    partial = archive.with_name(archive.name + ".partial")
    with tarfile.open(partial, "w", format=tarfile.GNU_FORMAT) as out:
        for name, path in entries(folder):
            info = tarfile.TarInfo(f"{folder.name}/{name}")
            data = path.read_bytes()
            info.size, info.mtime = len(data), epoch
            info.mode = 0o755 if path.suffix == ".sh" else 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            out.addfile(info, io.BytesIO(data))
    partial.replace(archive)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--tar":
        write_tar(Path(sys.argv[2]), Path(sys.argv[3]))
    elif len(sys.argv) == 3:
        write(Path(sys.argv[1]), Path(sys.argv[2]))
    else:
        raise SystemExit("usage: release_zip.py [--tar] FOLDER ARCHIVE")
