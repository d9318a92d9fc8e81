"""The Reader class against a fake reader: the lines it sends, the answers it reads, and what
it refuses before anything is sent."""

import os
import pathlib
import time

import pytest

import slotrw


def reader_on(fake, timeout=2.0):
    return slotrw.Reader("Fake reader 00 00", fake.path, timeout=timeout)


@pytest.mark.parametrize(
    "call, line",
    [
        (lambda r: r.insert(), "insert t0"),
        (lambda r: r.insert("t1", "3B00"), "insert t1 3B00"),
        (lambda r: r.insert("dual", atr="3B00"), "insert dual atr=3B00"),
        (lambda r: r.insert(card="cac", nss_db="/srv/db", protocol="t1"), "insert cac nss-db=/srv/db protocol=t1"),
        (lambda r: r.insert("remote", listen="tcp:35963", protocol="t1"), "insert remote listen=tcp:35963 protocol=t1"),
        (
            lambda r: r.insert("replay", session="/srv/s.session", loose=True),
            "insert replay session=/srv/s.session loose=yes",
        ),
        (lambda r: r.remove(), "remove"),
        (lambda r: r.unplug(), "unplug"),
        (lambda r: r.replug(), "replug"),
        (lambda r: r.sleep(), "sleep"),
        (lambda r: r.wake(), "wake"),
        (lambda r: r.fault("gap", 3, 1000), "fault gap 3 1000"),
        (lambda r: r.fault("pull-card"), "fault pull-card"),
        (lambda r: r.timing("realistic"), "timing realistic"),
        (lambda r: r.set("card_work_us", 5000), "set card-work-us 5000"),
    ],
)
def test_each_call_sends_its_control_line(fake, call, line):
    call(reader_on(fake))
    assert fake.lines == [line]


def test_a_relative_database_path_goes_out_absolute(fake, tmp_path, monkeypatch):
    # The reader runs in another folder (inside pcscd): a relative path would name another place.
    monkeypatch.chdir(tmp_path)
    reader_on(fake).insert("cac", nss_db="db")
    reader_on(fake).insert("cac", nss_db=pathlib.Path("db"), certs="cert1,cert2")
    assert fake.lines == [f"insert cac nss-db={tmp_path}/db", f"insert cac nss-db={tmp_path}/db certs=cert1,cert2"]


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.insert("T0"),
        lambda r: r.insert("t0 t1"),
        lambda r: r.insert("t0", atr="3B 00"),
        lambda r: r.insert("t0", atr="3B\n00"),
        lambda r: r.insert("t0", atr=""),
        lambda r: r.insert("t0", atr="\u00e9"),
        lambda r: r.insert("t0", atr=3.5),
        lambda r: r.fault("gap", True, 100),
        lambda r: r.insert("t0", atr=None),
        lambda r: r.insert("t0", **{"At R": "3B00"}),
        lambda r: r.fault("gap", "1 2"),
        lambda r: r.fault("Gap"),
        lambda r: r.timing("fast\nremove"),
        lambda r: r.control("x" * 700),
    ],
)
def test_bad_words_are_refused_before_anything_is_sent(fake, call):
    with pytest.raises(ValueError):
        call(reader_on(fake))
    assert fake.lines == []


def test_status_and_wire_answers_are_read_into_dicts(fake):
    fake.answers = ["ok plugged=yes present=yes powered=no protocol=T=1 card=t1 atr=3B848131FE45534C5431F5",
                    "ok wire-us=980 blocks=6"]
    r = reader_on(fake)
    assert r.status() == {"plugged": True, "present": True, "powered": False, "protocol": "T=1", "card": "t1",
                          "atr": "3B848131FE45534C5431F5"}
    assert r.wire() == {"wire-us": 980, "blocks": 6}


def test_the_trace_is_fetched_page_by_page(fake):
    fake.answers = ["ok total=3 next=2 bytes=10>D0,25<D0!", "ok total=3 next=3 bytes=40>C0"]
    assert reader_on(fake).trace_bytes() == [(10, ">", 0xD0, False), (25, "<", 0xD0, True), (40, ">", 0xC0, False)]
    assert fake.lines == ["trace dump 0", "trace dump 2"]


def test_a_refused_line_raises_control_error_with_the_readers_own_text(fake):
    fake.answers = ["error unknown card 'bogus'"]
    with pytest.raises(slotrw.ControlError) as caught:
        reader_on(fake).insert("bogus")
    assert caught.value.error == "unknown card 'bogus'"
    assert caught.value.line == "insert bogus"
    assert "Fake reader" in str(caught.value)


def test_a_silent_reader_raises_after_the_timeout(fake):
    fake.answers = [None]
    start = time.monotonic()
    with pytest.raises(slotrw.ReaderTimeout):
        reader_on(fake, timeout=0.5).remove()
    assert 0.4 < time.monotonic() - start < 3


def test_a_socket_nobody_serves_is_unreachable(tmp_path):
    with pytest.raises(slotrw.ReaderUnreachable):
        slotrw.Reader("gone", tmp_path / "control.sock").status()
