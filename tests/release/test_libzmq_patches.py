"""How the release reads our libzmq patches (scripts/libzmq_patches.py):
their order, their summaries and authors, in both forms a patch may take
(with a DEP-3 header, and plain text before its diff), and that a patch
stamped with its licence still applies."""

import re
import subprocess
from pathlib import Path

import pytest

import libzmq_patches

DIFF = """\
diff --git a/greeting.txt b/greeting.txt
--- a/greeting.txt
+++ b/greeting.txt
@@ -1 +1 @@
-hello
+hello, world
"""

DEP3 = """\
Description: Count a whole message against ZMQ_MAXMSGSIZE
 Problem: the decoders tested each frame alone, so a message of small
 parts could grow without bound.
 .
 Solution: count the parts of the message being read.
Author: Pelorin developers
Forwarded: not-needed
Last-Update: 2026-12-19
---
""" + DIFF

PLAIN = """\
When a REP socket reads a message without the empty delimiter, the
router's rollback left _more_out set.

The test fills a stalled peer's pipe.

""" + DIFF

SUMMARIES = {
    "DEP-3": (DEP3, [
        "Count a whole message against ZMQ_MAXMSGSIZE",
        "Problem: the decoders tested each frame alone, so a message of small parts could grow without bound.",
        "Solution: count the parts of the message being read.",
    ], "Pelorin developers"),
    "plain text before the diff": (PLAIN, [
        "When a REP socket reads a message without the empty delimiter, the router's rollback left _more_out set.",
        "The test fills a stalled peer's pipe.",
    ], libzmq_patches.DEFAULT_AUTHOR),
    "DEP-3 with Subject and From": (
        "From: A. Contributor <a@example.invalid>\nSubject: One line only\n---\n" + DIFF,
        ["One line only"], "A. Contributor <a@example.invalid>"),
}


@pytest.mark.parametrize("form", SUMMARIES)
def test_a_patches_summary_is_all_of_its_description_and_its_author_is_named(form):
    text, paragraphs, author = SUMMARIES[form]
    assert libzmq_patches.summary(text) == paragraphs
    assert libzmq_patches.author(text) == author


def test_the_series_file_gives_the_order_and_without_one_the_names_do(tmp_path):
    for name in ("libzmq-1-a.patch", "libzmq-2-b.patch", "libzmq-10-c.patch", "other.diff"):
        (tmp_path / name).write_text(PLAIN)
    assert libzmq_patches.patch_names(tmp_path) == ["libzmq-1-a.patch", "libzmq-10-c.patch", "libzmq-2-b.patch"]
    (tmp_path / "series").write_text("# ours, in order\nlibzmq-2-b.patch -p1\n\nother.diff  # last but one\nlibzmq-1-a.patch\n")
    assert libzmq_patches.patch_names(tmp_path) == ["libzmq-2-b.patch", "other.diff", "libzmq-1-a.patch"]


def test_the_notices_list_every_patch_in_order_with_every_paragraph(tmp_path):
    (tmp_path / "libzmq-1-plain.patch").write_text(PLAIN)
    (tmp_path / "libzmq-2-dep3.patch").write_text(DEP3)
    (tmp_path / "series").write_text("libzmq-2-dep3.patch\nlibzmq-1-plain.patch\n")
    notices = libzmq_patches.notices(tmp_path)
    first, second = notices.index("libzmq-2-dep3.patch"), notices.index("libzmq-1-plain.patch")
    assert first < second
    for text, paragraphs, author in (SUMMARIES["DEP-3"], SUMMARIES["plain text before the diff"]):
        assert f"by {author}: {paragraphs[0]}" in notices
        for paragraph in paragraphs[1:]:
            assert f"\n\n  {paragraph}" in notices


@pytest.mark.parametrize("form", ["DEP-3", "plain text before the diff"])
def test_a_stamped_patch_says_its_licence_and_author_and_still_applies(form, tmp_path):
    text = SUMMARIES[form][0]
    stamped = libzmq_patches.stamped(text)
    assert stamped.endswith(DIFF)
    header = stamped[: stamped.index("diff --git")]
    assert header.count("\nLicense: ") + header.startswith("License: ") == 1
    assert "License: LGPL-3+ with the static linking exception" in header
    assert header.count("Author: ") == 1 and libzmq_patches.author(text) in header
    # The summary is still there, whole (the notices read the unstamped file).
    summary = libzmq_patches.summary(text)
    assert libzmq_patches.summary(stamped)[-len(summary):] == summary
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "greeting.txt").write_text("hello\n")
    (tmp_path / "stamped.patch").write_text(stamped)
    applied = subprocess.run(["patch", "-d", str(tree), "-p1", "--forward", "-i", str(tmp_path / "stamped.patch")],
                             capture_output=True, text=True, timeout=30)
    assert applied.returncode == 0, applied.stdout + applied.stderr
    assert (tree / "greeting.txt").read_text() == "hello, world\n"


def test_a_patch_that_says_its_licence_already_is_shipped_as_it_is():
    text = DEP3.replace("Forwarded:", "License: LGPL-3+ with the static linking exception, as libzmq\nForwarded:")
    assert libzmq_patches.stamped(text) == text


def test_the_stamped_folder_holds_the_patches_and_a_series_of_their_order(tmp_path):
    source, out = tmp_path / "patches", tmp_path / "out"
    source.mkdir()
    (source / "libzmq-1-plain.patch").write_text(PLAIN)
    (source / "libzmq-2-dep3.patch").write_text(DEP3)
    libzmq_patches.stamp(source, out)
    assert (out / "series").read_text() == "libzmq-1-plain.patch\nlibzmq-2-dep3.patch\n"
    for name in ("libzmq-1-plain.patch", "libzmq-2-dep3.patch"):
        assert (out / name).read_text() == libzmq_patches.stamped((source / name).read_text())


SERIES = Path(__file__).resolve().parents[2] / "third_party/libzmq/patches"


def test_the_folders_readme_speaks_of_each_patch_of_the_series_in_its_order():
    # The table's rows name a patch by its number; a patch added, dropped or
    # renumbered in series without its row (or the other way) shows here.
    readme = (SERIES.parent / "README.md").read_text()
    rows = re.findall(r"^\| `(\d{4})` \|", readme, re.M)
    assert rows == [name.split("-", 1)[0] for name in libzmq_patches.patch_names(SERIES)]


@pytest.mark.parametrize("name", libzmq_patches.patch_names(SERIES))
def test_each_patch_of_the_series_has_a_dep3_header_that_names_its_way_upstream(name):
    fields = libzmq_patches.dep3_fields((SERIES / name).read_text())
    assert fields is not None and fields["Description"][0].strip()
    forwarded = " ".join(line.strip() for line in fields["Forwarded"])
    # "no" says nothing of where the patch goes; a route, or none needed, does.
    assert re.match(r"not yet; intended (as a|for) .*zeromq/libzmq|not-needed; ", forwarded), forwarded
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}", fields["Last-Update"][0])
