"""Writes the reference a terminal user reads offline, REFERENCE.md of the
release archive, from the README's own sections, so that the two never
disagree.

    release_reference.py README ARCHIVE-NAME OUT

The sections are taken whole, from their "## " heading to the next one;
a section the README no longer has stops the release.
"""

import sys
from pathlib import Path

SECTIONS = ["The interface", "A server on the network", "Troubleshooting in the terminal"]

PREAMBLE = """\
# Pelorin: the reference

The thirteen functions of `Pelorin.dll`, their error codes, what a server
takes from the network, and what to do about the messages a terminal's log
may show. The include files (`MQL4/Include/Pelorin.mqh`,
`MQL5/Include/Pelorin.mqh`) declare the functions for the terminals, with
helpers that pass the terminal's strings; `INSTALL.md` puts them in place,
and `VERSION.txt` names the version and the commit this archive was built
from.

Names such as `library/Pelorin.h` or `third_party/libzmq/patches/` are files of
Pelorin's source, `{source}`, published beside this archive; the patches
are in this archive's `Source/libzmq-patches/` as well.
"""


def sections(readme):
    found, current = {}, None
    for line in readme.splitlines():
        if line.startswith("## "):
            current = line[3:].strip()
            found[current] = [line]
        elif current is not None:
            found[current].append(line)
    return found


def reference(readme, source_name):
    found = sections(readme)
    missing = [name for name in SECTIONS if name not in found]
    if missing:
        raise SystemExit(f"the README has no section {', '.join(missing)}")
    parts = [PREAMBLE.format(source=source_name)]
    parts += ["\n".join(found[name]).strip() + "\n" for name in SECTIONS]
    return "\n".join(parts)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    readme, source_name, out = sys.argv[1:]
    Path(out).write_text(reference(Path(readme).read_text(), source_name))
