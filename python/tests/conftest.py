"""Fixture databases, described as data and recorded with the recording API."""

import os

import pytest

import _kovard_testing

REAL, CPLX, ARRAY, ENUM, INTEG, CHAR, RECORD, FREE = 1, 2, 4, 5, 6, 7, 8, 0

# Each simulation: what USER_AddAndOpenNewSimulation gets, the run's parameters and
# the channels (name, unit, info, data type, samples, stored reduced). Every channel
# of an analysis has as many samples as its first one.
SIMULATIONS = [
    # A single-run task (type 1, run 0) with every plain data type.
    dict(task_type=1, task="amp", analysis_type=1, run=0, base="t", channels=[
        ("t", "s", "time", REAL, [0.0, 1e-3, 2e-3, 3e-3, 4e-3], False),
        ("out", "V", "output", REAL, [1.0, 1.0, 2.0, 2.0, -0.5], True),
        ("z", "A", "", CPLX, [1 + 2j, 1 + 2j, -3.5j, 4, 4], True),
        ("n", "", "count", INTEG, [-5, 70000, 70000, 0, 2**31 - 1], True),
        ("mode", "", "", ENUM, [3, 3, 1, 1, 2], False),
        ("c", "", "", CHAR, [ord("a"), ord("a"), ord("b"), 255, 0], True),
        ("blob", "", "", FREE, [], False),
        # The test writer's record is (a: real, b: complex, k: integer), its array 2 x 2 reals.
        ("rec", "", "", RECORD, [(1.5, 1 + 2j, -7)] * 2 + [(2.5, -1j, 2**31 - 1)] * 3, True),
        ("mat", "", "", ARRAY, [[[i, i + 1], [i + 2, i + 3.5]] for i in range(5)], False),
    ]),
    # A task of two runs with parameters; run 2 adds an AC analysis.
    dict(task_type=2, task="filt", analysis_type=1, run=1, base="t",
         parameters={"R": 1000.0, "C": 1e-9}, channels=[
             ("t", "s", "", REAL, [0.0, 0.5, 1.0], False),
             ("v", "V", "", REAL, [0.0, 0.25, 0.5], False)]),
    dict(task_type=2, task="filt", analysis_type=1, run=2, base="t",
         parameters={"R": 2000.0, "C": 1e-9, "L": 0.5}, channels=[
             ("t", "s", "", REAL, [0.0, 0.5, 1.0, 1.5], False),
             ("v", "V", "", REAL, [0.0, 0.4, 0.6, 0.6], True)]),
    dict(task_type=2, task="filt", analysis_type=3, run=2, base="f", channels=[
        ("f", "Hz", "", REAL, [10.0, 100.0], False),
        ("H", "", "gain", CPLX, [1 + 0j, 0.5 - 0.5j], False)]),
]


@pytest.fixture(scope="session")
def scratch(tmp_path_factory):
    """A folder that the tests of the session share; a test's own is tmp_path."""
    return str(tmp_path_factory.mktemp("session"))


@pytest.fixture(scope="session")
def kvb(scratch):
    path = os.path.join(scratch, "fixture.kvb")
    _kovard_testing.write(path, SIMULATIONS)
    return path
