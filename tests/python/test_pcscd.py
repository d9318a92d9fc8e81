"""PrivatePcscd with the build tree's slotrw-run and handler: this process a client of the
private pcscd from outside its namespace, and every way it refuses or fails."""

import os
import subprocess
import sys
import textwrap

import pytest

import slotrw

smartcard = pytest.importorskip("smartcard.System")


def start(build_tree, **kwargs):
    run, lib = build_tree
    return slotrw.PrivatePcscd(run=run, lib=kwargs.pop("lib", lib), **kwargs)


def test_this_process_reaches_the_private_pcscd_and_its_readers(build_tree):
    with start(build_tree, readers=2, timing="instant") as pcscd:
        names = [r.name for r in pcscd.readers]
        assert smartcard.readers() and [str(r) for r in smartcard.readers()] == names
        assert os.environ["PCSCLITE_CSOCK_NAME"].startswith(pcscd.dir)
        second = pcscd.reader(1)
        # pcscd sees an empty slot until its reader's next poll finds the card.
        with pytest.raises(slotrw.SlotrwError, match="did not see the slot with a card"):
            second.wait_for_card(timeout=0.3)
        second.insert("t1")
        second.wait_for_card()
        connection = smartcard.readers()[1].createConnection()
        connection.connect()
        data, sw1, sw2 = connection.transmit([0x00, 0x84, 0x00, 0x00, 0x08])
        assert (len(data), sw1, sw2) == (8, 0x90, 0x00)
        assert second.status()["protocol"] == "T=1"
        connection.disconnect()
        del connection  # its context released while pcscd still runs
        assert "I(" in second.trace()
        # pcscd's log says which readers it served, and the first slot stayed empty.
        assert "serving reader 1" in pcscd.log
        assert not pcscd.reader(0).status()["present"]


def test_refusals_of_the_reader_carry_its_line(build_tree):
    with start(build_tree) as pcscd:
        reader = pcscd.readers[0]
        cases = [
            (lambda: reader.insert("bogus"), "unknown card 'bogus'"),
            (lambda: reader.insert("t0", speed=9600), "unknown option 'speed' for card 't0'"),
            (lambda: reader.insert("cac", pin="1234"), "unknown option 'pin' for card 'cac'"),
            (lambda: reader.insert("cac", protocol="t1"), "insert cac needs nss-db=DIR"),
            (lambda: reader.fault("explode"), "unknown fault 'explode'"),
            (lambda: reader.fault("gap", 3), "wrong number of arguments for fault 'gap'"),
            (lambda: reader.timing("slow"), "unknown timing 'slow'"),
            (lambda: reader.set("max-inf", 0), "bad value for 'max-inf'"),
        ]
        for call, error in cases:
            with pytest.raises(slotrw.ControlError) as caught:
                call()
            assert caught.value.error.startswith(error)
        # Nothing of it reached the slot.
        assert reader.status()["card"] == "none"


def test_a_reader_index_out_of_range_is_named(build_tree):
    with start(build_tree, readers=2) as pcscd:
        for index in (2, -1, "0"):
            with pytest.raises(IndexError, match="2 reader"):
                pcscd.reader(index)


@pytest.mark.parametrize("kwargs", [dict(readers=3), dict(readers=-1), dict(readers=True), dict(timing="slow")])
def test_bad_arguments_are_refused_before_anything_starts(build_tree, kwargs):
    with pytest.raises(ValueError):
        start(build_tree, **kwargs)


def test_one_private_pcscd_at_a_time_in_a_process(build_tree):
    with start(build_tree):
        with pytest.raises(slotrw.PcscdError, match="one at a time"):
            start(build_tree).start()
    # And the next one starts once the first is gone.
    with start(build_tree) as again:
        assert again.readers[0].status()["plugged"]


def test_a_pcscd_that_does_not_come_up_is_reported(build_tree, tmp_path):
    missing = tmp_path / "no-such-handler.so"
    with pytest.raises(slotrw.PcscdError, match="no handler"):
        start(build_tree, lib=str(missing)).start()
    # A file that is no handler: pcscd cannot load it and no reader comes up.
    (tmp_path / "broken.so").write_bytes(b"not a library")
    with pytest.raises(slotrw.PcscdError, match="did not come up"):
        start(build_tree, lib=str(tmp_path / "broken.so")).start()


PLUGIN_TESTS = textwrap.dedent(
    """
    import pytest

    def test_default(slotrw_pcscd, slotrw_reader):
        assert len(slotrw_pcscd.readers) == 1 and slotrw_pcscd.timing == "instant"
        assert not slotrw_reader.status()["present"]
        slotrw_reader.insert("t1")
        slotrw_reader.unplug()

    @pytest.mark.slotrw(readers=2, timing="fast")
    def test_marked(slotrw_pcscd):
        assert len(slotrw_pcscd.readers) == 2 and slotrw_pcscd.timing == "fast"
        for reader in slotrw_pcscd.readers:
            assert reader.status()["plugged"] and not reader.status()["present"]
            reader.insert("t0")

    @pytest.mark.slotrw(readers=2, timing="fast")
    def test_marked_again_starts_empty(slotrw_pcscd):
        assert [r.status()["present"] for r in slotrw_pcscd.readers] == [False, False]

    def test_default_again_starts_empty_and_plugged(slotrw_reader):
        status = slotrw_reader.status()
        assert status["plugged"] and not status["present"]

    @pytest.mark.slotrw(readers=0)
    def test_no_reader_zero(slotrw_reader):
        pass

    @pytest.mark.slotrw(reader=2)
    def test_misspelt_marker(slotrw_pcscd):
        pass
    """
)


def test_the_plugin_gives_each_test_empty_slots_of_the_marked_shape(build_tree, tmp_path):
    (tmp_path / "test_plugin_use.py").write_text(PLUGIN_TESTS)
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "slotrw.pytest_plugin", "-q", "-rA", "-p",
                           "no:cacheprovider", str(tmp_path)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, SLOTRW_RUN=build_tree[0], SLOTRW_LIB=build_tree[1]))
    out = done.stdout
    outcomes = {line.rsplit("::", 1)[1].split()[0]: line.split()[0] for line in out.splitlines()
                if line.startswith(("PASSED", "FAILED", "ERROR")) and "::" in line}
    for passed in ("test_default", "test_marked", "test_marked_again_starts_empty",
                   "test_default_again_starts_empty_and_plugged"):
        assert outcomes.get(passed) == "PASSED", out
    assert outcomes.get("test_no_reader_zero") == outcomes.get("test_misspelt_marker") == "ERROR", out
    assert "this pcscd has 0 reader(s)" in out and "readers= and timing= only" in out, out
