"""Virtual slotrw readers behind a private pcscd, for a project's tests.

    with slotrw.PrivatePcscd(readers=1, timing="instant") as pcscd:
        reader = pcscd.readers[0]
        reader.insert("t1")
        ...  # PC/SC calls of this process reach the private pcscd

The pytest plugin (registered on install) gives the fixtures slotrw_pcscd and slotrw_reader.
The control protocol is written down in /usr/share/doc/slotrw/CONTROL.md."""

from ._errors import ControlError, PcscdError, ReaderTimeout, ReaderUnreachable, SlotrwError, Unavailable
from ._pcscd import PrivatePcscd, claim_socket
from ._reader import Reader

__all__ = [
    "ControlError",
    "PcscdError",
    "PrivatePcscd",
    "Reader",
    "ReaderTimeout",
    "ReaderUnreachable",
    "SlotrwError",
    "Unavailable",
    "claim_socket",
]
