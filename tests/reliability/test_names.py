"""A client's host name never holds libzmq's I/O thread: with a DNS that
never answers, the process's server and its other clients go on, the
client's requests fail as lost replies do, the name is looked up once, and
the deinit returns at once with the lookup still hung (tests/support/naming.py)."""

import naming
from harness import NAMING_HOST


def test_a_name_whose_dns_never_answers_holds_up_nothing_else(tmp_path, figure):
    report = naming.run_in_namespace(tmp_path, [str(NAMING_HOST)])
    naming.check_report(report)
    found = naming.steps(report)
    figure("names: requests on a hung name (ms)", [r["ms"] for r in found["mute_request"]])
    figure("names: deinit with the lookup hung (ms)", found["deinit"][0]["ms"])
    figure("names: peer's 8 requests meanwhile (s)", report["peer"]["seconds"])
