"""The archive's files of one bitness (PELORIN_WINDOWS_BITS) under Wine, as
a terminal uses them: the DLL loaded from the data folder's Libraries
folder, where nothing lies beside it, by stand-ins that live in a folder of
their own as the terminal does, against a native pyzmq peer; and the
packaged console programs against each other."""

import re

import pytest

import winehost
from pelorin_testing import free_ports
from test_terminal_host import echo_rep, figures, zmq_context  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif("WINEPREFIX" not in winehost.os.environ, reason="needs the tier's Wine prefix")

TOP = "MQL5" if winehost.BITS == 64 else "MQL4"
PROGRAMS = "Programs/64-bit" if winehost.BITS == 64 else "Programs/32-bit"
STAND_INS = winehost.WINDOWS_BUILD / "tests/windows"
HELLO_0 = "HELLO client 0 !!!"


def windows_path(path):
    """The path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture
def terminal_folder(tmp_path):
    """The stand-ins' own folder, as the terminal's program folder: no DLL."""
    return winehost.stage(tmp_path / "terminal", STAND_INS / "host_standin.exe", STAND_INS / "terminal_host.exe")


def test_the_terminal_stand_in_calls_every_export_of_the_data_folders_dll(processes, data_folder, terminal_folder):
    dll = data_folder / TOP / "Libraries/Pelorin.dll"
    assert sorted(p.name for p in dll.parent.iterdir()) == ["Pelorin.dll"]
    standin = processes.wine(terminal_folder / "host_standin.exe", windows_path(dll))
    assert standin.wait(120) == 0, standin.text()
    assert "\n0 failures" in standin.text()
    loaded = re.search(r"^loaded (.+?)\r?$", standin.text(), re.M)
    assert loaded and loaded.group(1).lower() == windows_path(dll).lower(), standin.text()


def test_expert_threads_on_the_data_folders_dll_talk_to_a_pyzmq_peer(
    processes, data_folder, terminal_folder, zmq_context
):
    """terminal_host loads "Pelorin.dll" by name; started in the Libraries
    folder, with none in its own folder or in Windows', it finds only that one."""
    libraries = data_folder / TOP / "Libraries"
    port_a, port_b, rep_port = free_ports(3)
    with echo_rep(zmq_context, rep_port) as answered:
        host = processes.start(
            [winehost.WINE, str(terminal_folder / "terminal_host.exe"), "experts", *map(str, (port_a, port_b, rep_port))],
            "terminal_host",
            cwd=libraries,
            env=winehost.wine_environment(),
        )
        code = host.wait(180)
    shown = figures(host.text())
    assert code == 0 and "\n0 failures" in host.text(), host.text()
    assert shown["replies_ok"] == shown["replies_expected"] == 320, shown
    assert len(answered) == 80 and all(request.startswith(b"expert-") for request in answered)
    for name in ("wrong_replies", "failed_calls", "foreign_codes", "shared_ids"):
        assert shown[name] == 0, shown


def test_the_packaged_server_answers_the_packaged_client(port_5555, processes, unpacked):
    programs = unpacked / PROGRAMS
    server = processes.wine(programs / "PelorinServer.exe")
    server.wait_for_text("Waiting client requests...\n\n")
    client = processes.wine(programs / "PelorinClient.exe")
    client.wait_for_text("Press any key... \n", timeout=90)
    text = client.text()
    assert text.count(f"Sending: client 0 - Response: {HELLO_0}\n") == 10, text
    total = re.search(r"Total time of comms: (\d+) ms", text)
    assert total and 10000 <= int(total.group(1)) < 14000, text
    assert text.endswith("Pelorin deinit...OK \nPress any key... \n")
    # The end of its input counts as the key it waits for.
    client.popen.stdin.close()
    assert client.wait(10) == 0
    server.press_key()
    assert server.wait(15) == 0, server.text()
    assert server.text().count("Request: client 0 \n") == 10
    assert server.text().endswith("Pelorin destroy server...OK \nPelorin deinit...OK \n")
