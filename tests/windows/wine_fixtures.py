"""The fixtures of every test that runs Windows programs under Wine, the
Windows tiers' and the release's alike: their conftest.py files import
them by name. winehost is imported when a fixture is first used, so that
a run that starts no Windows program does without it."""

import pytest


@pytest.fixture
def processes(tmp_path):
    """The test's processes, native or under Wine, each ended with the test."""
    import winehost

    registry = winehost.Processes(tmp_path)
    yield registry
    registry.end_all()


@pytest.fixture
def port_5555(processes):
    """The console programs' one port, under the machine-wide lock; name it
    first among a test's fixtures, so that every process has ended before
    the lock is given back."""
    import winehost

    with winehost.port_5555(before_release=processes.end_all):
        yield
