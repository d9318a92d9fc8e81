"""What pcscd itself sees of a reader, through libpcsclite (ctypes; no PC/SC package needed)."""

import ctypes
import time

from ._errors import SlotrwError

SCARD_S_SUCCESS = 0
SCARD_E_TIMEOUT = 0x8010000A
SCARD_SCOPE_USER = 0
SCARD_STATE_UNAWARE = 0x0000
SCARD_STATE_EMPTY = 0x0010
SCARD_STATE_PRESENT = 0x0020
MAX_ATR_SIZE = 33

# pcsc-lite's types on Linux: DWORD is unsigned long, SCARDCONTEXT long.
DWORD = ctypes.c_ulong


class _ReaderState(ctypes.Structure):
    _fields_ = [
        ("szReader", ctypes.c_char_p),
        ("pvUserData", ctypes.c_void_p),
        ("dwCurrentState", DWORD),
        ("dwEventState", DWORD),
        ("cbAtr", DWORD),
        ("rgbAtr", ctypes.c_ubyte * MAX_ATR_SIZE),
    ]


_library = None


def _pcsc():
    global _library
    if _library is None:
        try:
            lib = ctypes.CDLL("libpcsclite.so.1")
        except OSError as e:
            raise SlotrwError(f"the PC/SC library libpcsclite.so.1 is not installed ({e})") from None
        lib.SCardEstablishContext.argtypes = [DWORD, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_long)]
        lib.SCardReleaseContext.argtypes = [ctypes.c_long]
        lib.SCardGetStatusChange.argtypes = [ctypes.c_long, DWORD, ctypes.POINTER(_ReaderState), DWORD]
        for f in (lib.SCardEstablishContext, lib.SCardReleaseContext, lib.SCardGetStatusChange):
            f.restype = ctypes.c_long
        _library = lib
    return _library


def wait_for_state(reader, present, timeout):
    """Waits until pcscd reports a card in `reader` (present) or the slot empty (not present)."""
    lib = _pcsc()
    context = ctypes.c_long()
    rv = lib.SCardEstablishContext(SCARD_SCOPE_USER, None, None, ctypes.byref(context)) & 0xFFFFFFFF
    if rv != SCARD_S_SUCCESS:
        raise SlotrwError(f"no PC/SC context (0x{rv:08X}): is this process a client of the private pcscd?")
    try:
        state = _ReaderState(reader.encode(), None, SCARD_STATE_UNAWARE, 0, 0)
        want = SCARD_STATE_PRESENT if present else SCARD_STATE_EMPTY
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            rv = lib.SCardGetStatusChange(context, int(min(left, 1.0) * 1000), ctypes.byref(state), 1) & 0xFFFFFFFF
            if rv == SCARD_S_SUCCESS:
                if state.dwEventState & want:
                    return
                state.dwCurrentState = state.dwEventState
            elif rv != SCARD_E_TIMEOUT:
                # The reader may be coming back (replugged): ask again shortly.
                state.dwCurrentState = SCARD_STATE_UNAWARE
                time.sleep(0.05)
        raise SlotrwError(f"{reader}: pcscd did not see the slot {'with a card' if present else 'empty'} "
                          f"within {timeout} s")
    finally:
        lib.SCardReleaseContext(context)
