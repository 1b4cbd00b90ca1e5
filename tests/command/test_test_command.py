"""scripts/test.sh itself, on a copy of the scripts folder whose tiers are
planted: each one notes in a file that it ran, one of them fails."""

import os
import re
import shutil
import subprocess

import pytest

from pelorin_testing import REPO

PLANTED = {
    "10-first": "exit 0",
    "20-broken": "echo broken on purpose >&2; exit 3",
    "30-last": "exit 0",
}


@pytest.fixture
def checkout(tmp_path):
    """A folder laid out like the checkout, holding the real test command."""
    scripts = tmp_path / "scripts"
    (scripts / "tiers").mkdir(parents=True)
    for name in ("test.sh", "common.sh"):
        shutil.copy2(REPO / "scripts" / name, scripts / name)
    for tier, body in PLANTED.items():
        (scripts / "tiers" / f"{tier}.sh").write_text(
            f'#!/usr/bin/env bash\necho {tier} >>"$RAN"\n{body}\n')
    return tmp_path


def run_test_command(checkout, *arguments):
    ran = checkout / "ran"
    environment = dict(os.environ, RAN=str(ran), PELORIN_BUILD_ROOT=str(checkout / "build"))
    result = subprocess.run(["bash", str(checkout / "scripts/test.sh"), *arguments],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            env=environment, timeout=120)
    order = ran.read_text().split() if ran.exists() else []
    return result, order


def summary(stdout):
    """The summary's lines: (result, tier) pairs, each with its time."""
    tail = stdout.split("==> summary\n", 1)[1]
    return [(result, tier) for result, tier in
            re.findall(r"^(passed|failed) +(\S+) +\d+ s$", tail, flags=re.M)]




@pytest.mark.parametrize("arguments, expected_order", [
    ((), ["10-first", "20-broken", "30-last"]),
    (("last", "broken", "first"), ["30-last", "20-broken", "10-first"]),
    (("30-last", "last"), ["30-last"]),
], ids=["all of them, one failing", "named, in the order given", "named twice, run once"])
def test_runs_the_named_tiers_in_order_each_to_its_end(checkout, arguments, expected_order):
    result, order = run_test_command(checkout, *arguments)
    assert order == expected_order, result.stdout + result.stderr
    results = ["failed" if tier == "20-broken" else "passed" for tier in expected_order]
    assert summary(result.stdout) == list(zip(results, expected_order)), result.stdout
    assert result.returncode == (1 if "20-broken" in expected_order else 0), result.stdout
    assert ("broken on purpose" in result.stderr) == ("20-broken" in expected_order)


def test_list_names_every_tier_by_short_and_full_name(checkout):
    result, order = run_test_command(checkout, "--list")
    assert result.returncode == 0, result.stderr
    assert [line.split() for line in result.stdout.splitlines()] == [
        ["first", "10-first"], ["broken", "20-broken"], ["last", "30-last"]]
    assert order == []


def test_an_unknown_tier_runs_nothing_and_fails(checkout):
    result, order = run_test_command(checkout, "first", "nonesuch")
    assert result.returncode == 2
    assert "no tier named 'nonesuch'" in result.stderr
    assert "20-broken" in result.stderr  # the usage lists what there is
    assert order == []
