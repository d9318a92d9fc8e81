"""The package's exceptions."""


class SlotrwError(Exception):
    """Anything that went wrong with a private pcscd or one of its readers."""


class ControlError(SlotrwError):
    """A reader refused a control line; `error` is the reader's own error text."""

    def __init__(self, reader, line, error):
        super().__init__(f"{reader}: {line!r} refused: {error}")
        self.reader = reader
        self.line = line
        self.error = error


class ReaderTimeout(SlotrwError):
    """A reader did not answer a control line in time."""


class ReaderUnreachable(SlotrwError):
    """Nothing serves a reader's control socket."""


class PcscdError(SlotrwError):
    """A private pcscd did not come up, or did not stop cleanly."""


class Unavailable(PcscdError):
    """This machine cannot run a private pcscd here (no mount or user namespace)."""
