"""An open database is one view of the file while a writer changes it: a recording
that grows is read for the view's steps, and a task recorded again with fewer steps
is refused rather than read in the old view's shape."""

import numpy as np
import pytest

import _kovard_testing
import kovard
from conftest import REAL

STEPS = 3


def simulation(steps, base):
    return dict(task_type=1, task="live", analysis_type=1, run=0, base="t", channels=[
        ("t", "s", "", REAL, [float(i) for i in range(steps)], False),
        ("v", "V", "", REAL, [base + i for i in range(steps)], False),
        # Change entries only: a table of one entry holds for every step.
        ("k", "", "", REAL, [7.0] * steps, True)])


def unchanged(writer):
    pass


def appended(writer):
    writer.append([[3.0, 4.0], [203.0, 204.0], [7.0, 7.0]])


def again(steps):
    return lambda writer: writer.record([simulation(steps, 300.0)])


# How the file changes after the view took its steps, and what a read of "v" gives
# then (None: refused).
CHANGES = [
    ("unchanged", unchanged, [200.0, 201.0, 202.0]),
    ("appended", appended, [200.0, 201.0, 202.0]),
    ("recorded again with fewer steps", again(2), None),
    ("recorded again with one step", again(1), None),
    ("recorded again with more steps", again(5), [300.0, 301.0, 302.0]),
]

READS = {
    "values": lambda db, a: a["v"].values(),
    "read": lambda db, a: a["v"].read(),
    "window": lambda db, a: np.concatenate([a["v"].read(0, 1), a["v"].read(1, STEPS)]),
    "step": lambda db, a: np.array([a["v"][i] for i in range(STEPS)]),
    "slice": lambda db, a: a["v"][:],
    "steps by list": lambda db, a: a["v"][[0, 1, 2]],
    "database read": lambda db, a: db.read("live", "v"),
    "array": lambda db, a: np.asarray(a["v"]),
    "pandas": lambda db, a: a.to_pandas()["v"].to_numpy(),
    "change entries": lambda db, a: a["k"].values() + 193.0 + np.arange(STEPS),
}


@pytest.fixture(params=CHANGES, ids=[c[0] for c in CHANGES])
def changed(request, tmp_path):
    """(database opened before the change, its analysis, the expected samples of v)."""
    _, change, expected = request.param
    path = str(tmp_path / "live.kvb")
    writer = _kovard_testing.Writer(path)
    writer.record([simulation(STEPS, 200.0)])
    db = kovard.open(path)
    analysis = db.task("live").run().analysis()
    assert analysis.num_samples == STEPS  # the view takes its steps here
    change(writer)
    writer.close()
    yield db, analysis, expected, path
    db.close()


@pytest.mark.parametrize("how", list(READS))
def test_reads_of_a_view_see_its_steps_or_are_refused(changed, how):
    db, analysis, expected, _ = changed
    if expected is None:
        with pytest.raises(kovard.RecordedAgainError,
                           match="recorded again since .* open the file again"):
            READS[how](db, analysis)
    else:
        # "change entries" reads 7, 7, 7 (plus 200, 201, 202) whatever the recording
        want = [200.0, 201.0, 202.0] if how == "change entries" else expected
        np.testing.assert_array_equal(READS[how](db, analysis), want)
        assert len(analysis["v"]) == STEPS


def test_recorded_again_is_a_database_error():
    assert issubclass(kovard.RecordedAgainError, kovard.KvbError)


def test_opening_again_reads_the_new_recording(changed):
    _, _, expected, path = changed
    with kovard.open(path) as db:
        v = db.read("live", "v")
    if expected is None:
        assert len(v) < STEPS and v[0] == 300.0
    else:
        assert len(v) >= STEPS and v[:STEPS].tolist() == expected


def test_steps_between_is_refused_after_recording_again(changed):
    _, analysis, expected, _ = changed
    if expected is None:
        with pytest.raises(kovard.RecordedAgainError, match="recorded again"):
            analysis.steps_between(0.5, 1.5)
    else:
        assert analysis.steps_between(0.5, 1.5) == slice(1, 2)


def test_a_lazy_dataset_is_refused_after_recording_again(tmp_path):
    xr = pytest.importorskip("xarray")
    path = str(tmp_path / "live.kvb")
    writer = _kovard_testing.Writer(path)
    writer.record([simulation(STEPS, 200.0)])
    with xr.open_dataset(path, engine="kovard") as ds:
        appended(writer)
        assert ds["v"].values.ravel().tolist() == [200.0, 201.0, 202.0]
        again(2)(writer)
        with pytest.raises(kovard.RecordedAgainError, match="recorded again"):
            ds["k"].load()
    writer.close()
