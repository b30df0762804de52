"""The database reader object "VorandelTrans.Kovard" called as a script calls it:
tables of (call, result, last-error text) over one recorded database."""

import os

import pytest

import _kovard_testing
import kovard
from kovard import _kovard

REAL, CPLX, ARRAY, ENUM, INTEG, CHAR, RECORD, FREE = 1, 2, 4, 5, 6, 7, 8, 0

NO_HANDLE = "Inavlid Handle to KVB!"
NO_TASK = "Could not find Task Name!"
NO_RUN = "Could not find Run Number!"
NO_ANALYSIS = "Could not find Analysis Type!"
NO_CHANNEL = "Could not find Channel Name!"
NO_ENUM = "Could not find enum value!"
UNSUPPORTED = "Unsupported data format!"
READ_ERROR = "Error while reading KVB!"
FATAL = "Fatal error!"


def reals(name, values, reduce=False):
    return (name, "V", "", REAL, values, reduce)


def record(samples, offset=0):
    return ("rec", "", "", RECORD, [(offset + s + 0.5, complex(10 * s, -10 * s), -5 + 70000 * s)
                                    for s in range(samples)], False)


# Tasks in stored order:
#   "single" (type 1, run 0, analysis 1): every data type, four samples each. The
#     record (a: real, b: complex, k: integer) of sample s holds s + 0.5, 10 s - 10 s i
#     and -5 + 70000 s; element [r][c] of the 2 x 2 array 100 s + 10 r + c.
#   "multi" (type 2): run 1 with analyses 0 (base "b0") and 1 (base "t"), runs 2 and 3
#     with analysis 1 and a record "rec" like the first task's plus 100 times the run;
#     parameters: run 1 R1, C1; run 2 C1; run 3 R1, C1.
#   "dup" (type 2, channel "x") and "dup" (type 1, channel "z").
#   "nochan" (type 2): one run and analysis without channels.
SIMULATIONS = [
    dict(task_type=1, task="single", analysis_type=1, run=0, base="t", channels=[
        reals("t", [0.0, 1.0, 2.0, 3.0]),
        reals("r", [1.5, -2.0, 3.0, 4.0]),
        reals("rr", [5.0, 5.0, 5.0, 6.0], True),
        ("c", "", "", CPLX, [1 + 2j, 3 + 4j, 5 + 6j, 7 + 8j], False),
        ("i", "", "", INTEG, [-5, 70000, 0, 2**31 - 1], False),
        ("ch", "", "", CHAR, [65, 66, 67, 68], False),
        ("e", "", "", ENUM, [0, 1, 2, 0], False, [(0, "off"), (1, "on"), (2, "hi"), (2, "high")]),
        record(4),
        ("mat", "", "", ARRAY, [[[100 * s, 100 * s + 1], [100 * s + 10, 100 * s + 11]]
                                for s in range(4)], False),
        ("free", "", "", FREE, [], False),
    ]),
    dict(task_type=2, task="multi", analysis_type=0, run=1, base="b0",
         parameters={"R1": 1.0, "C1": 0.5}, channels=[reals("a0", [7.0, 8.0])]),
    dict(task_type=2, task="multi", analysis_type=1, run=1, base="t",
         channels=[reals("x", [10.0, 10.0]), reals("y", [1.0, 2.0])]),
    dict(task_type=2, task="multi", analysis_type=1, run=2, base="t",
         parameters={"C1": 0.25}, channels=[reals("x", [20.0] * 3), record(3, 200)]),
    dict(task_type=2, task="multi", analysis_type=1, run=3, base="t",
         parameters={"R1": 3.0, "C1": 0.125}, channels=[reals("x", [30.0] * 4), record(4, 300)]),
    dict(task_type=2, task="dup", analysis_type=1, run=1, base="t", channels=[reals("x", [1.0])]),
    dict(task_type=1, task="dup", analysis_type=1, run=0, base="t", channels=[reals("z", [2.0])]),
    dict(task_type=2, task="nochan", analysis_type=1, run=1, base="t", channels=[]),
]

METHODS = [
    "OpenKVBFile", "CloseKVBFile", "ReadData", "ReadImagData", "GetAvailableTasks",
    "GetNumberOfRuns", "GetNumberOfSamples", "GetDataType", "GetDataTypeExp",
    "GetAvailableChannels", "GetAvailableExpChannels", "GetBaseChannelName", "GetTaskType",
    "GetAnalysisType", "GetAvailableAnalysis", "GetLastError", "GetEnumString", "GetChannelDim",
    "GetArrayDim", "GetChannelName", "GetChannelTypeExp",
]


@pytest.fixture(scope="module")
def db_path(scratch):
    path = os.path.join(scratch, "automation-tables.kvb")
    _kovard_testing.write(path, SIMULATIONS)
    return path


@pytest.fixture
def k():
    return kovard.Dispatch("VorandelTrans.Kovard")


@pytest.fixture
def opened(k, db_path):
    """The object with the database open as handle 1."""
    assert k.OpenKVBFile(db_path) == 1
    yield k
    assert k.CloseKVBFile(1) is True


def call(k, method, args):
    """The result and the error text left by method(1, *args), called after a failure
    so that an empty text shows that the call emptied it."""
    assert k.GetTaskType(0, "single") == -1 and k.GetLastError() == NO_HANDLE
    result = getattr(k, method)(1, *args)
    return result, k.GetLastError()


def table(*rows):
    return pytest.mark.parametrize("method,args,result,error",
                                   [pytest.param(*r[1:], id=r[0]) for r in rows])


# Omitted trailing selectors reach the object as VT_ERROR; None in between is VT_EMPTY,
# which selects nothing in the same way.

@table(
    ("tasks, equal names all listed", "GetAvailableTasks", (),
     ("single", "multi", "dup", "dup", "nochan"), ""),
    ("runs of a task", "GetNumberOfRuns", ("multi",), 3, ""),
    ("runs, letter case differs", "GetNumberOfRuns", ("Multi",), 0, NO_TASK),
    ("task type", "GetTaskType", ("multi",), 2, ""),
    ("task type, first of equal names", "GetTaskType", ("dup",), 2, ""),
    ("task type, letter case", "GetTaskType", ("SINGLE",), -1, NO_TASK),
    ("analysis type: last of the first run", "GetAnalysisType", ("multi",), 1, ""),
    ("analysis type, no task", "GetAnalysisType", ("x",), -1, NO_TASK),
    ("analyses of the first run", "GetAvailableAnalysis", ("multi",), (0, 1), ""),
    ("analyses, no task", "GetAvailableAnalysis", ("x",), (), NO_TASK),
    ("channels, selector omitted: last analysis", "GetAvailableChannels", ("multi",),
     ("x", "y"), ""),
    ("channels, analysis 0", "GetAvailableChannels", ("multi", 0), ("a0",), ""),
    ("channels, analysis 5", "GetAvailableChannels", ("multi", 5), (), NO_ANALYSIS),
    ("channels, no task", "GetAvailableChannels", ("Single",), (), NO_TASK),
    ("channels, none recorded", "GetAvailableChannels", ("nochan",), (), ""),
    ("channels, first of equal names", "GetAvailableChannels", ("dup",), ("x",), ""),
    ("parameters of run 1", "GetAvailableExpChannels", ("multi",), ("R1", "C1"), ""),
    ("parameters, task without them", "GetAvailableExpChannels", ("single",), None, READ_ERROR),
    ("parameters, no task", "GetAvailableExpChannels", ("x",), (), NO_TASK),
    ("base channel, selector omitted", "GetBaseChannelName", ("multi",), "t", ""),
    ("base channel, analysis 0", "GetBaseChannelName", ("multi", 0), "b0", ""),
    ("base channel, analysis 3", "GetBaseChannelName", ("multi", 3), "", NO_ANALYSIS),
    ("base channel, no task", "GetBaseChannelName", ("x",), "", NO_TASK),
)
def test_browsing(opened, method, args, result, error):
    assert call(opened, method, args) == (result, error)


@pytest.mark.parametrize("selector,channels", [
    (-1, ("x", "y")), (None, ("x", "y")), ("0", ("x", "y")), (0.0, ("x", "y")),
    ([0], ("x", "y")), (0, ("a0",)), (True, ("x", "y")),
], ids=repr)
def test_analysis_selector_forms(opened, selector, channels):
    assert call(opened, "GetAvailableChannels", ("multi", selector)) == (channels, "")


@table(
    ("real, whatever the index", "GetDataType", ("single", "r", None, [3]), REAL, ""),
    ("complex", "GetDataType", ("single", "c"), CPLX, ""),
    ("integer", "GetDataType", ("single", "i"), INTEG, ""),
    ("character", "GetDataType", ("single", "ch"), CHAR, ""),
    ("enumeration", "GetDataType", ("single", "e"), ENUM, ""),
    ("free", "GetDataType", ("single", "free"), FREE, ""),
    ("record, no index: the record", "GetDataType", ("single", "rec"), RECORD, ""),
    ("record field 0", "GetDataType", ("single", "rec", None, [0]), REAL, ""),
    ("record field 1", "GetDataType", ("single", "rec", None, [1]), CPLX, ""),
    ("record field 2", "GetDataType", ("single", "rec", None, [2]), INTEG, ""),
    ("index of strings: the channel's type", "GetDataType", ("single", "rec", None, ["1"]),
     RECORD, ""),
    ("index scalar: empty path", "GetDataType", ("single", "rec", None, 2), RECORD, ""),
    ("field out of range", "GetDataType", ("single", "rec", None, [3]), -1, READ_ERROR),
    ("negative index", "GetDataType", ("single", "rec", None, [-1]), -1, READ_ERROR),
    ("array row", "GetDataType", ("single", "mat", None, [1]), ARRAY, ""),
    ("array cell", "GetDataType", ("single", "mat", None, [1, 0]), REAL, ""),
    ("path deeper than the channel", "GetDataType", ("single", "mat", None, [1, 0, 0]), -1,
     READ_ERROR),
    ("channel missing", "GetDataType", ("single", "R"), -1, NO_CHANNEL),
    ("analysis missing", "GetDataType", ("single", "r", 2), -1, NO_ANALYSIS),
    ("task missing", "GetDataType", ("none", "r"), -1, NO_TASK),
    ("parameter: always real", "GetDataTypeExp", ("multi", "anything"), REAL, ""),
    ("parameter, no table", "GetDataTypeExp", ("single", "R1"), -1, READ_ERROR),
    ("parameter, no task", "GetDataTypeExp", ("x", "R1"), -1, NO_TASK),
    ("parameter type as stored", "GetChannelTypeExp", ("multi", "C1"), 0, ""),
    ("parameter type, missing name", "GetChannelTypeExp", ("multi", "c1"), -1, ""),
    ("parameter type, no table", "GetChannelTypeExp", ("single", "R1"), -1, READ_ERROR),
    ("fields of a record", "GetChannelDim", ("single", "rec"), 3, ""),
    ("rows of an array", "GetChannelDim", ("single", "mat"), 2, ""),
    ("cells of a row", "GetChannelDim", ("single", "mat", None, [0]), 2, ""),
    ("children of a cell", "GetChannelDim", ("single", "mat", None, [0, 1]), 0, ""),
    ("dim of a plain channel", "GetChannelDim", ("single", "r"), -1, UNSUPPORTED),
    ("dim, index of strings", "GetChannelDim", ("single", "rec", None, ["a"]), -1, UNSUPPORTED),
    ("dim, index out of range", "GetChannelDim", ("single", "rec", None, [9]), -1, READ_ERROR),
    ("array dimensions", "GetArrayDim", ("single", "mat"), (2, 2), ""),
    ("record: no dimensions", "GetArrayDim", ("single", "rec"), (), ""),
    ("enumeration: no dimensions", "GetArrayDim", ("single", "e"), (), ""),
    ("real: no dimensions", "GetArrayDim", ("single", "r"), (), ""),
    ("dimensions, channel missing", "GetArrayDim", ("single", "x"), None, NO_CHANNEL),
    ("field name", "GetChannelName", ("single", "rec", [1]), "b", ""),
    ("row name", "GetChannelName", ("single", "mat", [1]), "row", ""),
    ("cell name", "GetChannelName", ("single", "mat", [1, 0]), "e", ""),
    ("arguments swapped: empty path, the record's name", "GetChannelName",
     ("single", "rec", 1, [1]), "", ""),
    ("name of a plain channel", "GetChannelName", ("single", "r"), "", UNSUPPORTED),
    ("name, index of strings", "GetChannelName", ("single", "rec", ["a"]), "", UNSUPPORTED),
    ("name, no task", "GetChannelName", ("Single", "rec"), "", NO_TASK),
    ("enum value 1", "GetEnumString", ("single", "e", 1), "on", ""),
    ("enum, repeated value: the later meaning", "GetEnumString", ("single", "e", 2), "high", ""),
    ("enum, unknown value", "GetEnumString", ("single", "e", 7), "", NO_ENUM),
    ("enum, plain channel", "GetEnumString", ("single", "r", 1), "", UNSUPPORTED),
    ("enum, channel missing", "GetEnumString", ("single", "ee", 1), "", NO_CHANNEL),
    ("enum, analysis missing", "GetEnumString", ("single", "e", 1, 3), "", NO_ANALYSIS),
)
def test_channel_descriptions(opened, method, args, result, error):
    assert call(opened, method, args) == (result, error)


@table(
    ("single run: entries of the first channel", "GetNumberOfSamples", ("single",), 4, ""),
    ("single run: run selector ignored", "GetNumberOfSamples", ("single", 99), 4, ""),
    ("runs with parameter tables", "GetNumberOfSamples", ("multi",), 3, ""),
    ("run 2", "GetNumberOfSamples", ("multi", 2), 3, ""),
    ("run 1, analysis 0", "GetNumberOfSamples", ("multi", 1, 0), 2, ""),
    ("run 7", "GetNumberOfSamples", ("multi", 7), -1, NO_RUN),
    ("analysis 5", "GetNumberOfSamples", ("multi", 1, 5), -1, NO_ANALYSIS),
    ("run without channels", "GetNumberOfSamples", ("nochan", 1), -1, ""),
    ("samples, no task", "GetNumberOfSamples", ("Multi",), -1, NO_TASK),
    ("real", "ReadData", ("single", "r"), (1.5, -2.0, 3.0, 4.0), ""),
    ("real, any run", "ReadData", ("single", "r", 42), (1.5, -2.0, 3.0, 4.0), ""),
    ("stored reduced", "ReadData", ("single", "rr"), (5.0, 5.0, 5.0, 6.0), ""),
    ("complex, real parts", "ReadData", ("single", "c"), (1.0, 3.0, 5.0, 7.0), ""),
    ("complex, imaginary parts", "ReadImagData", ("single", "c"), (2.0, 4.0, 6.0, 8.0), ""),
    ("integers, all 32 bits", "ReadData", ("single", "i"), (-5, 70000, 0, 2**31 - 1), ""),
    ("characters", "ReadData", ("single", "ch"), (65, 66, 67, 68), ""),
    ("enumeration", "ReadData", ("single", "e"), (0, 1, 2, 0), ""),
    ("free channel", "ReadData", ("single", "free"), None, UNSUPPORTED),
    ("imaginary parts of a real", "ReadImagData", ("single", "r"), None, UNSUPPORTED),
    ("channel missing", "ReadData", ("single", "R"), None, NO_CHANNEL),
    ("run 2", "ReadData", ("multi", "x", 2), (20.0,) * 3, ""),
    ("run 1, analysis 0", "ReadData", ("multi", "a0", 1, 0), (7.0, 8.0), ""),
    ("channel not in that analysis", "ReadData", ("multi", "x", 1, 0), None, NO_CHANNEL),
    ("run 7", "ReadData", ("multi", "x", 7), None, NO_RUN),
    ("no task", "ReadData", ("multi ", "x", 1), None, NO_TASK),
    ("parameter in every run", "ReadData", ("multi", "C1"), (0.5, 0.25, 0.125), ""),
    ("parameter missing from run 2", "ReadData", ("multi", "R1"), (1.0, None, 3.0), ""),
    ("parameter, imaginary reader", "ReadImagData", ("multi", "R1"), (1.0, None, 3.0), ""),
    ("parameter nowhere", "ReadData", ("multi", "R2"), None, NO_CHANNEL),
    ("record real field", "ReadData", ("single", "rec", None, None, [0]),
     (0.5, 1.5, 2.5, 3.5), ""),
    ("record complex field, real parts", "ReadData", ("single", "rec", None, None, [1]),
     (0.0, 10.0, 20.0, 30.0), ""),
    ("record complex field, imaginary parts", "ReadImagData",
     ("single", "rec", None, None, [1]), (0.0, -10.0, -20.0, -30.0), ""),
    ("record integer field", "ReadData", ("single", "rec", None, None, [2]),
     (-5, 69995, 139995, 209995), ""),
    ("imaginary parts of a real field", "ReadImagData", ("single", "rec", None, None, [0]),
     None, UNSUPPORTED),
    ("record without index", "ReadData", ("single", "rec"), None, FATAL),
    ("array row without cell index", "ReadData", ("single", "mat", None, None, [1]), None,
     FATAL),
    ("array cell", "ReadData", ("single", "mat", None, None, [1, 1]),
     (11.0, 111.0, 211.0, 311.0), ""),
    ("field out of range", "ReadData", ("single", "rec", None, None, [3]), None, UNSUPPORTED),
    ("path past a field", "ReadData", ("single", "rec", None, None, [0, 0]), None, UNSUPPORTED),
    ("index of strings", "ReadData", ("single", "rec", None, None, ["0"]), None, UNSUPPORTED),
)
def test_samples(opened, method, args, result, error):
    assert call(opened, method, args) == (result, error)


def test_reads_of_composite_elements_in_turn(opened, db_path):
    # Elements of one channel, then the same channel name in other tasks, runs and
    # files; each read returns its own samples whatever was read before it.
    assert opened.OpenKVBFile(db_path) == 2
    reads = [
        ((1, "single", "rec", 0, 1, [0]), (0.5, 1.5, 2.5, 3.5)),
        ((1, "single", "rec", 0, 1, [2]), (-5, 69995, 139995, 209995)),
        ((1, "multi", "rec", 2, 1, [0]), (200.5, 201.5, 202.5)),
        ((1, "multi", "rec", 3, 1, [0]), (300.5, 301.5, 302.5, 303.5)),
        ((1, "multi", "rec", 3, 1, [1]), (0.0, 10.0, 20.0, 30.0)),
        ((1, "single", "mat", 0, 1, [0, 1]), (1.0, 101.0, 201.0, 301.0)),
        ((1, "single", "rec", 0, 1, [0]), (0.5, 1.5, 2.5, 3.5)),
        ((2, "multi", "rec", 2, 1, [0]), (200.5, 201.5, 202.5)),
    ]
    for args, values in reads:
        assert opened.ReadData(*args) == values, args
    assert opened.ReadImagData(1, "multi", "rec", 3, 1, [1]) == (0.0, -10.0, -20.0, -30.0)
    assert opened.CloseKVBFile(2) is True


# Each method that takes a handle, called with a handle that is not open.
@pytest.mark.parametrize("method,args,failure", [
    ("CloseKVBFile", (), False),
    ("ReadData", ("single", "r"), None),
    ("ReadImagData", ("single", "c"), None),
    ("GetAvailableTasks", (), None),
    ("GetNumberOfRuns", ("single",), -1),
    ("GetNumberOfSamples", ("single",), -1),
    ("GetDataType", ("single", "r"), -1),
    ("GetDataTypeExp", ("multi", "R1"), -1),
    ("GetAvailableChannels", ("single",), None),
    ("GetAvailableExpChannels", ("multi",), None),
    ("GetBaseChannelName", ("single",), ""),
    ("GetTaskType", ("single",), -1),
    ("GetAnalysisType", ("single",), -1),
    ("GetAvailableAnalysis", ("single",), None),
    ("GetEnumString", ("single", "e", 1), ""),
    ("GetChannelDim", ("single", "rec"), -1),
    ("GetArrayDim", ("single", "mat"), None),
    ("GetChannelName", ("single", "rec", [0]), ""),
    ("GetChannelTypeExp", ("multi", "C1"), -1),
])
@pytest.mark.parametrize("handle", [7, 0, -1])
def test_unknown_handle_gives_the_failure_value(opened, method, args, failure, handle):
    got = getattr(opened, method)(handle, *args)
    assert (got, type(got)) == (failure, type(failure))
    assert opened.GetLastError() == NO_HANDLE


def test_handles_and_the_error_text(k, db_path, scratch):
    assert k.GetLastError() == ""
    assert k.OpenKVBFile(os.path.join(scratch, "nothing-here.kvb")) == 0
    assert k.GetLastError() == k.GetLastError() == "No access to KVB!"  # reading keeps it
    assert k.OpenKVBFile(scratch) == 0
    assert k.GetLastError() == "Could not open KVB!"
    assert [k.OpenKVBFile(db_path) for _ in range(3)] == [1, 2, 3]  # failures used no number
    assert k.GetLastError() == ""
    assert k.CloseKVBFile(2) is True and k.CloseKVBFile(2) is False
    assert k.GetLastError() == NO_HANDLE
    assert k.GetTaskType(3, "single") == 1 and k.GetLastError() == ""  # success empties it
    assert k.openkvbfile(db_path) == 4
    other = kovard.Dispatch("VorandelTrans.Kovard")
    assert other.OpenKVBFile(db_path) == 1 and other.CloseKVBFile(1) is True
    assert all(k.CloseKVBFile(h) is True for h in (1, 3, 4))


def test_methods_in_dispatch_order_found_in_any_case():
    obj = _kovard.DispatchObject("VorandelTrans.Kovard")
    for spelling in (str, str.lower, str.upper):
        assert [obj.lookup(spelling(m)) for m in METHODS] == list(range(1, 22))
    assert obj.lookup("Nothing") is None


TYPE_MISMATCH, PARAM_NOT_FOUND, BAD_COUNT = 0x80020005, 0x80020004, 0x8002000E
OVERFLOW = 0x8002000A


# Arguments of another type are converted to the declared one; what cannot be
# converted is refused by the dispatch layer, never by an exception of the method.
@pytest.mark.parametrize("method,args,outcome", [
    ("GetTaskType", ("1", "single"), (1, "")),
    ("GetTaskType", (1.0, "single"), (1, "")),
    ("GetTaskType", (1, 5), (-1, NO_TASK)),  # the task "5"
    ("GetTaskType", (True, "single"), (-1, NO_HANDLE)),
    ("GetTaskType", (None, "single"), (-1, NO_HANDLE)),
    ("GetEnumString", (1, "single", "e", "2"), ("high", "")),
    ("OpenKVBFile", (5,), (0, "No access to KVB!")),
    ("OpenKVBFile", ("",), (0, "No access to KVB!")),
    ("GetTaskType", ("one", "single"), (TYPE_MISMATCH, 0)),
    ("GetTaskType", ([1], "single"), (TYPE_MISMATCH, 0)),
    ("GetTaskType", (1, ["single"]), (TYPE_MISMATCH, 1)),
    ("GetEnumString", (1, "single", "e", "two"), (TYPE_MISMATCH, 3)),
    ("GetTaskType", (1,), (PARAM_NOT_FOUND, 1)),
    ("GetLastError", (1,), (BAD_COUNT, None)),
    ("ReadData", (1, "single", "r", None, None, None, None), (BAD_COUNT, None)),
], ids=repr)
def test_arguments_are_converted_or_refused(opened, method, args, outcome):
    try:
        got = getattr(opened, method)(*args), opened.GetLastError()
    except kovard.DispatchError as e:
        got = e.hresult, e.argument
    assert got == outcome


# Sensible arguments of every method but the two that open and close.
SENSIBLE = {
    "ReadData": (1, "single", "rec", 0, 1, [0]),
    "ReadImagData": (1, "single", "rec", 0, 1, [1]),
    "GetAvailableTasks": (1,),
    "GetNumberOfRuns": (1, "multi"),
    "GetNumberOfSamples": (1, "multi", 1, 1),
    "GetDataType": (1, "single", "rec", 1, [0]),
    "GetDataTypeExp": (1, "multi", "R1"),
    "GetAvailableChannels": (1, "multi", 1),
    "GetAvailableExpChannels": (1, "multi"),
    "GetBaseChannelName": (1, "multi", 1),
    "GetTaskType": (1, "single"),
    "GetAnalysisType": (1, "single"),
    "GetAvailableAnalysis": (1, "multi"),
    "GetEnumString": (1, "single", "e", 1, 1, []),
    "GetChannelDim": (1, "single", "mat", 1, [0]),
    "GetArrayDim": (1, "single", "mat", 1),
    "GetChannelName": (1, "single", "rec", [1], 1),
    "GetChannelTypeExp": (1, "multi", "C1"),
}
ODD = [None, -2**31, 2**31 - 1, 1e300, float("nan"), "", "rec", "-1", True, [], [[1]],
       [-1, -1, -1], [None, "x"], list(range(-1, -10001, -1))]


@pytest.mark.parametrize("method", sorted(SENSIBLE))
def test_odd_arguments_end_in_a_result_or_a_refusal(opened, method):
    base = SENSIBLE[method]
    for position in range(len(base)):
        for value in ODD:
            args = base[:position] + (value,) + base[position + 1:]
            try:
                getattr(opened, method)(*args)
            except kovard.DispatchError as e:
                assert (e.hresult, e.argument) in {(TYPE_MISMATCH, position),
                                                   (OVERFLOW, position)}, (args, str(e))
    assert opened.GetTaskType(1, "single") == 1  # the handle still serves


# A database whose task table was never written: each method's failure value for a
# table that cannot be opened (-1 also where a missing task gives 0 or an empty list).
@pytest.mark.parametrize("method,args,failure", [
    ("GetAvailableTasks", (), None),
    ("GetNumberOfRuns", ("single",), -1),
    ("GetTaskType", ("single",), -1),
    ("GetAvailableAnalysis", ("single",), None),
    ("GetAvailableChannels", ("single",), None),
    ("GetAvailableExpChannels", ("single",), None),
    ("GetNumberOfSamples", ("single",), -1),
    ("ReadData", ("single", "r"), None),
    ("GetEnumString", ("single", "e", 1), ""),
])
def test_database_without_tasks(k, scratch, method, args, failure):
    path = os.path.join(scratch, "fresh.kvb")
    if not os.path.exists(path):
        _kovard_testing.write(path, [])
    h = k.OpenKVBFile(path)
    assert h == 1
    assert (getattr(k, method)(h, *args), k.GetLastError()) == (failure, READ_ERROR)
    assert k.CloseKVBFile(h) is True
