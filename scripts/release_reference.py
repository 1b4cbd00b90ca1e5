"""Writes the reference a terminal user reads offline, REFERENCE.md of the
release archive, from the documentation files it is made of, so that the
two never disagree.

    release_reference.py DOCS-FOLDER ARCHIVE-NAME OUT

The files of FILES go in whole, in that order, each one's headings a level
down under the reference's own title. A link from one of them to another
becomes a link inside the reference. The archive holds no other
documentation file, so a link to anything else, or a file missing, stops
the release rather than ship a reference that sends its reader nowhere.
"""

import sys
from pathlib import Path

import markdown_links

FILES = ["interface.md", "network.md", "troubleshooting.md"]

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


def inside_the_reference(name, target, first_anchors):
    """The link target that TARGET of file NAME becomes in the reference."""
    if markdown_links.is_external(target) or target.startswith("#"):
        return target
    path, _, anchor = target.partition("#")
    if path not in first_anchors:
        raise SystemExit(f"{name} links to {target}, which the reference does not hold")
    return "#" + (anchor or first_anchors[path])


def one_file(name, text, first_anchors):
    lines = text.splitlines()
    for number, line in markdown_links.outside_fences(text):
        if markdown_links.HEADING.match(line):
            lines[number - 1] = "#" + line
    text = markdown_links.replace_targets(
        "\n".join(lines), lambda target: inside_the_reference(name, target, first_anchors))
    return text.strip() + "\n"


def reference(docs, source_name):
    docs = Path(docs)
    missing = [name for name in FILES if not (docs / name).is_file()]
    if missing:
        raise SystemExit(f"{docs} has no {', '.join(missing)}")
    texts = {name: (docs / name).read_text() for name in FILES}
    every_anchor = [anchor for text in texts.values() for anchor in markdown_links.anchors(text)]
    repeated = sorted({anchor for anchor in every_anchor if every_anchor.count(anchor) > 1})
    if repeated:
        # Joined, GitHub would number the later ones, and a link would land on the first.
        raise SystemExit(f"headings repeated across {', '.join(FILES)}: {', '.join(repeated)}")
    first_anchors = {name: markdown_links.anchors(text)[0] for name, text in texts.items()}
    parts = [PREAMBLE.format(source=source_name)]
    parts += [one_file(name, texts[name], first_anchors) for name in FILES]
    return "\n".join(parts)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    docs, source_name, out = sys.argv[1:]
    Path(out).write_text(reference(docs, source_name))
