"""The release archive as a user gets it: unpacked once per run, its MQL4
and MQL5 folders copied into a folder laid out as a terminal's data
folder, beside what a terminal keeps there already."""

import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
# The Wine tests drive the stand-ins of the Windows tiers through their helpers.
sys.path.insert(0, str(REPO / "tests/windows"))
from wine_fixtures import port_5555, processes  # noqa: E402, F401 (fixtures)
# The release's own helpers, which read the patches and the documentation.
sys.path.insert(0, str(REPO / "scripts"))

DIST = Path(os.environ.get("PELORIN_RELEASE_DIST", REPO / "dist"))


def cmake_version():
    """The version as the top CMakeLists.txt's project() sets it."""
    text = (REPO / "CMakeLists.txt").read_text()
    match = re.search(r"^project\(Pelorin VERSION (\d+)\.(\d+)\.(\d+)\b", text, re.M)
    assert match, "no project(Pelorin VERSION ...) line"
    return tuple(int(part) for part in match.groups())


VERSION = ".".join(map(str, cmake_version()))


def listed_files():
    """The file names SHA256SUMS lists, in its order."""
    sums = DIST / "SHA256SUMS"
    return [line.split("  ", 1)[1] for line in sums.read_text().splitlines() if line] if sums.exists() else []


def release_name():
    """What release.sh names this commit's files: the version alone for a
    commit tagged vVERSION, the version and the commit for any other."""
    def git(*args):
        return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, text=True)

    if git("describe", "--exact-match", "--tags", "--match", f"v{VERSION}", "HEAD").returncode == 0:
        return f"Pelorin-{VERSION}"
    return f"Pelorin-{VERSION}-g{git('rev-parse', '--short=12', 'HEAD').stdout.strip()}"


NAME = release_name()
ARCHIVE = DIST / f"{NAME}-windows.zip"
SOURCE = DIST / f"{NAME}-source.tar.gz"
ZMQ_SOURCE = DIST / f"{NAME}-libzmq-source.tar"


def pytest_configure(config):
    if not ARCHIVE.exists():
        raise pytest.UsageError(f"no {ARCHIVE}: run scripts/release.sh first")


@pytest.fixture(scope="session")
def unpacked(tmp_path_factory):
    folder = tmp_path_factory.mktemp("download") / "Pelorin"
    with zipfile.ZipFile(ARCHIVE) as archive:
        archive.extractall(folder)
    return folder


@pytest.fixture(scope="session")
def data_folder(tmp_path_factory, unpacked):
    """A terminal's data folder with the archive's MQL4 and MQL5 merged in."""
    data = tmp_path_factory.mktemp("Terminal") / "D0E8209F77C8CF37AD8BF550E51FF075"
    for top in ("MQL4", "MQL5"):
        for kept in ("Files", "Logs", "Libraries"):
            (data / top / kept).mkdir(parents=True)
        shutil.copytree(unpacked / top, data / top, dirs_exist_ok=True)
    return data
