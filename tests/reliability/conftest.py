import pytest

import harness
from pelorin_testing import Processes

_figures = []


@pytest.fixture
def processes():
    registry = Processes()
    yield registry
    registry.end_all()


@pytest.fixture(scope="session")
def figure():
    """Records a measured figure; all of them are printed at the end of the run."""

    def record(name, value):
        _figures.append((name, value))

    return record


def pytest_configure(config):
    missing = [p for p in (harness.ECHO_LOOP, harness.LOAD_CLIENT, harness.PACED_SERVER,
                                   harness.ASKING_CLIENT, harness.NAMING_HOST) if not p.exists()]
    if missing:
        raise pytest.UsageError(
            f"build the reliability drivers first (missing {missing}); "
            "bash scripts/test.sh reliability builds them into $PELORIN_BUILD_ROOT/default"
        )


def pytest_terminal_summary(terminalreporter):
    if not _figures:
        return
    terminalreporter.section("reliability figures")
    for name, value in _figures:
        terminalreporter.write_line(f"{name}: {value}")
