import gc
import os

import numpy as np
import pytest

import _kovard_testing
import kovard


@pytest.fixture
def echo():
    return kovard.Dispatch("Kovard.TestEcho")


@pytest.mark.parametrize("value,arrives", [
    (7, "I4:7"),
    (-2**31, "I4:-2147483648"),
    (np.int64(5), "I4:5"),  # integers of other kinds by their index value
    (2.5, "R8:2.500000"),
    ("text ä", "BSTR:text \xe4"),
    (True, "BOOL:true"),
    (False, "BOOL:false"),
    (None, "EMPTY"),
    ([1, "a", [2.0]], "ARRAY(I4:1,BSTR:a,ARRAY(R8:2.000000))"),
    ((), "ARRAY()"),
])
def test_arguments_arrive_as_automation_values(echo, value, arrives):
    assert echo.Describe(value) == arrives


@pytest.mark.parametrize("value,back", [
    (7, 7), (2.5, 2.5), ("x", "x"), (True, True), (None, None),
    ([1, [2, "y"]], (1, (2, "y"))),
])
def test_results_come_back_as_python_values(echo, value, back):
    got = echo.Echo(value)
    assert got == back and type(got) is type(back)


def test_results_of_types_a_script_cannot_pass(echo):
    assert echo.Sample() == (-3, 200, 1.5, None, None, False, ("in", 7))


def test_names_resolve_in_any_case_and_conversions_follow_declared_types(echo):
    assert echo.describe(1) == echo.DESCRIBE(1) == "I4:1"
    assert echo.twice(3) == 6.0  # an int converted to the declared VT_R8
    with pytest.raises(AttributeError, match="no method 'Nothing'"):
        echo.Nothing


@pytest.mark.parametrize("args,result", [
    ((1,), "I4:1|OMITTED|OMITTED"),
    ((1, "a"), "I4:1|BSTR:a|OMITTED"),
    ((1, None, 2), "I4:1|EMPTY|I4:2"),
])
def test_trailing_optional_arguments_may_be_omitted(echo, args, result):
    assert echo.Optional(*args) == result


@pytest.mark.parametrize("call,hresult,argument,text", [
    (lambda e: e.Optional(), 0x80020004, 0, "parameter not found"),
    (lambda e: e.Optional(1, 2, 3, 4), 0x8002000E, None, "wrong number"),
    (lambda e: e.Twice("abc"), 0x80020005, 0, "type mismatch"),
    (lambda e: e.Fail(), 0x80020009, None, "it failed here"),
])
def test_refused_and_failed_calls(echo, call, hresult, argument, text):
    with pytest.raises(kovard.DispatchError, match=text) as e:
        call(echo)
    assert (e.value.hresult, e.value.argument) == (hresult, argument)


def test_python_values_without_an_automation_form(echo):
    looped = []
    looped.append(looped)
    for value, error in [(2**31, ValueError), (object(), TypeError), (looped, ValueError),
                         ({1: 2}, TypeError)]:
        with pytest.raises(error):
            echo.Describe(value)
    with pytest.raises(ValueError, match="not registered"):
        kovard.Dispatch("Kovard.NoSuchClass")


def test_objects_are_released(echo):
    gc.collect()
    before = _kovard_testing.live_objects()
    made = [kovard.Dispatch("kovard.testecho") for _ in range(3)]
    assert _kovard_testing.live_objects() == before + 3
    del made
    gc.collect()
    assert _kovard_testing.live_objects() == before


def test_the_database_reader_object_agrees_with_the_reader(kvb):
    k = kovard.Dispatch("VorandelTrans.Kovard")
    h = k.OpenKVBFile(kvb)
    assert h > 0 and k.GetLastError() == ""
    with kovard.open(kvb) as db:
        amp = db.task("amp").run().analysis()
        for name in ("out", "n", "c"):
            assert k.ReadData(h, "amp", name) == tuple(amp.channel(name).values().tolist())
        # Elements of composite channels, addressed by index paths.
        rec, mat = amp.channel("rec").values(), amp.channel("mat").values()
        assert k.ReadData(h, "amp", "rec", 0, 1, [1]) == tuple(rec["b"].real.tolist())
        assert k.ReadImagData(h, "amp", "rec", 0, 1, [1]) == tuple(rec["b"].imag.tolist())
        assert k.ReadData(h, "amp", "rec", 0, 1, [2]) == tuple(rec["k"].tolist())
        assert k.ReadData(h, "amp", "mat", 0, 1, [1, 0]) == tuple(mat[:, 1, 0].tolist())
        z = amp.channel("z").values()
        assert k.readimagdata(h, "AMP".lower(), "z") == tuple(z.imag.tolist())
        assert k.READDATA(h, "filt", "v", 2, 1) == tuple(db.read("filt", "v", run=2, analysis=1))
    assert k.ReadData(h, "filt", "R") == (1000.0, 2000.0)  # one value per run
    assert k.ReadData(h, "Amp", "out") is None
    assert k.GetLastError() == "Could not find Task Name!"
    assert k.CloseKVBFile(h) is True


# ReadData and ReadImagData take samples as one typed column: each call must give what
# the method gives through its VARIANTs (invoke), as a tuple and as an array.
@pytest.mark.parametrize("method,args,dtype", [
    ("ReadData", ("amp", "out"), np.float64),
    ("ReadData", ("amp", "n"), np.int32),
    ("ReadData", ("amp", "c"), np.uint8),
    ("ReadImagData", ("amp", "z"), np.float64),
    ("ReadData", ("amp", "rec", 0, 1, [2]), np.int32),
    ("ReadImagData", ("amp", "rec", 0, 1, [1]), np.float64),
    ("ReadData", ("amp", "mat", 0, 1, [1, 0]), np.float64),
    ("ReadData", ("filt", "v", 2, 1), np.float64),
    ("ReadData", ("filt", "R"), np.float64),   # one value per run
    ("ReadData", ("Amp", "out"), None),        # no such task
    ("ReadImagData", ("amp", "out"), None),    # no imaginary part
    ("ReadData", ("amp", "nothing"), None),    # no such channel
])
def test_column_reads_agree_with_the_variant_path(kvb, method, args, dtype):
    k = kovard.Dispatch("VorandelTrans.Kovard")
    h = k.OpenKVBFile(kvb)
    through_variants = k._obj.invoke(k._obj.lookup(method), (h,) + args)
    variant_error = k.GetLastError()
    assert through_variants[0] == 0
    as_tuple = getattr(k, method)(h, *args)
    assert as_tuple == through_variants[1]
    assert k.GetLastError() == variant_error
    as_array = getattr(k, method)(h, *args, array=True)
    if dtype is None:
        assert as_array is None and variant_error != ""
    else:
        assert as_array.dtype == dtype
        assert tuple(as_array.tolist()) == as_tuple
    # Arguments a script would have converted first take the common path.
    assert getattr(k, method)(float(h), *args) == as_tuple
    k.CloseKVBFile(h)


def _plain_run(run, count, channels=("t", "v")):
    """A run of the type-2 task "grow": channel k holds 100 * k + run + step."""
    return dict(task_type=2, task="grow", analysis_type=1, run=run, base="t", channels=[
        (name, "", "", 1, [100.0 * k + run + s for s in range(count)], False)
        for k, name in enumerate(channels)])


# A writer adds runs and channels while both readers have the file open: the database
# object stays the view it read, the automation reader follows the file.
def test_the_view_stays_and_the_automation_reader_follows(scratch):
    path = os.path.join(scratch, "growing.kvb")
    _kovard_testing.write(path, [_plain_run(1, 3)])
    k = kovard.Dispatch("VorandelTrans.Kovard")
    h = k.OpenKVBFile(path)
    with kovard.open(path) as db:
        task = db.task("grow")
        assert [r.number for r in task.runs] == [1]
        assert k.ReadData(h, "grow", "v", 1, array=True).tolist() == [101.0, 102.0, 103.0]
        _kovard_testing.write(path, [_plain_run(2, 5, ("t", "v", "w"))])
        # The view: the runs it read, the samples of its run as they were.
        assert [r.number for r in task.runs] == [1]
        assert db.task("grow").run(1).analysis().channel("v").values().tolist() == \
            [101.0, 102.0, 103.0]
        # The automation reader: the new run and its new channel at the next call.
        assert k.ReadData(h, "grow", "v", 2, array=True).tolist() == [102.0 + s for s in range(5)]
        assert k.ReadData(h, "grow", "w", 2) == tuple(202.0 + s for s in range(5))
        assert k.GetLastError() == ""
        assert k.ReadData(h, "grow", "v", 1) == (101.0, 102.0, 103.0)
    # Opened again, the database object reads the file as it is now.
    with kovard.open(path) as db:
        assert [r.number for r in db.task("grow").runs] == [1, 2]
    k.CloseKVBFile(h)
