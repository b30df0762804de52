"""The plot helper (matplotlib) on the fixtures and on values that break lines."""

import math
import os
import sys

import numpy as np
import pytest

import _kovard_testing
import kovard
from conftest import CPLX, REAL

pyplot = pytest.importorskip("matplotlib.pyplot")

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def figures():
    """Figures a test made are closed after it."""
    made = []
    yield made
    for f in made:
        pyplot.close(f)


@pytest.fixture(scope="module")
def broken(scratch):
    """Values that are not finite, a zero complex value and AC steps at f <= 0."""
    path = os.path.join(scratch, "broken.kvb")
    nan, inf = math.nan, math.inf
    _kovard_testing.write(path, [
        dict(task_type=1, task="b", analysis_type=1, run=0, base="t", channels=[
            ("t", "s", "", REAL, [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], False),
            ("y", "V", "", REAL, [1.0, nan, inf, 2.0, -inf, 3.0], False)]),
        dict(task_type=2, task="ac", analysis_type=3, run=1, base="f", channels=[
            ("f", "Hz", "", REAL, [-1.0, 0.0, 10.0, 100.0, 1000.0], False),
            ("H", "", "", CPLX, [1, 1, 0j, 1j, -1], False)]),
    ])
    return path


def test_an_analysis_plots_its_channels_into_a_png(kvb, scratch, figures):
    png = os.path.join(scratch, "amp.png")
    with kovard.open(kvb) as db:
        tr = db.task("amp").run().analysis()
        figure = tr.plot("out", "n", path=png)
        figures.append(figure)
        (ax,) = figure.axes
        assert [line.get_label() for line in ax.get_lines()] == ["out [V]", "n"]
        np.testing.assert_array_equal(ax.get_lines()[1].get_ydata(), tr.channel("n").values())
        np.testing.assert_array_equal(ax.get_lines()[0].get_xdata(), tr.channel("t").values())
        assert ax.get_xlabel() == "t [s]" and ax.get_xscale() == "linear"
        # Without channels: every numeric channel but the base.
        every = kovard.plot(tr)
        figures.append(every)
        assert [line.get_label() for line in every.axes[0].get_lines()] == \
            ["out [V]", "z [A]", "n", "mode", "c"]
    with open(png, "rb") as f:
        assert f.read(8) == PNG_SIGNATURE


def test_complex_channels_of_an_ac_analysis(kvb, figures):
    with kovard.open(kvb) as db:
        ac = db.task("filt").run(2).analysis("AC")
        figure = kovard.plot(ac.channel("H"))
        figures.append(figure)
        magnitude, phase = figure.axes
        h = ac.channel("H").values()
    assert magnitude.get_xscale() == "log" and phase.get_xscale() == "log"
    assert (magnitude.get_ylabel(), phase.get_ylabel()) == ("magnitude [dB]", "phase [°]")
    np.testing.assert_allclose(magnitude.get_lines()[0].get_ydata(), 20 * np.log10(np.abs(h)))
    np.testing.assert_allclose(phase.get_lines()[0].get_ydata(), np.degrees(np.angle(h)))


def test_values_that_cannot_be_drawn_break_the_lines(broken, figures):
    with kovard.open(broken) as db:
        tr = kovard.plot(db.task("b").run().analysis(), ["y"])
        ac = kovard.plot(db.task("ac").run(1).analysis(), ["H"])
    figures.extend([tr, ac])
    y = tr.axes[0].get_lines()[0].get_ydata()
    np.testing.assert_array_equal(np.isnan(y), [False, True, True, False, True, False])
    # f = -1 and f = 0 cannot lie on a log axis; |0| has no dB value.
    f = ac.axes[0].get_lines()[0].get_xdata()
    db_ = ac.axes[0].get_lines()[0].get_ydata()
    np.testing.assert_array_equal(np.isnan(f), [True, True, False, False, False])
    np.testing.assert_array_equal(np.isnan(db_), [False, False, True, False, False])


@pytest.mark.parametrize("call,error,text", [
    (lambda db: db.task("amp").run().analysis().plot("rec"), ValueError, "not numbers"),
    (lambda db: db.task("amp").run().analysis().plot("nope"), kovard.NotFoundError, "nope"),
    (lambda db: kovard.plot([db.task("filt").run(1).analysis().channel("v"),
                             db.task("filt").run(2).analysis("TR").channel("v")]),
     ValueError, "one analysis"),
    (lambda db: kovard.plot([]), TypeError, "Analysis"),
])
def test_what_cannot_be_plotted(kvb, call, error, text):
    with kovard.open(kvb) as db:
        with pytest.raises(error, match=text):
            call(db)


def test_without_matplotlib_the_error_says_what_is_missing(kvb, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with kovard.open(kvb) as db:
        with pytest.raises(ImportError, match="needs matplotlib"):
            db.task("amp").run().analysis().plot("out")
