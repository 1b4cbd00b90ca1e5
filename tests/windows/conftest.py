import pytest

import winehost


@pytest.fixture
def processes(tmp_path):
    registry = winehost.Processes(tmp_path)
    yield registry
    registry.end_all()


@pytest.fixture
def port_5555(processes):
    """For tests of the console programs, which only ever use port 5555.
    Every process of the test has ended before the lock is given back; name
    it first among a test's fixtures, so that it outlives the others too."""
    with winehost.port_5555(before_release=processes.end_all):
        yield


def pytest_configure(config):
    needed = [
        winehost.DLL,
        winehost.WINDOWS_SERVER,
        winehost.WINDOWS_CLIENT,
        winehost.HOST_STANDIN,
        winehost.DLL_PEER,
        winehost.INJECT_KEY,
        winehost.NATIVE_SERVER,
        winehost.NATIVE_CLIENT,
    ]
    missing = [str(path) for path in needed if not path.exists()]
    if missing:
        raise pytest.UsageError(
            "build the Windows and native trees first (scripts/tiers/20-windows.sh); missing: "
            + ", ".join(missing)
        )
