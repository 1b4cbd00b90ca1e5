"""The bench command in smoke mode: every measurement runs and reports."""
import csv
import json
import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LATENCY_MODES = ["ours", "pattern", "blocking", "ours-client", "ours-server", "tcp"]
# Smoke counts of run_bench.py: one round of 200 round trips per mode, K = 1 and 2.
SAMPLES_PER_MODE = 200
SECTIONS = ["### Round trip", "### Median ratios", "### Server thread context switches",
            "### Throughput", "### Reset path",
            "### Memory over", "### Calls in one process", "### Idle server CPU", "### Targets"]


@pytest.fixture(scope="module")
def smoke_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    run = subprocess.run(["bash", os.path.join(REPO, "scripts", "bench.sh"), "--smoke",
                          "--out", str(out)], capture_output=True, text=True, timeout=600)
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


def test_latency_table_has_both_pinnings_of_every_mode_with_real_numbers(smoke_run):
    _, stdout = smoke_run
    rows = table_rows(stdout, "### Round trip")
    seen = {(row["mode"], row["pinned"]) for row in rows}
    assert seen == {(mode, pinned) for mode in LATENCY_MODES for pinned in ("no", "yes")}
    for row in rows:
        median, p99 = float(row["median us"]), float(row["p99 us"])
        assert 0 < median <= p99
        assert int(row["samples"]) == SAMPLES_PER_MODE


def test_raw_samples_are_kept_for_every_mode(smoke_run):
    out, _ = smoke_run
    rows = read_csv(out / "latency_samples.csv")
    for mode in LATENCY_MODES:
        for pinned in ("0", "1"):
            values = [float(r["rtt_us"]) for r in rows if r["mode"] == mode and r["pinned"] == pinned]
            assert len(values) == SAMPLES_PER_MODE
            assert min(values) > 0


def test_throughput_reset_memory_and_cpu_files_hold_measurements(smoke_run):
    out, _ = smoke_run
    throughput = read_csv(out / "throughput.csv")
    assert {(r["clients"], r["server"]) for r in throughput} == {
        (k, s) for k in ("1", "2") for s in ("ours", "rep")}
    assert all(int(r["requests"]) > 0 for r in throughput)
    reset = read_csv(out / "reset.csv")
    assert reset and all(float(r["first_after_reset_us"]) > 0 for r in reset)
    memory = read_csv(out / "memory.csv")
    assert len(memory) >= 2 and all(int(r["server_rss_kib"]) > 0 for r in memory)
    cpu = {r["server"]: float(r["cpu_percent_of_one_processor"])
           for r in read_csv(out / "idle_cpu.csv")}
    assert set(cpu) == {"ours", "pattern", "rep"}
    # The spinning loop keeps a processor busy; the blocking server sleeps.
    assert cpu["ours"] > 50 > cpu["rep"]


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
