"""The tree as mappings (as h5py users expect), channels indexed by step through the
windowed read, and analyses and tasks as pandas DataFrames."""

import numpy as np
import pytest

import kovard
from conftest import FREE, SIMULATIONS
from test_recorded import simulate


@pytest.fixture
def db(kvb):
    with kovard.open(kvb) as opened:
        yield opened


def test_every_level_is_a_mapping(db):
    run2 = db.task("filt").run(2)
    h = run2.analysis("AC").channel("H")
    cases = [
        (db["filt"], db.task("filt")),
        (db["filt"][2], run2),
        (db["filt"]["2"], run2),
        (db["filt"][2]["AC"], run2.analysis("AC")),
        (db["filt"][2]["AC"]["H"], h),
        (db["filt/2/AC/H"], h),
        (db["/filt/2/AC/"]["H"], h),
        (db["filt/2"]["AC/H"], h),
    ]
    for got, expected in cases:
        assert type(got) is type(expected) and repr(got) == repr(expected)
    assert db.keys() == ["amp", "filt"] and list(db) == db.keys() and len(db) == 2
    assert db["filt"].keys() == [1, 2] and len(db["filt"]) == 2
    assert run2.keys() == ["TR", "AC"] and list(run2["AC"]) == ["f", "H"]
    assert [c.name for c in run2["TR"].values()] == ["t", "v"]
    for present in ("amp", "filt/1", "filt/2/AC", "filt/2/AC/H"):
        assert present in db
    for absent in ("Amp", "filt/3", "filt/2/DC", "filt/2/AC/h", "filt/x", ""):
        assert absent not in db
    assert 1 in db["filt"] and 3 not in db["filt"] and "one" not in db["filt"]


@pytest.mark.parametrize("lookup,message", [
    (lambda db: db["fitl"], "has no task 'fitl'; close: 'filt'"),
    (lambda db: db["filt"][3], "task 'filt' has no run 3; it has 1, 2"),
    (lambda db: db["filt"]["x"], "task 'filt' has no run 'x'"),
    (lambda db: db["filt/2/ACC/H"], "run 2 of task 'filt' has no analysis 'ACC'; close: 'AC'"),
    (lambda db: db["amp/0/TR/outt"], "has no channel 'outt'; close: 'out'"),
    (lambda db: db["amp/0/TR/out/x"], "has no members"),
])
def test_missing_names_raise_key_errors_with_close_names(db, lookup, message):
    with pytest.raises(KeyError) as caught:
        lookup(db)
    assert isinstance(caught.value, kovard.NotFoundError)
    assert message in str(caught.value)


# Keys of the steps, each compared with the same key on the whole array.
STEP_KEYS = [0, -1, 3, np.int64(2), slice(1, 3), slice(None, None, 2), slice(None, None, -1),
             slice(-2, None), slice(4, 1, -2), slice(3, 3), [0, 4, 2], np.array([True, False] * 2 + [True])]


@pytest.mark.parametrize("sim,channel", [
    (s, c) for s in SIMULATIONS for c in s["channels"] if c[3] != FREE])
def test_channels_read_steps_by_index(db, sim, channel, monkeypatch):
    run = None if sim["task_type"] == 1 else sim["run"]
    c = db.task(sim["task"]).run(run).analysis(sim["analysis_type"]).channel(channel[0])
    whole = c.values()
    # Known before any samples are read.
    assert (c.shape, c.dtype, c.ndim, c.size, len(c)) == (
        whole.shape, whole.dtype if not whole.dtype.names else c.sample_dtype,
        whole.ndim, whole.size, len(whole))
    assert repr(c).startswith(f"<kovard.Channel {c.name!r}") and str(c.shape) in repr(c)
    np.testing.assert_array_equal(np.asarray(c), whole)
    # Indexing reads windows only.
    monkeypatch.setattr(kovard.Channel, "values", lambda self: pytest.fail("read whole"))
    for key in STEP_KEYS:
        try:
            expected = whole[key]
        except IndexError:  # as numpy refuses it
            with pytest.raises(IndexError):
                c[key]
            continue
        np.testing.assert_array_equal(c[key], expected, err_msg=f"{key!r}")
    if whole.ndim > 1:
        np.testing.assert_array_equal(c[1:4, 1], whole[1:4, 1])
    with pytest.raises(IndexError):
        c[len(whole)]
    with pytest.raises(IndexError):
        c.read(2, len(whole) + 1)


def test_windows_of_a_recorded_change_only_table(scratch):
    """Every kind of quantity recorded on change: windows anywhere equal the whole."""
    rng = np.random.default_rng(7)
    with kovard.open(simulate(scratch, "logic_kinds.kvm")) as db:
        tr = db["Quantity kinds"][0]["TR"]
        for c in tr.values():
            whole = c.values()
            n = len(whole)
            for first in [0, n - 1, *rng.integers(0, n, 6)]:
                last = int(rng.integers(first, n + 1))
                got = c.read(int(first), last)
                if whole.dtype.names:
                    assert got.tolist() == whole[first:last].tolist()
                else:
                    np.testing.assert_array_equal(got, whole[first:last])
            np.testing.assert_array_equal(c[::7], whole[::7])


@pytest.mark.parametrize("model,task,low,high", [
    ("rc_step.kvm", "RC step response", 1e-3, 2e-3),
    ("rc_step.kvm", "RC step response", 2e-3, 1e-3),
    ("rc_step.kvm", "RC step response", -1.0, 0.0),
    ("rc_step.kvm", "RC step response", 9.0, 10.0),
    ("rc_lowpass_ac.kvm", "RC low-pass AC", 100.0, 1000.0),
])
def test_steps_between_two_base_values(scratch, model, task, low, high, monkeypatch):
    with kovard.open(simulate(scratch, model)) as db:
        analysis = db[task][0].values()[0]
        base = analysis.base().values()
        window = analysis.steps_between(low, high)
        inside = np.flatnonzero((base >= min(low, high)) & (base <= max(low, high)))
        if inside.size:
            assert window == slice(inside[0], inside[-1] + 1)
        else:
            assert window.start == window.stop
        monkeypatch.setattr(kovard.Channel, "values", lambda self: pytest.fail("read whole"))
        np.testing.assert_array_equal(analysis.base()[window], base[window])


def test_an_analysis_as_a_data_frame(scratch):
    pd = pytest.importorskip("pandas")
    with kovard.open(simulate(scratch, "logic_kinds.kvm")) as db:
        tr = db["Quantity kinds"][0]["TR"]
        frame = tr.to_pandas()
        zone = tr["zone"]
        level = tr["level"].values()
        nodes = tr["nodes"].values()
    assert frame.index.name == "t" and len(frame) == len(level)
    assert list(frame.columns) == ["v(out)", "crossings", "level", "zone", "nodes[0]",
                                   "nodes[1]", "out_vi"]
    # Enumerations are categoricals of their meanings, characters are text.
    assert isinstance(frame["zone"].dtype, pd.CategoricalDtype)
    assert list(frame["zone"].cat.categories)[:3] == [t for _, t in zone.meanings]
    assert set(frame["zone"].astype(str)) <= {t for _, t in zone.meanings}
    assert frame["level"].tolist() == [chr(b) for b in level]
    np.testing.assert_array_equal(frame["nodes[1]"].to_numpy(), nodes[:, 1])
    assert frame.attrs["units"]["t"] == "s" and frame.attrs["units"]["v(out)"] == "V"


def test_every_data_type_in_a_data_frame(db):
    with pytest.warns(UserWarning, match="'blob' is left out"):
        frame = db["amp"][0]["TR"].to_pandas()
    assert list(frame.columns) == ["out", "z", "n", "mode", "c", "rec.a", "rec.b", "rec.k",
                                   "mat[0][0]", "mat[0][1]", "mat[1][0]", "mat[1][1]"]
    assert frame["z"].dtype == np.complex128 and frame["rec.b"].dtype == np.complex128
    # Values without meanings stay, as their numbers.
    assert list(frame["mode"].cat.categories) == ["1", "2", "3"]
    assert frame["mode"].astype(str).tolist() == ["3", "3", "1", "1", "2"]
    assert frame["c"].tolist() == ["a", "a", "b", "\xff", "\x00"]
    assert frame["mat[1][1]"].tolist() == [i + 3.5 for i in range(5)]


@pytest.mark.parametrize("codes,meanings,expected", [
    ([2, 0, 2], [(0, "off"), (2, "on")], ([1, 0, 1], ["off", "on"])),
    ([5, 1], [(1, "a")], ([1, 0], ["a", "5"])),
    ([1, 2], [(1, "x"), (2, "x"), (1, "y")], ([0, 1], ["x", "x (2)"])),
    ([], [(1, "a")], ([], ["a"])),
])
def test_enumerations_become_categorical_codes(codes, meanings, expected):
    from kovard._tables import categorical_codes
    got, texts = categorical_codes(np.array(codes, dtype=np.int32), meanings)
    assert (got.tolist(), texts) == expected


def test_a_task_as_a_long_data_frame(db):
    pytest.importorskip("pandas")
    frame = db["filt"].to_pandas()
    assert list(frame.columns) == ["run", "R", "C", "L", "t", "v"]
    assert frame["run"].tolist() == [1] * 3 + [2] * 4
    assert frame["R"].tolist() == [1000.0] * 3 + [2000.0] * 4
    assert np.isnan(frame["L"][:3]).all() and (frame["L"][3:] == 0.5).all()
    assert frame["v"].tolist() == [0.0, 0.25, 0.5, 0.0, 0.4, 0.6, 0.6]
    ac = db["filt"].to_pandas("AC")
    assert ac["run"].tolist() == [2, 2] and ac["H"].tolist() == [1 + 0j, 0.5 - 0.5j]
    with pytest.raises(KeyError, match="analysis 'DC'"):
        db["filt"].to_pandas("DC")
