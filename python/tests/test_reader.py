import datetime
import os

import numpy as np
import pytest

import kovard
from conftest import FREE, SIMULATIONS

RECORD = np.dtype([("a", "<f8"), ("b", "<c16"), ("k", "<i4")])
# Arrays: float64 with the array's dimensions after the sample dimension.
DTYPES = {1: np.float64, 2: np.complex128, 4: np.float64, 5: np.int32, 6: np.int32,
          7: np.uint8, 8: RECORD}


def expected_tree():
    """{task: (type, {run: (parameters, [(analysis type, base, [channel fields])])})}"""
    tree = {}
    for s in SIMULATIONS:
        _, runs = tree.setdefault(s["task"], (s["task_type"], {}))
        params, analyses = runs.setdefault(s["run"], (s.get("parameters", {}), []))
        analyses.append((s["analysis_type"], s["base"],
                         [(c[0], c[1], c[2], c[3]) for c in s["channels"]]))
    return tree


def test_the_tree_is_what_was_recorded(kvb):
    with kovard.open(kvb) as db:
        assert db.version == 4
        seen = {}
        for task in db.tasks:
            runs = {}
            for run in task.runs:
                assert abs(run.date - datetime.datetime.now(datetime.timezone.utc)) < \
                    datetime.timedelta(hours=1)
                runs[run.number] = (run.parameters, [
                    (a.type, a.base_channel,
                     [(c.name, c.unit, c.info, c.data_type_code) for c in a.channels])
                    for a in run.analyses])
            seen[task.name] = (task.type, runs)
        assert seen == expected_tree()
        run2 = db.task("filt").run(2)
        assert [a.name for a in run2.analyses] == ["TR", "AC"]
        assert [c.data_type for c in run2.analysis("AC").channels] == ["real", "cplx"]


@pytest.mark.parametrize("sim,channel", [
    (s, c) for s in SIMULATIONS for c in s["channels"] if c[3] != FREE])
def test_values_equal_what_was_written(kvb, sim, channel):
    name, _, _, dtype, samples, _ = channel
    run = None if sim["task_type"] == 1 else sim["run"]
    with kovard.open(kvb) as db:
        got = db.read(sim["task"], name, run=run, analysis=sim["analysis_type"])
        by_walk = db.task(sim["task"]).run(run).analysis(sim["analysis_type"]).channel(name)
        again = by_walk.values()
    expected = np.array(samples, dtype=DTYPES[dtype])
    assert got.dtype == expected.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(again, got)


def test_choosing_runs_and_analyses(kvb):
    with kovard.open(kvb) as db:
        # Without an analysis the run's last one is read.
        np.testing.assert_array_equal(db.read("filt", "f", run=2), [10.0, 100.0])
        assert db.task("filt").run(2).analysis("TR").num_samples == 4
        assert db.task("amp").run().number == 0
        with pytest.raises(ValueError, match="runs 1, 2"):
            db.read("filt", "v")


@pytest.mark.parametrize("call,error,text", [
    (lambda db: db.read("Amp", "t"), kovard.NotFoundError, "no task 'Amp'"),
    (lambda db: db.read("filt", "v", run=7), kovard.NotFoundError, "no run 7"),
    (lambda db: db.read("filt", "v", run=1, analysis="AC"), kovard.NotFoundError,
     "no analysis 'AC'"),
    (lambda db: db.read("filt", "v", run=1, analysis=2), kovard.NotFoundError,
     "no analysis of type 2"),
    (lambda db: db.read("amp", "T"), kovard.NotFoundError, "no channel 'T'"),
    # A free channel that recorded nothing: its table was never written.
    (lambda db: db.read("amp", "blob"), kovard.KvbError, "cannot be read"),
])
def test_lookup_errors(kvb, call, error, text):
    with kovard.open(kvb) as db:
        with pytest.raises(error, match=text):
            call(db)


def test_files_that_are_not_databases(kvb, scratch):
    with pytest.raises(FileNotFoundError):
        kovard.open(os.path.join(scratch, "missing.kvb"))
    for bad in ("", kvb + "\0.txt"):
        with pytest.raises(ValueError, match="NUL"):
            kovard.open(bad)
    text = os.path.join(scratch, "text.kvb")
    with open(text, "w") as f:
        f.write("not a compound file\n" * 100)
    with pytest.raises(kovard.KvbError, match="not a results database"):
        kovard.open(text)


def test_a_closed_database_refuses_reads(kvb):
    with kovard.open(kvb) as db:
        channel = db.task("amp").run().analysis().channel("out")
    assert db.closed
    with pytest.raises(ValueError, match="closed"):
        channel.values()


def read_everything(path):
    with kovard.open(path) as db:
        for task in db.tasks:
            for run in task.runs:
                run.parameters
                for a in run.analyses:
                    for c in a.channels:
                        if c.data_type_code != FREE:
                            c.values()


def test_damaged_files_raise_instead_of_crashing(kvb, scratch):
    data = open(kvb, "rb").read()
    damaged = os.path.join(scratch, "damaged.kvb")
    refused = 0
    for offset in range(0, len(data), 256):
        with open(damaged, "wb") as f:
            f.write(data[:offset] + b"\xff" * 64 + data[offset + 64:])
        try:
            read_everything(damaged)
        except kovard.KvbError:
            refused += 1
    assert refused > 0


def test_to_pandas(kvb):
    pandas = pytest.importorskip("pandas")
    with kovard.open(kvb) as db:
        frame = db.task("filt").run(2).analysis("AC").to_pandas()
    assert frame.index.name == "f"
    assert list(frame.columns) == ["H"]
    assert frame["H"].dtype == np.complex128 and isinstance(frame, pandas.DataFrame)
