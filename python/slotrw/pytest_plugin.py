"""pytest fixtures for tests against virtual slotrw readers (registered as a pytest11 plugin).

    @pytest.mark.slotrw(readers=2, timing="fast")
    def test_two_readers(slotrw_pcscd):
        first, second = slotrw_pcscd.readers

    def test_one(slotrw_reader):          # reader 0 of a 1-reader, instant pcscd
        slotrw_reader.insert("t0")

Each test starts with empty slots, plugged, awake, without faults. A private pcscd is kept for
the tests that follow as long as they ask for the same readers and timing; under pytest-xdist
every worker has its own."""

import pytest

from ._errors import SlotrwError, Unavailable
from ._pcscd import PrivatePcscd, claim_socket

FIXTURES = ("slotrw_pcscd", "slotrw_reader")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "slotrw(readers=1, timing='instant'): the private pcscd the slotrw fixtures give the test",
    )


def pytest_collection_modifyitems(session, config, items):
    # Before any test runs: a PC/SC call of this process, once made, keeps the socket it found.
    if any(name in FIXTURES for item in items for name in getattr(item, "fixturenames", ())):
        claim_socket()


class _Keeper:
    """The running private pcscd of this process and the shape it was started with."""

    def __init__(self):
        self.pcscd = None
        self.shape = None
        self.unavailable = None

    def get(self, readers, timing):
        if self.unavailable:
            pytest.skip(self.unavailable)
        shape = (readers, timing)
        if self.pcscd is not None and (self.shape != shape or not self.pcscd.running):
            self.close()
        if self.pcscd is not None:
            try:
                self.pcscd.reset()
            except SlotrwError:
                # A test that broke its pcscd does not break the next one.
                self.close(check=False)
        if self.pcscd is None:
            try:
                self.pcscd = PrivatePcscd(readers=readers, timing=timing).start()
            except Unavailable as e:
                self.unavailable = str(e)
                pytest.skip(self.unavailable)
            self.shape = shape
        return self.pcscd

    def close(self, check=True):
        pcscd, self.pcscd = self.pcscd, None
        if pcscd is not None:
            pcscd.stop(check=check)


@pytest.fixture(scope="session")
def _slotrw_keeper():
    keeper = _Keeper()
    yield keeper
    keeper.close()


@pytest.fixture
def slotrw_pcscd(request, _slotrw_keeper):
    """A private pcscd (slotrw.PrivatePcscd) with empty slots; readers and timing from the
    test's slotrw marker (default 1 reader, instant)."""
    marker = request.node.get_closest_marker("slotrw")
    options = {"readers": 1, "timing": "instant"}
    if marker is not None:
        unknown = set(marker.kwargs) - set(options)
        if marker.args or unknown:
            raise pytest.UsageError(f"@pytest.mark.slotrw takes readers= and timing= only, not {marker}")
        options.update(marker.kwargs)
    return _slotrw_keeper.get(**options)


@pytest.fixture
def slotrw_reader(slotrw_pcscd):
    """Reader 0 of slotrw_pcscd."""
    return slotrw_pcscd.reader(0)
