"""The seeded search of peer_search.py against a server of the DLL in the
terminal stand-in, on fixed seeds: each one a host of its own, a few
rounds of random peers, the host alive, serving the client connected
before and a new one after each round, and ending cleanly.

PELORIN_SEARCH_MINUTES searches longer instead: from PELORIN_SEARCH_SEED
(default 1000) on, one seed after another, PELORIN_SEARCH_ROUNDS rounds
each (default 20), for that many minutes."""

import os

import pytest

import peer_search

# (seed, rounds) by bitness: about a minute in either DLL on an idle
# machine. Each DLL meets a seed of its own, so that the two Windows tiers
# together play both.
FIXED_SEEDS = {32: [(1, 5)], 64: [(2, 5)]}
MINUTES = float(os.environ.get("PELORIN_SEARCH_MINUTES", "0"))
FIRST_SEED = int(os.environ.get("PELORIN_SEARCH_SEED", "1000"))
ROUNDS = int(os.environ.get("PELORIN_SEARCH_ROUNDS", "20"))
# A fault still to be mended that every seed meets (a run whose every
# finding is it is an expected failure, and a run without it says that
# the mark must go), or empty: the accept that failed with WSAENOTCONN
# under Wine, a connection reset before it was accepted, is mended.
KNOWN_HOLE = ""
KNOWN_HOLE_TEXT = ""


def _runs():
    if MINUTES:
        return [pytest.param(FIRST_SEED, ROUNDS, id=f"from seed {FIRST_SEED} for {MINUTES:g} min")]
    return [pytest.param(seed, rounds, id=f"seed {seed}, {rounds} rounds")
            for seed, rounds in FIXED_SEEDS[peer_search.winehost.BITS]]


@pytest.mark.parametrize("seed, rounds", _runs())
def test_random_peers_neither_end_nor_freeze_nor_fill_the_host(tmp_path, figure, seed, rounds):
    lines = []
    results = peer_search.search_seeds(tmp_path, seed, rounds, MINUTES,
                                       keep_going=bool(MINUTES), log=lines.append)
    findings = [finding for result in results for finding in result.findings]
    searched = sum(result.seconds for result in results)
    played = sum(result.rounds for result in results)
    figure(f"peer search from seed {seed}",
           f"{played} rounds of {len(results)} seeds in {searched:.0f} s, "
           f"{len(findings)} findings: {'; '.join(f.what for f in findings) or 'none'}; "
           f"stalls: {'; '.join(str(stall) for r in results for stall in r.stalls) or 'none'}")
    report = "\n".join(
        f"{finding}\nreplay: "
        f"{peer_search.replay_command(peer_search.winehost.BITS, finding.seed, finding.round)}"
        for finding in findings) + "\n" + "\n".join(lines[-10:])
    if KNOWN_HOLE:
        if findings and all(KNOWN_HOLE_TEXT in finding.detail for finding in findings):
            pytest.xfail(KNOWN_HOLE)
        assert findings, f"the known fault no longer shows: its mark must go\n{report}"
    assert not findings, report
