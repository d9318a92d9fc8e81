#!/usr/bin/env python3
"""Writes the seed corpora in corpus/NAME: small inputs that walk each fuzz program's main paths.

The programs read their inputs with libFuzzer's FuzzedDataProvider: byte strings from the front,
integers and flags from the back. Input mirrors that, so a seed reads like the calls it makes.
Run it again after changing an input layout; inputs that the fuzz runs kept are not touched.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the program consumes them

    def bytes(self, data):
        self.front += bytes(data)
        return self

    def int(self, value, lo, hi):
        """ConsumeIntegralInRange(lo, hi) returning value."""
        span = hi - lo
        value -= lo
        n = 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        # The first byte taken is the most significant one.
        for i in reversed(range(n)):
            self.back.append((value >> (8 * i)) & 0xFF)
        return self

    def u8(self, value):
        return self.int(value, 0, 255)

    def u32(self, value):
        return self.int(value, 0, 0xFFFFFFFF)

    def flag(self, value):
        return self.u8(1 if value else 0)

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))


def h(text):
    return bytes.fromhex(text)


def lrc(data):
    x = 0
    for b in data:
        x ^= b
    return x


def with_lrc(data):
    return data + bytes([lrc(data)])


def with_tck(atr):
    return atr + bytes([lrc(atr[1:])])


def le32(v):
    return v.to_bytes(4, "little")


def write(name, seeds):
    folder = os.path.join(HERE, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    for label, data in seeds:
        with open(os.path.join(folder, label), "wb") as f:
            f.write(data)


# ---- fuzz_atr: the ATR bytes ---------------------------------------------------------------
write("fuzz_atr", [
    ("t0", h("3B 14 11 53 4C 54 30")),
    ("t1", with_tck(h("3B 84 81 31 FE 45 53 4C 54 31"))),
    ("dual", with_tck(h("3B 84 80 31 FE 45 53 4C 54 44"))),
    ("inverse", h("3F 14 11 53 4C 54 49")),
    ("tb_tc_hist", h("3B 65 00 00 9C 11 01 01 03")),
    ("t1_ta3", with_tck(h("3B 80 81 B1 20 FE 45"))),
    ("specific_mode", with_tck(h("3B 90 95 91 81 31 20 45"))),
    ("truncated", h("3B 80 81 31")),
])

# ---- fuzz_t1: IFSC, EDC, room, APDU length, then the card's blocks -------------------------
def t1(ifsc, crc, room, apdu, blocks):
    i = Input().u8(ifsc).flag(crc).int(room, 0, 308).int(apdu, 0, 300)
    for b in blocks:
        i.int(len(b), 0, 288).bytes(b)
    return i.data()

write("fuzz_t1", [
    ("ifs_then_answer", t1(32, False, 266, 7, [with_lrc(h("00 E1 01 FC")), with_lrc(h("00 00 02 90 00"))])),
    ("chained_answer", t1(32, False, 266, 5, [with_lrc(h("00 E1 01 FC")), with_lrc(h("00 20 03 01 02 03")),
                                              with_lrc(h("00 40 02 90 00"))])),
    ("wtx_then_answer", t1(254, False, 266, 5, [with_lrc(h("00 E1 01 FC")), with_lrc(h("00 C3 01 02")),
                                               with_lrc(h("00 00 02 90 00"))])),
    ("long_apdu_chained", t1(16, False, 266, 60, [with_lrc(h("00 E1 01 FC")), with_lrc(h("00 80 00")),
                                                 with_lrc(h("00 90 00")), with_lrc(h("00 80 00")),
                                                 with_lrc(h("00 00 02 90 00"))])),
    ("silent_card", t1(32, False, 266, 5, [])),
    ("r_error_resend", t1(32, False, 266, 5, [with_lrc(h("00 E1 01 FC")), with_lrc(h("00 81 00")),
                                             with_lrc(h("00 00 02 6A 82"))])),
])

# ---- fuzz_link: mode, commands, then the reader's blocks ------------------------------------
def link(commands, replies, raw=None):
    i = Input().flag(raw is None).int(len(commands), 1, 6)
    for number, payload in commands:
        i.int(number, 0, 9)
        if number in (0, 8):
            i.int(len(payload), 0, 270).bytes(payload)
    if raw is not None:
        return i.bytes(raw).data()
    for control, nad, pcb, inf in replies:
        i.u8(control).u8(nad).u8(pcb).u8(len(inf)).bytes(inf)
    return i.data()

version = h("C0 00 14 00") + bytes(range(0x10, 0x24))
atr = h("3B 14 11 53 4C 54 30")
write("fuzz_link", [
    ("read_version", link([(3, b"")], [(0, 0x21, 0x00, version)])),
    ("cold_reset", link([(4, b"")], [(0, 0x21, 0x00, h("E6 00 07 00") + atr)])),
    ("card_exchange", link([(0, h("00 A4 00 00 02 3F 00"))],
                           [(0, 0x21, 0x00, h("23 00 02 00 90 00"))])),
    ("two_commands_in_sequence", link([(3, b""), (6, b"")],
                                      [(0, 0x21, 0x00, version), (0, 0x21, 0x40, h("E1 00 00 00"))])),
    ("wtx_then_answer", link([(4, b"")], [(0, 0x21, 0xC3, h("02")), (0, 0x21, 0x00, h("E6 00 07 00") + atr)])),
    ("chained_answer", link([(3, b"")], [(0, 0x21, 0x20, version[:10]), (0, 0x21, 0x40, version[10:])])),
    ("bad_lrc_then_good", link([(3, b"")], [(1, 0x21, 0x00, version), (0, 0x21, 0x00, version)])),
    ("resync", link([(1, b"")], [(0, 0x21, 0xE0, b"")])),
    ("raw_ready_bytes", link([(3, b"")], [], raw=bytes([0x00, 0x01, 0x21, 0x01, 0x00, 0x01, 0x03] * 4))),
])

# ---- fuzz_card: card kind, then (fault, operation) steps ------------------------------------
def card(kind, steps):
    i = Input().int(kind, 0, 3)
    for fault, op in steps:
        fault(i)
        op(i)
    return i.data()

none = lambda i: i.int(0, 0, 13)
def answer(inf):
    return lambda i: i.int(2, 0, 13).int(len(inf), 0, 300).bytes(inf)
def status(value, data=b""):
    return lambda i: i.int(3, 0, 13).u8(value).int(len(data), 0, 40).bytes(data)
wtx = lambda i: i.int(4, 0, 13).int(5, 1, 40)
pull = lambda i: i.int(5, 0, 13)
mute = lambda i: i.int(6, 0, 13).int(1, 1, 3)
parity = lambda i: i.int(7, 0, 13).int(3, 0, 260)
no_reply = lambda i: i.int(9, 0, 13).int(1, 1, 4)
cold = lambda i: i.int(0, 0, 6).flag(True).int(64, 0, 64)
warm = lambda i: i.int(1, 0, 6).flag(False).int(64, 0, 64)
down = lambda i: i.int(2, 0, 6)
def proto(mask):
    return lambda i: i.int(3, 0, 6).int(mask, 0, 3)
poll = lambda i: i.int(4, 0, 6)
def apdu(t1, command):
    return lambda i: i.int(5, 0, 6).flag(not t1).int(len(command), 0, 270).bytes(command).int(266, 0, 266)

select = h("00 A4 00 00 02 3F 00")
read = h("00 B0 00 00 10")
write("fuzz_card", [
    ("t0_session", card(0, [(none, cold), (none, proto(1)), (none, apdu(False, select)), (none, apdu(False, read))])),
    ("t1_session", card(1, [(none, cold), (none, proto(2)), (none, apdu(True, select)), (none, apdu(True, read))])),
    ("odd_reset_answer", card(0, [(answer(h("E6 00 03 00 3B 00 00")), cold), (none, warm), (none, down)])),
    ("short_reset_answer", card(0, [(answer(h("E6 00 00 AA")), warm), (none, cold)])),
    ("t0_status_bytes", card(0, [(none, cold), (none, proto(1)), (status(0xD3, h("6A 82")), apdu(False, read)),
                                 (status(0xAD), apdu(False, select)), (none, poll)])),
    ("t0_wtx_and_pull", card(0, [(none, cold), (none, proto(1)), (wtx, apdu(False, read)), (pull, apdu(False, select)),
                                 (none, poll), (none, cold)])),
    ("t1_faults", card(1, [(none, cold), (none, proto(2)), (parity, apdu(True, read)), (mute, apdu(True, select)),
                           (no_reply, apdu(True, read))])),
    ("t0_answer_too_long", card(0, [(none, cold), (none, proto(1)),
                                    (answer(h("23 01 10 00") + bytes(272)), apdu(False, read))])),
])

# ---- fuzz_ioctl: card kind, then requests ---------------------------------------------------
CODES = {"power": 0, "get_attribute": 1, "set_attribute": 2, "confiscate": 3, "transmit": 4, "eject": 5,
         "swallow": 6, "is_present": 7, "is_absent": 8, "set_protocol": 9, "get_state": 10, "get_last_error": 11}

def ioctl(kind, requests):
    i = Input().int(kind, 0, 5)
    for selector, data, out in requests:
        if selector == "poll":
            i.u8(32)
            continue
        if isinstance(selector, int):  # a raw code
            i.u8(40).u32(selector)
        elif selector == "vendor":
            i.u8(24)
        else:
            i.u8(CODES[selector])
        i.int(len(data), 0, 600).int(out, 0, 600).bytes(data)
    return i.data()

t0_header = le32(1) + le32(8)
t1_header = le32(2) + le32(8)
write("fuzz_ioctl", [
    ("t0_session", ioctl(0, [("power", le32(1), 64), ("set_protocol", le32(1), 4),
                             ("transmit", t0_header + select, 266), ("get_state", b"", 4)])),
    ("t1_session", ioctl(1, [("power", le32(1), 64), ("set_protocol", le32(3), 4),
                             ("transmit", t1_header + read, 266), ("power", le32(0), 0)])),
    ("attributes", ioctl(0, [("vendor", le32(0), 4), ("get_attribute", le32(0x10100), 32),
                             ("get_attribute", le32(0x90303), 33), ("set_attribute", le32(0x7FFF0003) + b"ab", 0)])),
    ("tracking_held_and_cancelled", ioctl(0, [("is_absent", b"", 0), ("is_present", b"", 0), ("poll", b"", 0),
                                              ("get_last_error", b"", 4)])),
    ("short_buffers", ioctl(0, [("power", le32(1), 2), ("set_protocol", le32(1), 1), ("transmit", t0_header, 4),
                                ("transmit", t0_header[:6], 266)])),
    ("unknown_codes", ioctl(2, [(0x310040, b"", 8), (0x00220000, le32(1), 4), ("eject", b"", 0), ("swallow", b"", 0)])),
])

# ---- fuzz_sim_control: control lines --------------------------------------------------------
write("fuzz_sim_control", [
    ("basics", b"status\ninsert t1\nstatus\nremove\nunplug\nreplug\nhelp\ntrace\ntrace clear\n"),
    ("faults", b"fault wtx 3\nfault gap 3 1000\nfault answer 23000000\nfault status D4 6F00\n"
               b"fault presence 80 1000\nfault len 07\nfault clear\n"),
    ("settings", b"set max-inf 16\nset rx-gap-us 1000\nset wtx-threshold-us 1900000\nset rx-gap-us 0\n"
                 b"set byte-in-us 50000\nset busy-while-working 0\n"),
    ("insert_atr", b"insert dual 3B8480310000\ninsert upside-down\ninsert mute\n"),
])

# ---- fuzz_session: a session file ----------------------------------------------------------
write("fuzz_session", [
    ("recorded", b"slotrw-session 1\ncard 3B 14 11 53 4C 54 30\npower-on 3B 14 11 53 4C 54 30\n"
                 b"apdu 2000 00 A4 00 0C 02 00 01 -> 90 00\napdu 2000 00 B0 00 00 04 -> 00 01 02 03 90 00\n"
                 b"reset 3B 14 11 53 4C 54 30\npower-down\ncard-left\n"),
    ("edited", b"slotrw-session 1\n# by hand\n\npower-on\t3b8c80\r\n  apdu 0 00a40400 ->  6a82 \n"
               b"apdu 0 00a40400 -> 9000\n"),
    ("truncated", b"slotrw-session 1\ncard 3B 00\napdu 0 00 A4 00 00 -> 90"),
    ("odd_hex", b"slotrw-session 1\ncard 3B 00\napdu 0 00 A4 0 00 -> 90 00\n"),
    ("no_atr", b"slotrw-session 1\napdu 0 00 A4 00 00 -> 90 00\n"),
])

# ---- fuzz_reader_list: claimed length, then the multi-string --------------------------------
def names(listing, claimed=None):
    return le32(len(listing) if claimed is None else claimed) + listing

write("fuzz_reader_list", [
    ("two_readers", names(b"Vornake RW-300 virtual reader 00 00\0Vornake RW-300 virtual reader 01 00\0\0")),
    ("no_terminator", names(b"Reader A\0Reader B")),
    ("claimed_too_long", names(b"Reader A\0\0", claimed=4096)),
    ("long_name", names(b"R" * 120 + b"\0short\0\0")),
    ("empty", names(b"\0\0")),
])

# ---- fuzz_ifd_handler: card kind, then calls ------------------------------------------------
def ifd(kind, calls):
    i = Input().int(kind, 0, 2)
    for call in calls:
        call(i)
    return i.data()

IFD_CODES = [0x310004, 0x310008, 0x31000C, 0x310014, 0x310028, 0x31002C, 0x310030, 0x310038, 0x31003C, 0x42000D48]
def control(code, data, out):
    return lambda i: i.int(0, 0, 5).int(IFD_CODES.index(code), 0, 9).int(len(data), 0, 320).int(out, 0, 320).bytes(data)
def raw_control(code, data, out):
    return lambda i: i.int(1, 0, 5).u32(code).int(len(data), 0, 320).int(out, 0, 320).bytes(data)
def transmit(protocol, data, out):
    return lambda i: i.int(2, 0, 5).u8(0 if protocol == 0 else 130).int(len(data), 0, 300).int(out, 0, 300).bytes(data)
def power(action, room):
    return lambda i: i.int(4, 0, 5).int(room, 0, 33).int(action, 0, 2)
def set_protocol(p):
    return lambda i: i.int(5, 0, 5).int(p, 0, 4)

write("fuzz_ifd_handler", [
    ("t0_transmit", ifd(0, [set_protocol(1), transmit(0, select, 258), transmit(0, read, 258)])),
    ("t1_transmit", ifd(1, [set_protocol(2), transmit(1, select, 258), transmit(1, h("00 84 00 00 08"), 258)])),
    ("control_requests", ifd(0, [control(0x310008, le32(0x701F0), 4), control(0x310038, b"", 4),
                                 control(0x42000D48, b"", 64), control(0x310004, le32(1), 33),
                                 control(0x310030, le32(1), 4), control(0x310014, t0_header + select, 266)])),
    ("refused_controls", ifd(2, [control(0x31002C, b"", 0), raw_control(0x12345678, b"abcd", 8),
                                 control(0x310014, le32(7) + le32(8) + select, 266), control(0x310004, le32(9), 0)])),
    ("power_cycles", ifd(0, [power(1, 0), power(0, 33), power(2, 33), transmit(0, read, 1)])),
])
# ---- fuzz_vpcd_frame: a card emulator's byte stream, then read sizes ------------------------
def vpcd(messages, reads, tail=b""):
    stream = b"".join(len(m).to_bytes(2, "big") + m for m in messages) + tail
    i = Input().int(len(stream), 0, 100000).bytes(stream)
    for r in reads:
        i.int(r, 1, 64)
    return i.data()

write("fuzz_vpcd_frame", [
    ("atr_then_answers", vpcd([h("3B 14 11 53 4C 54 30"), h("90 00"), h("6F 00")], [3, 1, 64])),
    ("t1_atr", vpcd([with_tck(h("3B 84 81 31 FE 45 53 4C 54 31"))], [1, 1, 2, 5])),
    ("full_response", vpcd([bytes(range(256)) + h("90 00")], [64, 64, 64, 64, 64])),
    ("oversize", vpcd([], [2], tail=h("01 03") + bytes(20))),
    ("empty_message", vpcd([h("90 00")], [1], tail=h("00 00 90 00"))),
    ("cut_short", vpcd([h("61 10")], [4], tail=h("00 10 01 02"))),
])

print("seed corpora written under", os.path.join(HERE, "corpus"))
