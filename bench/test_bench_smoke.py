"""The bench command in smoke mode: every measurement runs and reports."""
import csv
import json
import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LATENCY_MODES = ["ours", "pattern", "blocking", "ours-client", "ours-server", "tcp"]
PLACEMENTS = ["unpinned", "pinned", "one processor"]
# Smoke counts of run_bench.py: one round of 200 round trips per mode, K = 1 and 2.
SAMPLES_PER_MODE = 200
SECTIONS = ["### Round trip", "### Median ratios", "### Server thread context switches",
            "### Throughput", "### Reset path",
            "### Memory over", "### Calls in one process", "### Idle server CPU", "### Targets"]
# With a git checkout the run is an A/B against the committed revision, so
# that the baseline's build and its rows are exercised too.
IN_GIT = subprocess.run(["git", "-C", REPO, "rev-parse", "--verify", "HEAD"],
                        capture_output=True).returncode == 0
BASELINE_MODE = ["ours-base"] if IN_GIT else []


@pytest.fixture(scope="module")
def smoke_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    ab = ["--ab", "HEAD"] if IN_GIT else []
    run = subprocess.run(["bash", os.path.join(REPO, "scripts", "bench.sh"), "--smoke",
                          "--out", str(out)] + ab, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    return out, run.stdout


def read_csv(path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


def table_rows(text, heading):
    """The body rows of the Markdown table under a heading, keyed by header."""
    section = text.split(heading, 1)[1].split("\n### ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    cells = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines]
    return [dict(zip(cells[0], row)) for row in cells[2:]]


def test_prints_every_section_as_a_markdown_table(smoke_run):
    _, stdout = smoke_run
    for heading in SECTIONS:
        assert heading in stdout
        assert table_rows(stdout, heading), heading


def test_latency_table_has_every_placement_of_every_mode_with_real_numbers(smoke_run):
    _, stdout = smoke_run
    rows = table_rows(stdout, "### Round trip")
    seen = {(row["mode"], row["placement"]) for row in rows}
    assert seen == {(mode, placement) for mode in LATENCY_MODES + BASELINE_MODE
                    for placement in PLACEMENTS}
    for row in rows:
        median, p99, p999 = float(row["median us"]), float(row["p99 us"]), float(row["p99.9 us"])
        assert 0 < median <= p99 <= p999 + 1
        assert int(row["samples"]) == SAMPLES_PER_MODE


def test_raw_samples_are_kept_for_every_mode(smoke_run):
    out, _ = smoke_run
    rows = read_csv(out / "latency_samples.csv")
    for mode in LATENCY_MODES + BASELINE_MODE:
        for placement in PLACEMENTS:
            values = [float(r["rtt_us"]) for r in rows
                      if r["mode"] == mode and r["placement"] == placement]
            assert len(values) == SAMPLES_PER_MODE
            assert min(values) > 0


def test_targets_judge_the_pinned_tail_against_blocking_libzmq(smoke_run):
    out, _ = smoke_run
    targets = {t["target"]: t for t in read_csv(out / "targets.csv")}
    for label in ("p99", "p99.9"):
        [name] = [t for t in targets if t.startswith(f"pinned: our pair's {label} <=")]
        assert targets[name]["met"] in ("yes", "NO")
        ratio = float(targets[name]["measured"].split()[0])
        assert ratio > 0
    [one] = [t for t in targets if t.startswith("everything on one processor")]
    assert targets[one]["measured"].count(" / ") == 4


@pytest.mark.skipif(not IN_GIT, reason="the A/B needs a git checkout to build the baseline from")
def test_ab_compares_both_builds_in_the_same_rounds(smoke_run):
    out, stdout = smoke_run
    rows = table_rows(stdout, "### A/B")
    assert {(r["placement"], r["statistic"]) for r in rows} == {
        (placement, statistic) for placement in PLACEMENTS for statistic in ("median", "p99")}
    for row in rows:
        assert float(row["this build, us"]) > 0 and float(row["baseline, us"]) > 0
    throughput = read_csv(out / "throughput.csv")
    assert {r["server"] for r in throughput} == {"ours", "rep", "ours-base"}
    targets = [t["target"] for t in read_csv(out / "targets.csv")]
    assert any(t.startswith("unpinned median, this build / baseline build") for t in targets)
    assert any(t.startswith("throughput at every K no worse than the baseline") for t in targets)


def test_throughput_reset_memory_and_cpu_files_hold_measurements(smoke_run):
    out, _ = smoke_run
    throughput = read_csv(out / "throughput.csv")
    assert {(r["clients"], r["server"]) for r in throughput} == {
        (k, s) for k in ("1", "2") for s in ["ours", "rep"] + BASELINE_MODE}
    assert all(int(r["requests"]) > 0 for r in throughput)
    reset = read_csv(out / "reset.csv")
    assert reset and all(float(r["first_after_reset_us"]) > 0 for r in reset)
    memory = read_csv(out / "memory.csv")
    assert len(memory) >= 2 and all(int(r["server_rss_kib"]) > 0 for r in memory)
    cpu = {r["server"]: float(r["cpu_percent_of_one_processor"])
           for r in read_csv(out / "idle_cpu.csv")}
    assert set(cpu) == {"ours", "pattern", "rep"} | set(BASELINE_MODE)
    # A share of all the server's threads, so at most every processor there is;
    # how much a polling loop gets depends on the machine's load.
    for value in cpu.values():
        assert 0 <= value <= 100 * os.cpu_count() + 1


def test_call_benchmarks_ran_and_the_allocation_counter_counts(smoke_run):
    out, _ = smoke_run
    with open(out / "calls.json") as handle:
        runs = {run["run_name"]: run for run in json.load(handle)["benchmarks"]}
    for name in ("idle_turn_ours", "client_request_ours", "served_request_ours",
                 "idle_turn_raw", "client_request_pattern", "served_request_pattern"):
        assert any(key.startswith(name) for key in runs), name
    assert runs["counter_self_check"]["allocs_per_call"] == pytest.approx(1.0)
    assert runs["counter_self_check"]["program_allocs_per_call"] == pytest.approx(1.0)


def test_leaves_summary_targets_and_a_png_plot(smoke_run):
    out, stdout = smoke_run
    assert (out / "summary.md").read_text() in stdout
    targets = read_csv(out / "targets.csv")
    assert targets and all(t["met"] in ("yes", "NO", "reported") for t in targets)
    png = (out / "bench.png").read_bytes()
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 20000
