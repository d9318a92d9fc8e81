"""CardSession against a virtual reader behind a private pcscd: the fixtures come from the
installed slotrw package's pytest plugin."""

import pytest

from card_session import CardGone, CardSession

SMALL_FILE = 0x0001  # 64 bytes, free to read and update, 00 01 02 ... on a fresh card
FRESH = bytes(range(16))


@pytest.fixture
def session(slotrw_reader):
    slotrw_reader.insert("t0")
    with CardSession(slotrw_reader.name) as s:
        s.wait_for_card(timeout=10)
        yield s


@pytest.mark.parametrize("card", ["t0", "t1"])
def test_reads_and_writes_through_the_driver(slotrw_reader, card):
    slotrw_reader.insert(card)
    with CardSession(slotrw_reader.name) as s:
        s.wait_for_card(timeout=10)
        assert s.read_file(SMALL_FILE, 16) == FRESH
        s.write_file(SMALL_FILE, b"\xAA" * 4)
        assert s.read_file(SMALL_FILE, 8) == b"\xAA" * 4 + bytes(range(4, 8))
    assert slotrw_reader.status()["protocol"] == ("T=0" if card == "t0" else "T=1")


def test_card_pulled_mid_transaction_is_a_clean_error_then_the_new_card_serves(session, slotrw_reader):
    session.write_file(SMALL_FILE, b"\x55" * 4)
    # The card leaves halfway through the next card command: the SELECT of this write.
    slotrw_reader.fault("pull-card")
    with pytest.raises(CardGone):
        session.write_file(SMALL_FILE, b"\x66" * 4)
    assert not slotrw_reader.status()["present"]
    with pytest.raises(CardGone):
        session.read_file(SMALL_FILE, 4)
    slotrw_reader.insert("t0")
    session.wait_for_card(timeout=10)
    # A fresh card: nothing of the old card's writes, and nothing half written.
    assert session.read_file(SMALL_FILE, 16) == FRESH


def test_unplugged_reader_is_a_clean_error_and_the_session_comes_back_after_replug(session, slotrw_reader):
    assert session.read_file(SMALL_FILE, 4) == FRESH[:4]
    slotrw_reader.unplug()
    with pytest.raises(CardGone):
        session.read_file(SMALL_FILE, 4)
    slotrw_reader.replug()
    session.wait_for_card(timeout=15)
    assert session.read_file(SMALL_FILE, 16) == FRESH


def test_sleep_and_wake_are_ridden_out_without_the_caller_seeing_them(session, slotrw_reader):
    session.write_file(SMALL_FILE, b"\x77" * 2)
    slotrw_reader.sleep()
    slotrw_reader.wake()
    before = session.reconnects
    # The card lost its power, not its contents: the same card, the session taken up again.
    assert session.read_file(SMALL_FILE, 4) == b"\x77\x77" + FRESH[2:4]
    assert session.reconnects > before


def test_a_different_card_after_sleep_is_not_taken_for_the_old_one(session, slotrw_reader):
    slotrw_reader.sleep()
    slotrw_reader.insert("t1")
    slotrw_reader.wake()
    with pytest.raises(CardGone, match="another card"):
        session.read_file(SMALL_FILE, 4)


@pytest.mark.slotrw(readers=2)
def test_a_card_pulled_in_one_reader_leaves_the_other_session_alone(slotrw_pcscd):
    first, second = slotrw_pcscd.readers
    first.insert("t0")
    second.insert("t1")
    with CardSession(first.name) as a, CardSession(second.name) as b:
        a.wait_for_card(timeout=10)
        b.wait_for_card(timeout=10)
        first.fault("pull-card")
        with pytest.raises(CardGone):
            a.read_file(SMALL_FILE, 4)
        assert b.read_file(SMALL_FILE, 16) == FRESH
        assert second.status()["present"]


@pytest.mark.slotrw(readers=2)
def test_every_test_starts_with_empty_slots(slotrw_pcscd):
    # Whatever the tests before left (cards, an unplugged reader), under -n 2 as well: a
    # worker that saw another's readers would find their cards.
    for reader in slotrw_pcscd.readers:
        status = reader.status()
        assert status["plugged"] and not status["present"]
