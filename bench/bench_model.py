"""What the bench measures, and the statistics it reads from the samples."""
import random
import re
import statistics

FULL = dict(
    latency_rounds=21, latency_samples=2500, latency_warmup=300,
    throughput_rounds=6, throughput_window_s=1.0, throughput_ks=[1, 2, 4, 8, 16, 32],
    reset_rounds=20, reset_timeout_ms=100, reset_long_rounds=3,
    memory_requests=1_000_000, memory_clients=8, memory_warmup=2000,
    cpu_idle_s=2.0,
    calls_min_time=0.3, calls_repetitions=5,
    callgrind_requests=2000,
)
SMOKE = dict(
    latency_rounds=1, latency_samples=200, latency_warmup=20,
    throughput_rounds=1, throughput_window_s=0.2, throughput_ks=[1, 2],
    reset_rounds=2, reset_timeout_ms=20, reset_long_rounds=0,
    memory_requests=4000, memory_clients=2, memory_warmup=100,
    cpu_idle_s=0.3,
    calls_min_time=0.01, calls_repetitions=1,
    callgrind_requests=0,
)

# Where the two processes of a round trip run: anywhere; the server (with
# its I/O thread) on one processor and the client on another; everything on
# one processor, as on a one-processor host.
PLACEMENTS = ["unpinned", "pinned", "one processor"]

# name, server kind, client kind, what it is, build
LATENCY_MODES = [
    ("ours", "ours", "ours", "our client, our server loop", "new"),
    ("pattern", "pattern", "pattern", "our call pattern written on raw libzmq", "new"),
    ("blocking", "rep", "req", "raw libzmq, blocking REQ and REP", "new"),
    ("ours-client", "rep", "ours", "our client, raw blocking REP", "new"),
    ("ours-server", "ours", "req", "raw blocking REQ, our server loop", "new"),
    ("tcp", "tcp", "tcp", "raw TCP ping-pong, TCP_NODELAY", "new"),
]
# The build compared with (--baseline): its pair of our client and server.
BASELINE_LATENCY_MODE = ("ours-base", "ours", "ours", "our pair, the baseline build", "base")

# name, server kind, what it is, build
THROUGHPUT_SERVERS = [("ours", "ours", "our server loop", "new"),
                      ("rep", "rep", "raw blocking REP", "new")]
BASELINE_THROUGHPUT_SERVER = ("ours-base", "ours", "our server loop, the baseline build", "base")

IDLE_SERVERS = [("ours", "ours", "our server loop", "new"),
                ("pattern", "pattern", "poll 0 and yield loop on raw libzmq", "new"),
                ("rep", "rep", "raw blocking REP", "new")]
BASELINE_IDLE_SERVER = ("ours-base", "ours", "our server loop, the baseline build", "base")

ALLOCATOR_SYMBOLS = re.compile(
    r"^(malloc|calloc|realloc|free|strdup|strndup|aligned_alloc|posix_memalign|memalign"
    r"|_Znw\w*|_Zna\w*|_Zdl\w*|_Zda\w*)$")
CONSOLE_TIMEOUT_MS = 1500


def modes(cfg):
    """The latency modes, throughput servers and idle servers of a run: with a
    baseline build, each list gains the baseline's own entry."""
    latency, throughput, idle = list(LATENCY_MODES), list(THROUGHPUT_SERVERS), list(IDLE_SERVERS)
    if cfg.get("baseline"):
        latency.append(BASELINE_LATENCY_MODE)
        throughput.append(BASELINE_THROUGHPUT_SERVER)
        idle.append(BASELINE_IDLE_SERVER)
    return latency, throughput, idle


def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, max(0, int(round(fraction * len(sorted_values))) - 1))
    return sorted_values[index]


def summarize(values):
    ordered = sorted(values)
    return dict(median=statistics.median(ordered), p90=percentile(ordered, 0.90),
                p99=percentile(ordered, 0.99), p999=percentile(ordered, 0.999),
                mean=statistics.fmean(ordered), n=len(ordered))


def p99(values):
    return percentile(sorted(values), 0.99)


def ratio_band(numerator_rounds, denominator_rounds, statistic=statistics.median):
    """Median of the per-round ratios of a statistic (the median unless told
    otherwise), and a 95 % interval for it from resampling the rounds (each
    round's pair ran back to back, so the ratio within a round is what drift
    leaves alone)."""
    ratios = [statistic(a) / statistic(b) for a, b in zip(numerator_rounds, denominator_rounds)]
    generator = random.Random(6)
    resampled = sorted(statistics.median(generator.choices(ratios, k=len(ratios)))
                       for _ in range(2000))
    return statistics.median(ratios), resampled[50], resampled[1949], ratios
