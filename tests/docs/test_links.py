"""Every relative link of the README and of docs/ leads to a file of the
checkout, and every #anchor to a heading of its file, as GitHub makes
anchors; the reference the release makes of docs/ sends its reader nowhere
outside itself."""

import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))

import markdown_links  # noqa: E402
import release_reference  # noqa: E402


def committed_paths(root):
    """The files git tracks under ROOT and their folders, or None outside a
    clone: a link to a file nobody committed is broken in every other clone."""
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, timeout=60)
    if listed.returncode != 0:
        return None
    paths = set()
    for name in listed.stdout.decode().split("\0"):
        if name:
            path = Path(name)
            paths.add(path)
            paths.update(path.parents)
    return paths


def broken_links(root, files, committed=None):
    """'file:line: target (why)' for each link of FILES that does not resolve."""
    root = root.resolve()
    broken = []
    for file in files:
        text = file.read_text()
        for line, target in markdown_links.links(text):
            where = f"{file.relative_to(root)}:{line}: {target}"
            if markdown_links.is_external(target):
                continue
            path, _, anchor = target.partition("#")
            linked = (file.parent / path).resolve() if path else file.resolve()
            if not linked.is_relative_to(root):
                broken.append(f"{where} (outside the checkout)")
            elif not linked.exists():
                broken.append(f"{where} (no such file)")
            elif committed is not None and linked.relative_to(root) not in committed:
                broken.append(f"{where} (not committed)")
            elif anchor and (linked.suffix != ".md" or anchor not in markdown_links.anchors(linked.read_text())):
                broken.append(f"{where} (no such heading)")
    return broken


def documentation():
    return [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]


def test_every_relative_link_of_the_readme_and_the_docs_resolves():
    files = documentation()
    assert markdown_links.links(files[0].read_text()), "the README links to docs/"
    assert broken_links(REPO, files, committed_paths(REPO)) == []


def test_every_docs_file_is_reached_from_the_readme():
    linked = {(REPO / target.partition("#")[0]).resolve() for _, target in
              markdown_links.links((REPO / "README.md").read_text()) if not markdown_links.is_external(target)}
    assert [file.name for file in documentation()[1:] if file.resolve() not in linked] == []


@pytest.mark.parametrize("heading, anchor", [
    ("A client's turn", "a-clients-turn"),
    ("Only the peers you named: CurveZMQ keys", "only-the-peers-you-named-curvezmq-keys"),
    ("Troubleshooting in the terminal", "troubleshooting-in-the-terminal"),
    ("`Pelorin.ini` and [keys](keys.md)", "pelorinini-and-keys"),
    ("Hosts of more than 14 characters", "hosts-of-more-than-14-characters"),
    ("The **same** bytes_from every build", "the-same-bytes_from-every-build"),
    ("Dots, slashes / and (brackets)", "dots-slashes--and-brackets"),
])
def test_anchors_are_githubs(heading, anchor):
    assert markdown_links.slug(heading) == anchor


def test_a_broken_link_is_found_and_code_is_not_read_as_links(tmp_path):
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs/other.md").write_text("# Other\n\n## Twice\n\n## Twice\n")
    page = tmp_path / "docs/page.md"
    page.write_text("\n".join([
        "# Page",
        "[fine](other.md) [fine](other.md#twice-1) [fine](#page) [web](https://example.org/x.md)",
        "[gone](missing.md)",
        "[no heading](other.md#thrice)",
        "[up and out](../../elsewhere.md)",
        "[no heading here](#nowhere) and [a link that",
        "wraps](gone.md)",
        "`[in code](missing.md)`",
        "```",
        "[in a fence](missing.md)",
        "```",
    ]) + "\n")
    assert broken_links(tmp_path, [page]) == [
        "docs/page.md:3: missing.md (no such file)",
        "docs/page.md:4: other.md#thrice (no such heading)",
        "docs/page.md:5: ../../elsewhere.md (outside the checkout)",
        "docs/page.md:6: #nowhere (no such heading)",
        "docs/page.md:7: gone.md (no such file)",
    ]
    assert broken_links(tmp_path, [page], committed={Path("docs"), Path("docs/page.md")})[0] == \
        "docs/page.md:2: other.md (not committed)"


def test_the_reference_links_only_inside_itself():
    reference = release_reference.reference(REPO / "docs", "Pelorin-source.tar.gz")
    anchors = markdown_links.anchors(reference)
    targets = [target for _, target in markdown_links.links(reference) if not markdown_links.is_external(target)]
    assert targets, "the reference's files link to each other"
    assert [target for target in targets if target[0] != "#" or target[1:] not in anchors] == []


def test_the_reference_turns_links_between_its_files_into_anchors_and_refuses_others(tmp_path):
    (tmp_path / "interface.md").write_text("# Interface\n\nSee [the turn](network.md#a-turn).\n")
    (tmp_path / "network.md").write_text("# Network\n\n## A turn\n\nSee [the\ncalls](interface.md), `[as is](x.md)`.\n")
    (tmp_path / "troubleshooting.md").write_text("# Trouble\n\nSee [the turn](#a-turn).\n")
    made = release_reference.reference(tmp_path, "S")
    assert "\n## Interface\n" in made and "\n### A turn\n" in made
    assert made.count("See [the turn](#a-turn).") == 2 and "See [the\ncalls](#interface), `[as is](x.md)`." in made
    (tmp_path / "network.md").write_text("# Network\n\nSee [packaging](packaging.md).\n")
    with pytest.raises(SystemExit, match="network.md links to packaging.md"):
        release_reference.reference(tmp_path, "S")
    (tmp_path / "network.md").write_text("# Network\n\n## Interface\n")
    with pytest.raises(SystemExit, match="headings repeated .*: interface"):
        release_reference.reference(tmp_path, "S")
