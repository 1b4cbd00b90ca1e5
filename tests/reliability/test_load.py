"""Many client processes against one echo server loop: nothing lost,
nothing answered to the wrong request, and memory that does not grow with
the number of requests served."""

import time

from harness import SOAK, ClientGroup, EchoServer, by_client, totals
from pelorin_testing import free_port

PROCESSES = 128 if SOAK else 64
CLIENTS_PER_PROCESS = 4
REQUESTS_PER_CLIENT = 250 if SOAK else 100
# The allocator settles over the first waves (seen: up to four); the later
# ones serve many more requests over as many connections. The resident set
# wobbles from wave to wave, but memory kept per request would lift its
# floor: the lowest figure of the last two settled waves must not rise
# above the highest of the first two.
WAVES = 14 if SOAK else 10
SETTLING_WAVES = 4
# Generous on purpose: a lost reply must not hide behind a slow machine.
TIMEOUT_MS = 10000


def run_wave(processes, tmp_path, port, name):
    group = ClientGroup(processes, tmp_path, name, PROCESSES, str(port),
                        clients=CLIENTS_PER_PROCESS, requests=REQUESTS_PER_CLIENT,
                        timeout_ms=TIMEOUT_MS)
    return group.summaries(timeout=300), group.records()


def check_wave(summaries, records):
    """The wave's request count and its span from first send to last reply."""
    expected = PROCESSES * CLIENTS_PER_PROCESS * REQUESTS_PER_CLIENT
    sums = totals(summaries)
    assert sums["requests"] == expected, sums
    assert sums["ok"] == expected, sums
    assert all(s["teardown"] == "ok" for s in summaries.values())
    # Each client logged each of its sequence numbers exactly once.
    clients = by_client(records)
    assert len(clients) == PROCESSES * CLIENTS_PER_PROCESS
    for client, own in clients.items():
        assert sorted(r.seq for r in own) == list(range(REQUESTS_PER_CLIENT)), client
    return expected, max(r.end for r in records) - min(r.start for r in records)


def test_every_request_gets_its_own_reply_and_memory_stays_flat(processes, tmp_path, figure):
    port = free_port()
    server = EchoServer(processes, str(port))
    rss = [server.rss_kb()]
    requests = 0
    best_rate = 0.0
    for wave in range(WAVES):
        count, span_ms = check_wave(*run_wave(processes, tmp_path, port, f"w{wave}_"))
        requests += count
        best_rate = max(best_rate, count * 1000 / max(span_ms, 1))
        time.sleep(0.5)
        rss.append(server.rss_kb())
    hwm = server.hwm_kb()
    served, failed = server.stop()

    # Every request was answered once: the server served exactly as many
    # requests as the clients made, and each client saw only its own replies.
    assert (served, failed) == (requests, 0)
    settled = rss[1 + SETTLING_WAVES:]
    growth = min(settled[-2:]) - max(settled[:2])
    # A steady leak shows in full from the second figure to the last but one.
    between = (len(settled) - 3) * PROCESSES * CLIENTS_PER_PROCESS * REQUESTS_PER_CLIENT
    figure("load: client processes x clients each", f"{PROCESSES} x {CLIENTS_PER_PROCESS}")
    figure("load: requests", f"{requests} in {WAVES} waves, all answered, none wrong or lost")
    figure("load: requests per second (best wave)", f"{best_rate:.0f}")
    figure("load: server VmRSS idle, then after each wave (kB)", " ".join(map(str, rss)))
    figure("load: server VmHWM (kB)", hwm)
    figure("load: rise of the VmRSS floor over the settled waves",
           f"{growth} kB with {between} requests between the first two and the last two")
    # With 76800 requests between them, a leak of 28 bytes per request
    # shows as 2 MiB; the allocator's own steps in settled waves stayed
    # under 1 MiB in the runs seen.
    assert growth < 2048, rss
