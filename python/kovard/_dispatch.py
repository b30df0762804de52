"""Automation objects, called as a Windows script calls them.

    >>> kvb = kovard.Dispatch("VorandelTrans.Kovard")
    >>> h = kvb.OpenKVBFile("filter.kvb")
    >>> kvb.GetAvailableTasks(h)
    ('filter',)

Method names resolve in any letter case. Arguments: int becomes VT_I4, float VT_R8,
str VT_BSTR, bool VT_BOOL, None VT_EMPTY and a list or tuple a safe array of
VARIANTs; trailing optional arguments may be left out. Results: None for VT_EMPTY,
tuples for arrays, and bool, int, float or str.

ReadData and ReadImagData of the automation reader take the samples of a channel
without one VARIANT each; with ``array=True`` they give a numpy array (float64,
int32 or uint8) in place of the tuple:

    >>> kvb.ReadData(h, "filter", "v(out)", array=True)
    array([0.   , 0.012, ...])

The automation reader follows a file that a writer changes: every call reads the
file's last commit. What it keeps between the ReadData calls of one handle (the
task, run and channel tables) is read again as soon as the file's state differs
from the one it was read in.
"""

from . import _kovard

__all__ = ["Dispatch", "DispatchError"]

_DISP_E_EXCEPTION = 0x80020009
_MESSAGES = {
    0x80020003: "member not found",
    0x80020004: "parameter not found",
    0x80020005: "type mismatch",
    0x8002000A: "overflow",
    0x8002000E: "wrong number of arguments",
    0x80020007: "named arguments are not supported",
    0x80004005: "unspecified failure",
    0x8007000E: "out of memory",
}


class DispatchError(Exception):
    """A call that the automation object refused or that failed inside it.

    ``hresult`` is the result code (unsigned), ``argument`` the zero-based position
    of the argument at fault (or None) and ``description`` the text of an
    exception raised in the method."""

    def __init__(self, method, hresult, argument=None, description=""):
        self.method = method
        self.hresult = hresult
        self.argument = argument
        self.description = description
        what = description if hresult == _DISP_E_EXCEPTION and description else \
            _MESSAGES.get(hresult, "failed")
        where = f" (argument {argument + 1})" if argument is not None else ""
        super().__init__(f"{method}: {what}{where} [0x{hresult:08X}]")


class Dispatch:
    """The automation object registered under a ProgID."""

    def __init__(self, progid):
        object.__setattr__(self, "_obj", _kovard.DispatchObject(progid))
        object.__setattr__(self, "_progid", progid)
        object.__setattr__(self, "_ids", {})

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        key = name.lower()
        dispid = self._ids.get(key)
        if dispid is None:
            dispid = self._obj.lookup(name)
            if dispid is None:
                raise AttributeError(f"{self._progid!r} has no method {name!r}")
            self._ids[key] = dispid
        if key in _COLUMN_READERS:
            return _ColumnMethod(self._obj, dispid, name, _COLUMN_READERS[key])
        return _Method(self._obj, dispid, name)

    def __setattr__(self, name, value):
        raise AttributeError("automation properties cannot be set")

    def __repr__(self):
        return f"<kovard.Dispatch {self._progid!r}>"


class _Method:
    __slots__ = ("_obj", "_dispid", "_name")

    def __init__(self, obj, dispid, name):
        self._obj = obj
        self._dispid = dispid
        self._name = name

    def __call__(self, *args):
        hresult, result, argument, description = self._obj.invoke(self._dispid, args)
        if hresult & 0x80000000:
            raise DispatchError(self._name, hresult, argument, description)
        return result

    def __repr__(self):
        return f"<automation method {self._name} (DISPID {self._dispid})>"


# Methods whose samples come as one typed column: the name, and whether it reads
# the imaginary part.
_COLUMN_READERS = {"readdata": False, "readimagdata": True}


class _ColumnMethod(_Method):
    __slots__ = ("_imag",)

    def __init__(self, obj, dispid, name, imag):
        super().__init__(obj, dispid, name)
        self._imag = imag

    def __call__(self, *args, array=False):
        handled, result = self._obj.read_column(args, self._imag, bool(array))
        if not handled:
            result = super().__call__(*args)
        if array and isinstance(result, tuple):
            import numpy
            return numpy.asarray(result)
        return result
