"""The report: Markdown tables, the targets, and the plot."""
import csv
import os
import statistics
import subprocess
import time

from bench_model import IDLE_SERVERS, LATENCY_MODES, ratio_band, summarize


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

    rows = []
    for name, _, _, what in LATENCY_MODES:
        for pinned in (False, True):
            s = stats[(name, pinned)]
            blocking = stats[("blocking", pinned)]["median"]
            tcp = stats[("tcp", pinned)]["median"]
            rows.append([f"{name}", what, "yes" if pinned else "no", f"{s['median']:.1f}",
                         f"{s['p99']:.1f}", f"{s['p999']:.0f}", f"{s['mean']:.1f}",
                         f"{s['median'] / blocking:.2f}", f"{s['median'] / tcp:.2f}", s["n"]])
    sections.append(
        f"### Round trip, two processes on loopback TCP ({cfg['latency_rounds']} interleaved "
        f"rounds of {cfg['latency_samples']} round trips per mode)\n\n"
        + md_table(["mode", "what", "pinned", "median us", "p99 us", "p99.9 us", "mean us",
                    "x blocking (median)", "x TCP (median)", "samples"], rows, left=3)
        + "\n\nPinned: `taskset` puts the server and the client on one processor each, so a "
          "server's loop and its libzmq I/O thread share that processor.")

    band_rows = []
    for pinned in (False, True):
        for name in ("ours", "ours-client", "ours-server"):
            other = {"ours": "pattern", "ours-client": "blocking", "ours-server": "blocking"}[name]
            mid, low, high, ratios = ratio_band(latency[(name, pinned)], latency[(other, pinned)])
            below = sum(1 for r in ratios if r <= 1.0)
            band_rows.append([f"{name} / {other}", "yes" if pinned else "no", f"{mid:.3f}",
                              f"{low:.3f} - {high:.3f}", f"{min(ratios):.3f} - {max(ratios):.3f}",
                              f"{below}/{len(ratios)}"])
            notes[(name, other, pinned)] = (mid, low, high)
    sections.append(
        "### Median ratios within each round (an interval that holds 1.00 means the "
        "difference is noise)\n\n" + md_table(
            ["pair", "pinned", "median of round ratios", "95 % interval", "lowest - highest round",
             "rounds <= 1.00"], band_rows, left=2))

    rows = []
    for name in ("ours", "pattern", "blocking"):
        for pinned in (False, True):
            runs = switches[(name, pinned)]
            med = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
            rows.append([name, "yes" if pinned else "no", f"{med['main_voluntary']:.2f}",
                         f"{med['main_involuntary']:.2f}", f"{med['io_voluntary']:.2f}",
                         f"{med['io_involuntary']:.2f}"])
    sections.append(
        "### Server thread context switches per request (median of rounds)\n\n"
        + md_table(["server mode", "pinned", "main thread, voluntary", "main thread, "
                    "involuntary", "I/O thread, voluntary", "I/O thread, involuntary"], rows,
                   left=2)
        + "\n\nA spinning loop never sleeps: unpinned, its I/O thread sleeps and is woken on "
          "another processor for every message; pinned, the I/O thread has to take the processor "
          "from the spinning thread (involuntary switches of the main thread), and when the "
          "scheduler does not hand it over at once the request waits for the end of the "
          "spinner's time slice, which is the millisecond tail in p99.9.")

    rows = []
    for k in cfg["throughput_ks"]:
        ours = statistics.median(throughput[("ours", k)])
        rep = statistics.median(throughput[("rep", k)])
        rows.append([k, f"{ours:,.0f}", f"{rep:,.0f}", f"{ours / rep:.2f}"])
    sections.append(
        f"### Throughput, K client processes (our client) against one server "
        f"(median of {cfg['throughput_rounds']} interleaved rounds of "
        f"{cfg['throughput_window_s']} s)\n\n"
        + md_table(["K", "our server loop, req/s", "raw blocking REP, req/s", "ours / REP"], rows))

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

    rows = [[kind, what, f"{idle[kind]:.1f} %"] for kind, what in IDLE_SERVERS]
    sections.append(f"### Idle server CPU ({cfg['cpu_idle_s']} s, no client; % of one "
                    "processor, all threads)\n\n" + md_table(["server", "what", "CPU"], rows, left=2))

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
    mid, low, high = notes[("ours", "pattern", False)]
    noise = low <= 1.0 <= high
    targets.append(["our pair <= 1.00x same calls on raw libzmq (median, unpinned); above 1.05 "
                    "is extra work",
                    f"{mid:.3f} (95 % interval {low:.3f} - {high:.3f})",
                    verdict(mid <= 1.0 or (mid <= 1.05 and noise))])
    mid_p, low_p, high_p = notes[("ours", "pattern", True)]
    targets.append(["the same, pinned", f"{mid_p:.3f} (95 % interval {low_p:.3f} - {high_p:.3f})",
                    verdict(mid_p <= 1.0 or (mid_p <= 1.05 and low_p <= 1.0 <= high_p))])
    for pinned in (False, True):
        ours = stats[("ours", pinned)]["median"] / stats[("blocking", pinned)]["median"]
        pattern = stats[("pattern", pinned)]["median"] / stats[("blocking", pinned)]["median"]
        targets.append([f"ratio to blocking raw libzmq, {'pinned' if pinned else 'unpinned'} "
                        "(reported)", f"ours {ours:.2f}, raw pattern {pattern:.2f}", "reported"])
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
    targets.append(["p99 with server and its I/O thread on one processor (reported)",
                    f"p99 ours {stats[('ours', True)]['p99']:.0f} us, blocking "
                    f"{stats[('blocking', True)]['p99']:.0f} us; p99.9 ours "
                    f"{stats[('ours', True)]['p999']:.0f} us, blocking "
                    f"{stats[('blocking', True)]['p999']:.0f} us", "reported"])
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
set terminal pngcairo size 1600,1100 font ",10"
set output '{png}'
set datafile separator ','
set multiplot layout 2,2 title "Pelorin benchmarks: {title}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set grid ytics
set ylabel 'round trip, us'
set yrange [0:{lat_max}]
set xtics rotate by -25
set key top left
set title 'Round trip, unpinned (median, p90, p99)'
plot '{lat}' every ::1 using 2:xtic(1) title 'median', '' every ::1 using 3 title 'p90', '' every ::1 using 4 title 'p99'
set title 'Round trip, each process pinned to one processor (median, p90, p99)'
plot '{lat}' every ::1 using 5:xtic(1) title 'median', '' every ::1 using 6 title 'p90', '' every ::1 using 7 title 'p99'
unset style
set style data linespoints
set xtics norotate
set logscale x 2
set xlabel 'client processes K'
set ylabel 'requests per second'
set title 'Throughput against K (median of rounds)'
set yrange [0:*]
set key top left
plot '{thr}' every ::1 using 1:2 title 'our server loop' lw 2 pt 7, '' every ::1 using 1:3 title 'raw blocking REP' lw 2 pt 5
unset logscale x
set xlabel 'seconds'
set ylabel 'server resident memory, KiB'
set title 'Our server over {requests} requests'
set yrange [0:*]
set key bottom right
plot '{mem}' every ::1 using 1:2 title 'VmRSS' with lines lw 2
unset multiplot
"""


def plot(cfg, stats, throughput, memory, out_dir):
    lat = os.path.join(out_dir, "plot_latency.csv")
    with open(lat, "w") as handle:
        handle.write("mode,median,p90,p99,median_pinned,p90_pinned,p99_pinned\n")
        for name, _, _, _ in LATENCY_MODES:
            a, b = stats[(name, False)], stats[(name, True)]
            handle.write(f"{name},{a['median']:.2f},{a['p90']:.2f},{a['p99']:.2f},"
                         f"{b['median']:.2f},{b['p90']:.2f},{b['p99']:.2f}\n")
    thr = os.path.join(out_dir, "plot_throughput.csv")
    with open(thr, "w") as handle:
        handle.write("k,ours,rep\n")
        for k in cfg["throughput_ks"]:
            handle.write(f"{k},{statistics.median(throughput[('ours', k)]):.0f},"
                         f"{statistics.median(throughput[('rep', k)]):.0f}\n")
    png = os.path.join(out_dir, "bench.png")
    script = PLOT.format(png=png, lat=lat, thr=thr, mem=os.path.join(out_dir, "memory.csv"),
                         requests=f"{memory['requests']:,}",
                         lat_max=1.1 * max(s["p99"] for s in stats.values()),
                         title=time.strftime("%Y-%m-%d %H:%M") + f", {os.cpu_count()} processors")
    script_path = os.path.join(out_dir, "bench.gp")
    with open(script_path, "w") as handle:
        handle.write(script)
    subprocess.run(["gnuplot", script_path], check=True, timeout=60)
    return png
