import pytest

import winehost
from wine_fixtures import port_5555, processes  # noqa: F401 (fixtures)

_figures = []


@pytest.fixture(scope="session")
def figure():
    """Records a measured figure; all of them are printed at the end of the run."""

    def record(name, value):
        _figures.append((name, value))

    return record


def pytest_terminal_summary(terminalreporter):
    if _figures:
        terminalreporter.section(f"{winehost.BITS}-bit Windows figures")
        for name, value in _figures:
            terminalreporter.write_line(f"{name}: {value}")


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
