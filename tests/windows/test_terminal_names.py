"""A client's host name never holds libzmq's I/O thread, in the DLL under
Wine: the steps of the native host name test (tests/support/naming.py) in
terminal_naming.exe, in a network and mount namespace whose DNS never
answers; Wine's getaddrinfo asks the namespace's resolver, and a Wine
server of the namespace's own makes the program's sockets there."""

import naming
import winehost

NAMING_STANDIN = winehost.WINDOWS_BUILD / "tests/windows/terminal_naming.exe"


def test_a_name_whose_dns_never_answers_holds_up_nothing_else_in_the_dll(tmp_path, figure):
    folder = winehost.stage(tmp_path / "terminal", winehost.DLL, NAMING_STANDIN)
    command = [winehost.WINE, str(folder / NAMING_STANDIN.name)]
    report = naming.run_in_namespace(tmp_path, command, winehost.wine_environment(), wine=True)
    naming.check_report(report)
    found = naming.steps(report)
    bits = winehost.BITS
    figure(f"names ({bits}-bit): requests on a hung name (ms)",
           [r["ms"] for r in found["mute_request"]])
    figure(f"names ({bits}-bit): deinit with the lookup hung (ms)", found["deinit"][0]["ms"])
    figure(f"names ({bits}-bit): peer's 8 requests meanwhile (s)", report["peer"]["seconds"])
