"""The report: Markdown tables, the targets, and the plot."""
import csv
import os
import statistics
import subprocess
import time

from bench_model import PLACEMENTS, modes, p99, ratio_band, summarize


def md_table(headers, rows, left=1):
    """A Markdown table; the first `left` columns are text, the rest numbers."""
    lines = ["| " + " | ".join(headers) + " |",
             "|" + "|".join("---" if i < left else "---:" for i in range(len(headers))) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def report(cfg, latency, switches, throughput, resets, memory, idle, calls, instructions,
           allocator_refs, out_dir):
    sections = []
    stats = {key: summarize([v for r in rounds for v in r]) for key, rounds in latency.items()}
    notes = {}
    latency_modes, throughput_servers, idle_servers = modes(cfg)

    rows = []
    for name, _, _, what, _ in latency_modes:
        for placement in PLACEMENTS:
            s = stats[(name, placement)]
            blocking = stats[("blocking", placement)]
            tcp = stats[("tcp", placement)]["median"]
            rows.append([f"{name}", what, placement, f"{s['median']:.1f}",
                         f"{s['p99']:.1f}", f"{s['p999']:.0f}", f"{s['mean']:.1f}",
                         f"{s['median'] / blocking['median']:.2f}",
                         f"{s['p99'] / blocking['p99']:.2f}", f"{s['median'] / tcp:.2f}", s["n"]])
    sections.append(
        f"### Round trip, two processes on loopback TCP ({cfg['latency_rounds']} interleaved "
        f"rounds of {cfg['latency_samples']} round trips per mode)\n\n"
        + md_table(["mode", "what", "placement", "median us", "p99 us", "p99.9 us", "mean us",
                    "x blocking (median)", "x blocking (p99)", "x TCP (median)", "samples"], rows,
                   left=3)
        + "\n\nPinned: `taskset` puts the server on one processor and the client on another, "
          "so a server's loop and its libzmq I/O thread share that processor. One processor: "
          "client, server and both I/O threads on the same processor, as on a one-processor "
          "host.")

    pairs = [("ours", "pattern"), ("ours-client", "blocking"), ("ours-server", "blocking")]
    band_rows = []
    for placement in PLACEMENTS:
        for name, other in pairs:
            mid, low, high, ratios = ratio_band(latency[(name, placement)],
                                                latency[(other, placement)])
            below = sum(1 for r in ratios if r <= 1.0)
            band_rows.append([f"{name} / {other}", placement, f"{mid:.3f}",
                              f"{low:.3f} - {high:.3f}", f"{min(ratios):.3f} - {max(ratios):.3f}",
                              f"{below}/{len(ratios)}"])
            notes[(name, other, placement)] = (mid, low, high)
    sections.append(
        "### Median ratios within each round (an interval that holds 1.00 means the "
        "difference is noise)\n\n" + md_table(
            ["pair", "placement", "median of round ratios", "95 % interval",
             "lowest - highest round", "rounds <= 1.00"], band_rows, left=2))

    if cfg.get("baseline"):
        rows = []
        for placement in PLACEMENTS:
            for label, statistic in (("median", statistics.median), ("p99", p99)):
                mid, low, high, ratios = ratio_band(latency[("ours", placement)],
                                                    latency[("ours-base", placement)], statistic)
                new, base = stats[("ours", placement)], stats[("ours-base", placement)]
                rows.append([placement, label, f"{new[label]:.1f}", f"{base[label]:.1f}",
                             f"{mid:.3f}", f"{low:.3f} - {high:.3f}",
                             f"{min(ratios):.3f} - {max(ratios):.3f}"])
                notes[("ab", label, placement)] = (mid, low, high)
        sections.append(
            "### A/B: this build against the baseline build, our client and server loop each "
            "(same rounds)\n\n" + md_table(
                ["placement", "statistic", "this build, us", "baseline, us",
                 "median of round ratios", "95 % interval", "lowest - highest round"], rows,
                left=2))

    rows = []
    switch_modes = ["ours", "pattern", "blocking"] + (["ours-base"] if cfg.get("baseline") else [])
    for name in switch_modes:
        for placement in PLACEMENTS:
            runs = switches[(name, placement)]
            med = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
            rows.append([name, placement, f"{med['main_voluntary']:.2f}",
                         f"{med['main_involuntary']:.2f}", f"{med['io_voluntary']:.2f}",
                         f"{med['io_involuntary']:.2f}"])
    sections.append(
        "### Server thread context switches per request (median of rounds)\n\n"
        + md_table(["server mode", "placement", "main thread, voluntary", "main thread, "
                    "involuntary", "I/O thread, voluntary", "I/O thread, involuntary"], rows,
                   left=2)
        + "\n\nA polling loop never sleeps: unpinned, its I/O thread sleeps and is woken on "
          "another processor for every message; pinned, the I/O thread has to take the processor "
          "from the polling thread (involuntary switches of the main thread). A loop that does "
          "not yield keeps it until the scheduler preempts it, which can be the end of its time "
          "slice: the millisecond tail of a spinning loop. A loop that yields after each empty "
          "test hands the processor over within one pass.")

    rows = []
    has_base = cfg.get("baseline")
    for k in cfg["throughput_ks"]:
        ours = statistics.median(throughput[("ours", k)])
        rep = statistics.median(throughput[("rep", k)])
        row = [k, f"{ours:,.0f}", f"{rep:,.0f}", f"{ours / rep:.2f}"]
        if has_base:
            base = statistics.median(throughput[("ours-base", k)])
            mid, low, high, _ = ratio_band([[v] for v in throughput[("ours", k)]],
                                           [[v] for v in throughput[("ours-base", k)]])
            row += [f"{base:,.0f}", f"{mid:.2f} ({low:.2f} - {high:.2f})"]
        rows.append(row)
    headers = ["K", "our server loop, req/s", "raw blocking REP, req/s", "ours / REP"]
    if has_base:
        headers += ["baseline build's loop, req/s",
                    "ours / baseline, median of round ratios (95 % interval)"]
    sections.append(
        f"### Throughput, K client processes (our client) against one server "
        f"(median of {cfg['throughput_rounds']} interleaved rounds of "
        f"{cfg['throughput_window_s']} s)\n\n" + md_table(headers, rows))

    def column(rows, name):
        return [float(row[name]) for row in rows]
    reset = resets[cfg["reset_timeout_ms"]]
    first = column(reset, "first_after_reset_us")
    rows = []
    for timeout_ms, runs in resets.items():
        for label, name in (("lost reply: return past timeout_ms", "past_timeout_us"),
                            ("raw libzmq send and poll alone, live connection: past timeout_ms",
                             "raw_poll_past_timeout_us"),
                            ("first request after the reset", "first_after_reset_us"),
                            ("second request after the reset", "second_after_reset_us")):
            values = column(runs, name)
            rows.append([timeout_ms, label, len(values), f"{statistics.median(values):.0f}",
                         f"{max(values):.0f}"])
    sections.append(
        "### Reset path (a server that answers every request but the lost one)\n\n"
        + md_table(["timeout_ms", "step", "rounds", "median us", "max us"], rows, left=2)
        + "\n\nOur lateness minus the raw poll's is the cost of the rebuild (disconnect, close, "
          "new socket, connect). The kernel lets a poll of t ms of an ordinary task end up to "
          "t/1000 late (timer slack); SCHED_FIFO rows, where the machine allows them, run the "
          "same client without that slack.")

    rows = [["server resident memory before (connected, warm)", f"{memory['before']} KiB"],
            [f"after {memory['requests']:,} requests", f"{memory['after']} KiB"],
            ["peak while serving", f"{memory['peak']} KiB"],
            ["growth", f"{memory['after'] - memory['before']:+d} KiB"],
            ["requests served by the server", f"{memory['served']:,}"],
            ["client resident memory, start / end (largest)",
             f"{memory['client_rss_start']} / {memory['client_rss_end']} KiB"],
            ["wall time", f"{memory['seconds']:.1f} s"]]
    sections.append(f"### Memory over {memory['requests']:,} requests "
                    f"({cfg['memory_clients']} clients)\n\n" + md_table(["", "value"], rows, left=1))

    rows = []
    for name, what in (("counter_self_check", "allocation counter self-check (one new)"),
                       ("idle_turn_ours", "Pelorin_server_request_available, nothing waiting"),
                       ("idle_turn_raw", "zmq_poll timeout 0, nothing waiting"),
                       ("client_request_ours", "one request, our client"),
                       ("client_request_pattern", "one request, same calls on raw libzmq"),
                       ("served_request_ours", "one served request, our server calls"),
                       ("served_request_pattern", "one served request, same calls on raw libzmq")):
        c = calls[name]
        rows.append([name, what, f"{c['ns'] / 1000:.2f}", f"{c['allocs']:.4f}",
                     f"{c['program_allocs']:.4f}"])
    refs = ", ".join(allocator_refs) if allocator_refs else "none"
    sections.append(
        "### Calls in one process (Google Benchmark, medians; allocations on the calling "
        "thread)\n\n"
        + md_table(["benchmark", "what", "us per call", "allocations per call (all, "
                    "libzmq's included)", "allocations per call by our code"], rows, left=2)
        + f"\n\nAllocator functions referenced by the library's object code (`nm -u`): {refs}.")

    if instructions:
        rows = [[key, f"{value:,.0f}"] for key, value in instructions.items()]
        sections.append("### Instructions per call under callgrind (calling thread only)\n\n"
                        + md_table(["call", "instructions"], rows))

    rows = [[name, what, f"{idle[name]:.1f} %"] for name, _, what, _ in idle_servers]
    sections.append(f"### Idle server CPU ({cfg['cpu_idle_s']} s, no client; % of one "
                    "processor, all threads)\n\n" + md_table(["server", "what", "CPU"], rows, left=2)
                    + "\n\nA yield counts as running: a polling loop that yields still holds "
                      "its processor when nothing else wants it, and gives it up to any thread "
                      "that does.")

    targets = judge_targets(cfg, notes, stats, throughput, resets, first, memory, calls,
                            allocator_refs)
    sections.append("### Targets\n\n" + md_table(["target", "measured", "met"], targets, left=3))
    with open(os.path.join(out_dir, "targets.csv"), "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["target", "measured", "met"])
        writer.writerows(targets)
    text = "\n\n".join(sections) + "\n"
    with open(os.path.join(out_dir, "summary.md"), "w") as handle:
        handle.write(text)
    print(text)
    return stats


def verdict(ok):
    return "yes" if ok else "NO"


def judge_targets(cfg, notes, stats, throughput, resets, first, memory, calls, allocator_refs):
    targets = []
    mid, low, high = notes[("ours", "pattern", "unpinned")]
    noise = low <= 1.0 <= high
    targets.append(["our pair <= 1.00x same calls on raw libzmq (median, unpinned); above 1.05 "
                    "is extra work",
                    f"{mid:.3f} (95 % interval {low:.3f} - {high:.3f})",
                    verdict(mid <= 1.0 or (mid <= 1.05 and noise))])
    mid_p, low_p, high_p = notes[("ours", "pattern", "pinned")]
    targets.append(["the same, pinned", f"{mid_p:.3f} (95 % interval {low_p:.3f} - {high_p:.3f})",
                    verdict(mid_p <= 1.0 or (mid_p <= 1.05 and low_p <= 1.0 <= high_p))])
    for placement in PLACEMENTS:
        ours = stats[("ours", placement)]["median"] / stats[("blocking", placement)]["median"]
        pattern = stats[("pattern", placement)]["median"] / stats[("blocking", placement)]["median"]
        targets.append([f"ratio to blocking raw libzmq, {placement} (reported)",
                        f"ours {ours:.2f}, raw pattern {pattern:.2f}", "reported"])
    ours, blocking = stats[("ours", "pinned")], stats[("blocking", "pinned")]
    for label, key, ceiling in (("p99", "p99", 1.5), ("p99.9", "p999", 2.0)):
        ratio = ours[key] / blocking[key]
        targets.append([f"pinned: our pair's {label} <= {ceiling:.1f}x blocking raw libzmq's "
                        f"{label}", f"{ratio:.2f} ({ours[key]:.0f} us against "
                        f"{blocking[key]:.0f} us)", verdict(ratio <= ceiling)])
    ours, blocking = stats[("ours", "one processor")], stats[("blocking", "one processor")]
    targets.append(["everything on one processor: p50 / p99 / p99.9 (reported)",
                    f"ours {ours['median']:.0f} / {ours['p99']:.0f} / {ours['p999']:.0f} us; "
                    f"blocking {blocking['median']:.0f} / {blocking['p99']:.0f} / "
                    f"{blocking['p999']:.0f} us", "reported"])
    if cfg.get("baseline"):
        for label in ("median", "p99"):
            mid, low, high = notes[("ab", label, "unpinned")]
            targets.append([f"unpinned {label}, this build / baseline build, within noise (95 % "
                            "interval of round ratios reaches 1.00, or ratio <= 1.02)",
                            f"{mid:.3f} (95 % interval {low:.3f} - {high:.3f})",
                            verdict(low <= 1.0 or mid <= 1.02)])
        bands = {k: ratio_band([[v] for v in throughput[("ours", k)]],
                               [[v] for v in throughput[("ours-base", k)]])
                 for k in cfg["throughput_ks"]}
        worst = min(cfg["throughput_ks"], key=lambda k: bands[k][0])
        mid, low, high, _ = bands[worst]
        targets.append(["throughput at every K no worse than the baseline build (median of "
                        "round ratios >= 0.95, or its 95 % interval reaches 1.00)",
                        f"lowest at K={worst}: {mid:.2f} (95 % interval {low:.2f} - {high:.2f})",
                        verdict(all(bands[k][0] >= 0.95 or bands[k][2] >= 1.0
                                    for k in cfg["throughput_ks"]))])
    for k, floor in ((4, 1.10), (8, 1.10), (16, 1.00)):
        if k not in cfg["throughput_ks"]:
            continue
        ratio = statistics.median(throughput[("ours", k)]) / statistics.median(
            throughput[("rep", k)])
        targets.append([f"throughput at K={k} >= {floor:.2f}x blocking REP", f"{ratio:.2f}",
                        verdict(ratio >= floor)])
    for timeout_ms, runs in resets.items():
        if not isinstance(timeout_ms, int):
            continue
        late = [float(row["past_timeout_us"]) for row in runs]
        raw = [float(row["raw_poll_past_timeout_us"]) for row in runs]
        targets.append([f"lost reply returns within 1 ms after timeout_ms = {timeout_ms} "
                        "(every round)",
                        f"max {max(late) / 1000:.2f} ms, median {statistics.median(late) / 1000:.2f}"
                        f" ms (raw poll alone: median {statistics.median(raw) / 1000:.2f} ms)",
                        verdict(max(late) <= 1000)])
    targets.append(["first request after a reset <= 2 ms (every round)",
                    f"max {max(first) / 1000:.2f} ms, median {statistics.median(first) / 1000:.2f}"
                    " ms", verdict(max(first) <= 2000)])
    our_allocs = max(calls["client_request_ours"]["program_allocs"],
                     calls["served_request_ours"]["program_allocs"],
                     calls["idle_turn_ours"]["program_allocs"])
    self_check = calls["counter_self_check"]["program_allocs"]
    targets.append(["zero heap allocations by our code per request",
                    f"{our_allocs:.4f} per call (counter self-check reads {self_check:.2f}); "
                    f"allocator references: {len(allocator_refs)}",
                    verdict(our_allocs == 0 and abs(self_check - 1) < 0.01
                            and not allocator_refs)])
    growth = memory["after"] - memory["before"]
    # Flat: no more than a few pages, against ~1 KiB per request were anything kept.
    flat = growth <= 64 and memory["served"] >= memory["requests"]
    targets.append([f"resident memory flat across {memory['requests']:,} requests",
                    f"{memory['before']} -> {memory['after']} KiB ({growth:+d} KiB)",
                    verdict(flat)])
    return targets


PLOT = r"""
set terminal pngcairo size 1800,1500 font ",10"
set output '{png}'
set datafile separator ','
set multiplot layout 3,2 title "Pelorin benchmarks: {title}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set ylabel 'round trip, us (log scale)'
set logscale y
set yrange [{lat_min}:{lat_max}]
set xtics rotate by -25
set key top left
set title 'Round trip, unpinned (median, p99, p99.9)'
plot '{lat}' every ::1 using 2:xtic(1) title 'median', '' every ::1 using 3 title 'p99', '' every ::1 using 4 title 'p99.9'
set title 'Round trip, pinned: server and its I/O thread on one processor, client on another'
plot '{lat}' every ::1 using 5:xtic(1) title 'median', '' every ::1 using 6 title 'p99', '' every ::1 using 7 title 'p99.9'
set title 'Round trip, everything on one processor (median, p99, p99.9)'
plot '{lat}' every ::1 using 8:xtic(1) title 'median', '' every ::1 using 9 title 'p99', '' every ::1 using 10 title 'p99.9'
unset logscale y
set ylabel '% of one processor'
set yrange [0:*]
set title 'Idle server CPU, no client'
plot '{idle}' every ::1 using 2:xtic(1) title 'CPU'
unset style
set style data linespoints
set xtics norotate
set logscale x 2
set xlabel 'client processes K'
set ylabel 'requests per second'
set title 'Throughput against K (median of rounds)'
set yrange [0:*]
set key top left
plot {thr_plot}
unset logscale x
set xlabel 'seconds'
set ylabel 'server resident memory, KiB'
set title 'Our server over {requests} requests'
set yrange [0:*]
set key bottom right
plot '{mem}' every ::1 using 1:2 title 'VmRSS' with lines lw 2
unset multiplot
"""


def plot(cfg, stats, throughput, memory, idle, out_dir):
    latency_modes, throughput_servers, idle_servers = modes(cfg)
    lat = os.path.join(out_dir, "plot_latency.csv")
    with open(lat, "w") as handle:
        handle.write("mode" + "".join(f",median {p},p99 {p},p99.9 {p}" for p in PLACEMENTS)
                     + "\n")
        for name, *_ in latency_modes:
            cells = [f"{stats[(name, p)][key]:.2f}" for p in PLACEMENTS
                     for key in ("median", "p99", "p999")]
            handle.write(",".join([name] + cells) + "\n")
    thr = os.path.join(out_dir, "plot_throughput.csv")
    with open(thr, "w") as handle:
        handle.write(",".join(["k"] + [server[0] for server in throughput_servers]) + "\n")
        for k in cfg["throughput_ks"]:
            handle.write(",".join([str(k)] + [f"{statistics.median(throughput[(server[0], k)]):.0f}"
                                              for server in throughput_servers]) + "\n")
    thr_plot = ", ".join(f"'{thr}' every ::1 using 1:{column} title '{what}' lw 2 pt {5 + column}"
                         for column, (_, _, what, _) in enumerate(throughput_servers, start=2))
    idle_path = os.path.join(out_dir, "plot_idle_cpu.csv")
    with open(idle_path, "w") as handle:
        handle.write("server,cpu\n")
        for name, *_ in idle_servers:
            handle.write(f"{name},{idle[name]:.1f}\n")
    png = os.path.join(out_dir, "bench.png")
    values = [s[key] for s in stats.values() for key in ("median", "p99", "p999")]
    script = PLOT.format(png=png, lat=lat, thr_plot=thr_plot, idle=idle_path,
                         mem=os.path.join(out_dir, "memory.csv"),
                         requests=f"{memory['requests']:,}",
                         lat_min=0.5 * min(values), lat_max=2 * max(values),
                         title=time.strftime("%Y-%m-%d %H:%M") + f", {os.cpu_count()} processors")
    script_path = os.path.join(out_dir, "bench.gp")
    with open(script_path, "w") as handle:
        handle.write(script)
    subprocess.run(["gnuplot", script_path], check=True, timeout=60)
    return png
