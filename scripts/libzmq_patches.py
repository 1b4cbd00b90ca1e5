"""Our patches to libzmq as a release hands them on: in the order they are
applied, each with its whole summary, its author and its licence.

    libzmq_patches.py list FOLDER        the patches' file names, in order
    libzmq_patches.py notices FOLDER     a Markdown list of them for the notices
    libzmq_patches.py stamp FOLDER OUT   copies them into OUT, each one saying
                                         under which licence it is and who
                                         wrote it, with a series file

The order is that of FOLDER/series (as Debian's debian/patches has it: one
patch a line, options after its name and comments after a # ignored), or,
without a series file, the libzmq-*.patch files in name order. A patch's
summary is its whole DEP-3 Description (or Subject), first line and
continuation lines; a patch without a DEP-3 header is summed up by the text
before its first diff.
"""

import re
import sys
from pathlib import Path

# Who wrote a patch that does not say: the holder of Pelorin's own copyright.
DEFAULT_AUTHOR = "The Pelorin authors"

# A change to libzmq is a work based on it, and its licence's exception
# asks that a modified version extend the exception as well.
LICENCE_FIELD = [
    "License: LGPL-3+ with the static linking exception, as libzmq itself",
    " (Licenses/libzmq/COPYING.LESSER, which builds on Licenses/libzmq/COPYING).",
    " This change to libzmq is distributed under libzmq's licence, and the",
    " static linking exception extends to the libzmq it makes.",
]

# Where the header of a patch ends and its changes begin.
CHANGES = re.compile(r"^(?:---\s*$|--- |diff |Index: )")


def patch_names(folder):
    folder = Path(folder)
    series = folder / "series"
    if series.exists():
        names = []
        for line in series.read_text().splitlines():
            words = line.split("#", 1)[0].split()
            if words:
                names.append(words[0])
        return names
    return sorted(path.name for path in folder.glob("libzmq-*.patch"))


def header_lines(text):
    """The lines before the patch's changes."""
    lines = []
    for line in text.splitlines():
        if CHANGES.match(line):
            break
        lines.append(line)
    return lines


def dep3_fields(text):
    """{field name: [first line's value, continuation lines...]} of a DEP-3
    header, or None for a patch without one."""
    fields, current = {}, None
    for line in header_lines(text):
        if line[:1] in (" ", "\t") and current is not None:
            fields[current].append(line[1:])
            continue
        match = re.match(r"^([A-Za-z][\w-]*):\s?(.*)$", line)
        if match:
            current = match.group(1).title()
            fields[current] = [match.group(2)]
        else:
            current = None
    if "Description" not in fields and "Subject" not in fields:
        return None
    return fields


def paragraphs(lines):
    """Lines joined into paragraphs: an empty line (or DEP-3's " .") ends one."""
    found, current = [], []
    for line in lines:
        if line.strip() in ("", "."):
            if current:
                found.append(" ".join(current))
            current = []
        else:
            current.append(line.strip())
    if current:
        found.append(" ".join(current))
    return found


def summary(text):
    """The patch's whole summary, as paragraphs."""
    fields = dep3_fields(text)
    if fields is None:
        return paragraphs(text.split("\ndiff --git", 1)[0].splitlines())
    # DEP-3's first line is the synopsis, the continuation lines the long
    # description.
    first, *rest = fields.get("Description") or fields["Subject"]
    return [first.strip(), *paragraphs(rest)] if first.strip() else paragraphs(rest)


def author(text):
    fields = dep3_fields(text) or {}
    for name in ("Author", "From"):
        if name in fields and fields[name][0].strip():
            return " ".join(line.strip() for line in fields[name])
    return DEFAULT_AUTHOR


def stamped(text):
    """The patch with its licence, and its author where it names none, said
    at its top in DEP-3's form; patch(1) and dpkg-source apply it as before."""
    fields = dep3_fields(text)
    if fields is not None and "License" in fields:
        return text
    added = LICENCE_FIELD if fields is not None and ("Author" in fields or "From" in fields) else [f"Author: {author(text)}", *LICENCE_FIELD]
    if fields is None:
        return "\n".join(added) + "\n\n" + text
    # Into the header's first paragraph, behind its last field.
    lines = text.split("\n")
    end = 0
    while end < len(lines) and lines[end].strip() and not CHANGES.match(lines[end]):
        end += 1
    return "\n".join(lines[:end] + added + lines[end:])


def notices(folder):
    items = []
    for name in patch_names(folder):
        text = (Path(folder) / name).read_text()
        first, *rest = summary(text) or ["(no summary)"]
        item = [f"- `Source/libzmq-patches/{name}`, by {author(text)}: {first}"]
        for paragraph in rest:
            item += ["", f"  {paragraph}"]
        items.append("\n".join(item))
    return "\n".join(items) if items else "- none"


def stamp(folder, out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    names = patch_names(folder)
    for name in names:
        (out / name).write_text(stamped((Path(folder) / name).read_text()))
    (out / "series").write_text("".join(f"{name}\n" for name in names))


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("list", "notices", "stamp"):
        raise SystemExit(__doc__)
    command, folder = sys.argv[1], sys.argv[2]
    missing = [name for name in patch_names(folder) if not (Path(folder) / name).is_file()]
    if missing:
        raise SystemExit(f"{folder}: the series names patches that are not there: {' '.join(missing)}")
    if command == "list":
        print("\n".join(patch_names(folder)))
    elif command == "notices":
        print(notices(folder))
    else:
        stamp(folder, sys.argv[3])
