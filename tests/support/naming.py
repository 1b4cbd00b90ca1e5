"""The host name tests, natively (tests/reliability/test_names.py) and for
the DLLs under Wine (tests/windows/test_terminal_names.py): the steps of
tests/reliability/naming_scenario.h run in a network and mount namespace
of their own, whose DNS reads every query and never answers
(naming_namespace.py), and what they must show.
"""

import collections
import json
import os
import subprocess
from pathlib import Path

import pytest

from pelorin_testing import free_port

INSIDE = Path(__file__).with_name("naming_namespace.py")

MUTE_NAME = "mute.test"
SERVED_NAME = "served.test"
TIMEOUT_MS = 500
REQUESTS = 4
# What a busy machine may add to a wait that ends on time.
SLACK_MS = 1000
DEINIT_MOST_MS = 2000
A, AAAA = 1, 28


def run_in_namespace(tmp_path, command, environment=None, wine=False):
    """Runs command PORT MUTE_NAME SERVED_NAME TIMEOUT_MS REQUESTS inside
    (under a Wine server of its own with wine); the inside's JSON report."""
    port = str(free_port())
    # As root a namespace of its own; otherwise one in a user namespace.
    unshare = ["unshare", "-n", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-n", "-m"]
    probe = subprocess.run(unshare + ["true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        pytest.skip(f"no network namespace here: {probe.stderr.decode().strip()}")
    argv = unshare + ["/usr/bin/python3", str(INSIDE), str(tmp_path), port, SERVED_NAME,
                      *(["--wine"] if wine else []), "--",
                      *command, port, MUTE_NAME, SERVED_NAME, str(TIMEOUT_MS), str(REQUESTS)]
    finished = subprocess.run(argv, capture_output=True, timeout=270, env=environment)
    assert finished.returncode == 0, finished.stderr.decode(errors="replace")
    return json.loads(finished.stdout.decode().strip().splitlines()[-1])


def steps(report):
    """{step: [{key: int}, ...]} of the command's lines."""
    found = collections.defaultdict(list)
    for line in report["lines"]:
        words = line.split()
        if not words:
            continue
        values = {}
        for word in words[1:]:
            key, _, value = word.partition("=")
            values[key] = int(value)
        found[words[0]].append(values)
    return found


def check_report(report):
    """What a host name whose DNS never answers may cost, and what a name
    that resolves gets."""
    found = steps(report)
    assert found["done"], f"the steps did not all end: {report['lines']}"
    assert report["exit_code"] == 0 and report["exit_seconds_after_done"] < 5, report

    single = {
        "warmed": dict(answered=1),
        "connect_mute": dict(result=0, code=0),
        "connect_numeric": dict(result=0, code=0),
        # The destroy wins over a request waiting on the lookup without limit.
        "unlimited_request": dict(result=-1, code=-30),
        "destroy_waiting": dict(result=0, code=0),
        "connect_served": dict(result=0, code=0),
        "served_request": dict(result=len("served") + 1, code=0, echoed=1),
        "deinit": dict(result=0, code=0, destroyed=1),
    }
    for step, expected in single.items():
        assert len(found[step]) == 1, (step, report["lines"])
        got = found[step][0]
        assert {key: got[key] for key in expected} == expected, (step, got)
    assert found["destroy_waiting"][0]["ms"] <= SLACK_MS, found["destroy_waiting"]
    assert found["deinit"][0]["ms"] < DEINIT_MOST_MS, found["deinit"]

    # Each request on the hung name fails as a lost reply does, in its time.
    mute = found["mute_request"]
    assert [r["n"] for r in mute] == list(range(1, REQUESTS + 1)), mute
    for request in mute:
        assert (request["result"], request["code"]) == (-1, -41), request
        assert TIMEOUT_MS <= request["ms"] <= TIMEOUT_MS + SLACK_MS, request

    # Meanwhile the process's server answers another slot's client and a
    # peer of its own.
    numeric = found["numeric_request"]
    assert numeric and all(r["echoed"] == 1 for r in numeric), numeric
    assert report["peer"].get("answered") == 8 and report["peer"]["seconds"] < 3, report["peer"]

    # One lookup of the hung name, however often it was asked for: each of
    # its queries went out once. The served name came from the hosts file.
    asked = collections.Counter(q["type"] for q in report["queries"] if q["name"] == MUTE_NAME)
    assert asked and set(asked) <= {A, AAAA} and max(asked.values()) == 1, report["queries"]
    assert not [q for q in report["queries"] if q["name"] == SERVED_NAME], report["queries"]
