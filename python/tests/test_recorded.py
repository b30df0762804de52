"""A simulation recorded by kovard-sim, read back and plotted (by kvb and by the
plot helper)."""

import math
import os
import re
import subprocess

import numpy as np
import pytest

import kovard

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "sim", "examples")
# kvb draws its curves in these colours, in the order of the channels.
CURVE_COLOURS = [(31, 119, 180), (255, 127, 14), (44, 160, 44)]


def program(var):
    path = os.environ.get(var)
    if not path or not os.path.exists(path):
        pytest.skip(f"{var} does not name a built program")
    return path


def simulate(scratch, model):
    out = os.path.join(scratch, model.replace(".kvm", ".kvb"))
    if not os.path.exists(out):
        subprocess.run([program("KOVARD_SIM"), os.path.join(EXAMPLES, model), "--out", out],
                       check=True, capture_output=True)
    return out


def colours_of(png):
    image = pytest.importorskip("PIL.Image")
    with image.open(png) as picture:
        return picture.size, set(picture.convert("RGB").getdata())


def test_a_recorded_step_response(scratch):
    with kovard.open(simulate(scratch, "rc_step.kvm")) as db:
        (task,) = db.tasks
        assert (task.name, task.type) == ("RC step response", 1)
        run = task.run()
        assert run.number == 0
        (tr,) = run.analyses
        assert (tr.name, tr.type, tr.base_channel) == ("TR", 1, "t")
        assert [(c.name, c.unit, c.data_type) for c in tr.channels] == [
            ("t", "s", "real"), ("v(in)", "V", "real"), ("v(out)", "V", "real"),
            ("i(c1)", "A", "real")]
        t = tr.channel("t").values()
        out = db.read("RC step response", "v(out)")
        frame = tr.to_pandas()
    assert t.dtype == np.float64 and t.shape == (501,) and t[-1] == pytest.approx(5e-3)
    # The capacitor charges with tau = R C = 1 ms.
    np.testing.assert_allclose(out, 1 - np.exp(-t / 1e-3), atol=0.02)
    assert frame.index.name == "t" and list(frame.columns) == ["v(in)", "v(out)", "i(c1)"]
    np.testing.assert_array_equal(frame["v(out)"].to_numpy(), out)


@pytest.mark.parametrize("model,task,channels,panels", [
    ("rc_step.kvm", "RC step response", ["v(in)", "v(out)", "i(c1)"], 1),
    ("rc_lowpass_ac.kvm", "RC low-pass AC", ["v(out)", "i(r1)"], 2),
])
def test_kvb_and_the_helper_plot_a_recorded_example(scratch, model, task, channels, panels):
    path = simulate(scratch, model)
    png = os.path.join(scratch, model.replace(".kvm", "_kvb.png"))
    subprocess.run([program("KOVARD_KVB"), "plot", path, task, *channels, "-o", png],
                   check=True, capture_output=True)
    size, colours = colours_of(png)
    assert size == (800, 500)
    assert set(CURVE_COLOURS[:len(channels)]) <= colours
    pyplot = pytest.importorskip("matplotlib.pyplot")
    with kovard.open(path) as db:
        figure = db.task(task).run().analysis().plot(*channels, path=png)
    try:
        assert len(figure.axes) == panels
        assert figure.axes[0].get_xscale() == ("log" if panels == 2 else "linear")
    finally:
        pyplot.close(figure)
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_kvb_draws_values_that_break_lines(scratch):
    import _kovard_testing
    path = os.path.join(scratch, "breaks.kvb")
    nan, inf = math.nan, math.inf
    _kovard_testing.write(path, [dict(
        task_type=2, task="ac", analysis_type=3, run=1, base="f", channels=[
            ("f", "Hz", "", 1, [-1.0, 0.0, 10.0, 100.0, nan, 1e300, 1.7e308], False),
            ("H", "", "", 2, [1, 1, 0j, 1j, -1, complex(inf, 0), 1e-300], False),
            ("y", "", "", 1, [nan, -inf, 5.0, inf, 1e308, -1e308, 0.0], False)])])
    png = os.path.join(scratch, "breaks.png")
    subprocess.run([program("KOVARD_KVB"), "plot", path, "ac", "H", "y", "-o", png,
                    "--width", "160", "--height", "120"], check=True, capture_output=True)
    size, colours = colours_of(png)
    assert size == (160, 120) and CURVE_COLOURS[0] in colours


def test_task_data_tells_the_sweep_and_a_stop(scratch):
    # A DC sweep names its source; a stepped sweep keeps its values as run
    # parameters; a recording that stopped early says where and why.
    with kovard.open(simulate(scratch, "diode_dc.kvm")) as db:
        task = db.tasks[0]
        assert task.task_data == {"sweep": "vs", "sweep unit": "V"}
        assert task.status is None
    with kovard.open(simulate(scratch, "rc_step_sweep.kvm")) as db:
        task = db.tasks[0]
        assert [(r.number, r.parameters) for r in task.runs] == [
            (1, {"R0": 500.0}), (2, {"R0": 1000.0}), (3, {"R0": 2000.0})]
        for run in task.runs:
            tr = run.analysis("TR")
            t, v = tr.channel("t").values(), tr.channel("v(out)").values()
            tau = run.parameters["R0"] * 1e-6
            assert np.allclose(v[::50], 1 - np.exp(-t[::50] / tau), atol=5e-4)
    fixture = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "sim", "fixtures", "overflow_sweep.kvm")
    out = os.path.join(scratch, "overflow.kvb")
    done = subprocess.run([program("KOVARD_SIM"), fixture, "--out", out], capture_output=True, text=True)
    assert done.returncode == 1
    with kovard.open(out) as db:
        assert db.tasks[0].status.startswith("stopped at step 2: values beyond the floating-point range at vs = ")
MC_MODEL = """.title {title}
V vin in 0 1
R r{res} in out 1k tol=5%
R r2 out 0 1k
.tran 1m 2m
.mc {runs} 3
.probe v out name={probe}
"""


def record(scratch, name, runs, title="mc", res="1", probe="v(out)"):
    """Records the Monte Carlo model into name; the completed process."""
    model = os.path.join(scratch, "model.kvm")
    with open(model, "w", encoding="utf-8") as f:
        f.write(MC_MODEL.format(title=title, runs=runs, res=res, probe=probe))
    return subprocess.run([program("KOVARD_SIM"), model, "--out", os.path.join(scratch, name)],
                          capture_output=True, text=True)


@pytest.mark.parametrize("runs", [(4, 2), (2, 3), (3, 1)])
def test_recording_a_task_again_replaces_its_runs(scratch, runs):
    name = "again-" + "-".join(map(str, runs)) + ".kvb"
    for count in runs:
        assert record(scratch, name, count).returncode == 0
    path = os.path.join(scratch, name)
    with kovard.open(path) as db:
        assert [r.number for r in db.task("mc").runs] == list(range(1, runs[-1] + 1))
    kvb = kovard.Dispatch("VorandelTrans.Kovard")
    h = kvb.OpenKVBFile(path)
    # One experiment parameter table per run, no more.
    assert kvb.GetNumberOfSamples(h, "mc") == runs[-1]
    assert kvb.CloseKVBFile(h)


def test_names_are_text_from_the_model_to_every_reader(scratch):
    name = "Gr\u00f6\u00dfe \u20ac.kvb"
    done = record(scratch, name, 2, title="Gr\u00f6\u00dfe", res="\u00fc", probe="U\u00b5")
    assert done.returncode == 0, done.stderr
    path = os.path.join(scratch, name)
    with kovard.open(path) as db:
        (task,) = db.tasks
        assert task.name == "Gr\u00f6\u00dfe"
        assert [c.name for c in task.run(1).analysis().channels] == ["t", "U\u00b5"]
        assert list(task.run(1).parameters) == ["r\u00fc"]
    kvb = kovard.Dispatch("VorandelTrans.Kovard")
    h = kvb.OpenKVBFile(path)
    assert h > 0, kvb.GetLastError()
    assert kvb.GetAvailableTasks(h) == ("Gr\u00f6\u00dfe",)
    assert kvb.GetAvailableChannels(h, "Gr\u00f6\u00dfe", 1) == ("t", "U\u00b5")
    assert kvb.CloseKVBFile(h)
    info = subprocess.run([program("KOVARD_KVB"), "tree", path], capture_output=True, check=True)
    assert "Gr\u00f6\u00dfe".encode() in info.stdout and "U\u00b5".encode() in info.stdout


@pytest.mark.parametrize("field, value, refused", [
    ("title", "\u65e5\u672c", "the task name"),
    ("probe", "\u03a9", "the quantity"),
    ("probe", "t", "has the name of the time channel"),
])
def test_kovard_sim_refuses_names_a_file_cannot_hold(scratch, field, value, refused):
    name = "refused.kvb"
    done = record(scratch, name, 2, **{field: value})
    assert done.returncode == 1
    assert refused in done.stderr
    assert not os.path.exists(os.path.join(scratch, name))


@pytest.mark.parametrize("model,task,analysis,index,unit", [
    ("diode_dc.kvm", "Diode DC sweep", "DC", "vs", "V"),
    ("rc_step.kvm", "RC step response", "TR", "t", "s"),
    ("rc_lowpass_ac.kvm", "RC low-pass AC", "AC", "f", "Hz"),
])
def test_steps_are_named_after_what_the_base_channel_holds(scratch, model, task, analysis,
                                                           index, unit):
    # A DC sweep's base channel is stored as "t": the frame and the Dataset name
    # the steps after the swept source instead, with its unit.
    path = simulate(scratch, model)
    with kovard.open(path) as db:
        found = db.task(task).run().analysis(analysis)
        assert found.base_label == (index, unit)
        frame = found.to_pandas()
        stored = found.channel(found.base_channel).values()
    assert frame.index.name == index and frame.attrs["units"][index] == unit
    np.testing.assert_array_equal(frame.index.to_numpy(), stored)
    xr = pytest.importorskip("xarray")
    with xr.open_dataset(path, engine="kovard", group=f"{task}/{analysis}") as ds:
        assert ds[index].dims == (index,) and ds[index].attrs["units"] == unit
        np.testing.assert_array_equal(ds[index].to_numpy(), stored)
        assert all(ds[v].dims[:2] == ("run", index) for v in ds.data_vars)
        assert "status" not in ds.attrs


# Transients of 9 runs of ten million steps, near the most the simulator takes: far
# longer than the moment between the first progress shown and the signal.
ENDLESS = """.title endless
.param R0=1k
V vin in 0 pulse=0,1,0,0,0,1
R r1 in out {R0}
C c1 out 0 1u
.tran 1n 10m
.step param R0 1k 9k 1k
.probe v out
"""


@pytest.mark.parametrize("signal_number,code,reason", [
    (2, 130, "interrupted"),
    (15, 143, "terminated"),
])
def test_a_signal_stops_the_recording_and_marks_the_file(scratch, signal_number, code, reason):
    import pty
    import select
    import signal
    sim, kvb = program("KOVARD_SIM"), program("KOVARD_KVB")
    model = os.path.join(scratch, f"endless_{code}.kvm")
    out = model.replace(".kvm", ".kvb")
    with open(model, "w") as f:
        f.write(ENDLESS)
    # On a terminal the simulator shows its progress once steps are recorded: the
    # signal comes after the first progress it shows.
    leader, follower = pty.openpty()
    process = subprocess.Popen([sim, model, "--out", out], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    try:
        seen = b""
        while b"%" not in seen:
            ready, _, _ = select.select([leader], [], [], 120)
            assert ready, "no progress shown"
            seen += os.read(leader, 1024)
        process.send_signal(signal_number)
        assert process.wait(timeout=120) == code
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(leader)
    with kovard.open(out) as db:
        status = db.tasks[0].status
        xr = pytest.importorskip("xarray")
        with xr.open_dataset(out, engine="kovard") as ds:
            assert ds.attrs["status"] == status
    assert re.fullmatch(r"stopped at step [1-9][0-9]*: " + reason, status)
    check = subprocess.run([kvb, "check", out, "--strict"], capture_output=True, text=True)
    assert check.returncode == 3
    assert f"warning: task 'endless': {status}" in check.stdout
