"""What kovard-sim leaves when a recording meets trouble, read back by kvb and by the
package: existing files that are no database it can write stay as they were, links
keep pointing where they did, change-only channels are whole from the first point,
and a recording stopped at a full disk leaves a sound file."""

import os
import resource
import signal
import subprocess

import numpy as np
import pytest

import kovard


@pytest.fixture
def here(tmp_path):
    """A folder of the test's own."""
    return str(tmp_path)


def program(var):
    path = os.environ.get(var)
    if not path or not os.path.exists(path):
        pytest.skip(f"{var} does not name a built program")
    return path


def simulate(scratch, model_text, out, file_limit=None, answer="no"):
    """Runs kovard-sim on the model; with file_limit, no file may grow beyond it
    (writes beyond fail as on a full disk)."""
    model = os.path.join(scratch, "model.kvm")
    with open(model, "w") as f:
        f.write(model_text)

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

    return subprocess.run([program("KOVARD_SIM"), model, "--out", out], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, KOVARD_ANSWER=answer),
                          preexec_fn=limited if file_limit else None)


def kvb(*args):
    return subprocess.run([program("KOVARD_KVB"), *args], capture_output=True, text=True)


def whole_channels(path):
    """Every channel of every analysis, read back: as many values as its base."""
    counts = {}
    with kovard.open(path) as db:
        for task in db.tasks:
            for run in task.runs:
                for analysis in run.analyses:
                    steps = analysis.base().values().shape[0]
                    for channel in analysis.channels:
                        assert channel.values().shape[0] == steps, channel.name
                    counts[(task.name, run.number, analysis.name)] = steps
    return counts


RC = """.title rc
V vin in 0 pulse=0,1,0,0,0,1 ac=1
V vref ref 0 2
R r1 in out 1k
C c1 out 0 1u
R r2 ref 0 1k
"""
PROBES = """.probe v out
.probe v ref
.probe count out 100
.probe logic out 100
.probe state out 10 20
"""


@pytest.mark.parametrize("analysis", [
    ".ac dec 10 10 100k",         # starts at 10 Hz; v(ref) is 0 at every frequency
    ".dc vref -1 1 0.25",         # starts at -1
    ".dc vref 0.5 3 0.5",
    ".tran 10u 2m",
])
@pytest.mark.parametrize("option", [".option changeonly", ".option relchange=5"])
def test_change_only_channels_are_whole_from_the_first_point(here, analysis, option):
    out = os.path.join(here, "co.kvb")
    done = simulate(here, RC + analysis + "\n" + PROBES + option + "\n", out)
    assert done.returncode == 0, done.stderr
    check = kvb("check", out)
    assert check.returncode == 0, check.stdout + check.stderr
    (counts,) = whole_channels(out).values()
    assert counts > 1
    assert kvb("cat", out, "rc", "count(out)").returncode == 0


STEPS = """.title long
V vin in 0 sine=0,1,1k
R r1 in out 1k
C c1 out 0 1u
.tran 1u 100m
.probe v in
.probe v out
.probe i c1
"""


def test_no_at_a_full_disk_stops_the_recording_and_leaves_a_sound_file(here):
    out = os.path.join(here, "full.kvb")
    done = simulate(here, STEPS, out, file_limit=1 << 20)
    assert done.returncode != 0
    assert "Insufficient free space" in done.stderr and "[answered no]" in done.stderr
    assert "the recording stopped at point" in done.stderr, done.stderr
    point = int(done.stderr.split("the recording stopped at point ")[1].split()[0])
    assert 0 < point < 100001
    check = kvb("check", out)
    assert check.returncode == 0, check.stdout + check.stderr
    # A prefix: up to the last complete flush, every channel in step.
    with kovard.open(out) as db:
        tr = db.task("long").run().analysis()
        t = tr.base().values()
        assert 0 < t.shape[0] < point
        np.testing.assert_allclose(t, np.arange(t.shape[0]) * 1e-6, atol=1e-12)
        for channel in tr.channels:
            assert abs(channel.values().shape[0] - t.shape[0]) <= 1, channel.name


@pytest.mark.parametrize("what,make", [
    ("a text file", lambda p: open(p, "w").write("not a results database\n")),
    ("an empty file", lambda p: open(p, "w").close()),
    ("a directory", os.mkdir),
])
def test_an_existing_file_that_is_no_database_stays_as_it_was(here, what, make):
    out = os.path.join(here, "taken.kvb")
    make(out)
    before = None if os.path.isdir(out) else open(out, "rb").read()
    done = simulate(here, RC + ".tran 10u 1m\n.probe v out\n", out)
    assert done.returncode != 0
    assert "Cannot create KVB !" in done.stderr and "not a results database" in done.stderr
    if before is None:
        assert os.path.isdir(out) and not os.listdir(out)
    else:
        assert open(out, "rb").read() == before
    assert sorted(os.listdir(here)) == ["model.kvm", "taken.kvb"]


def test_a_link_keeps_pointing_to_the_file_it_names(here):
    os.mkdir(os.path.join(here, "data"))
    link = os.path.join(here, "link.kvb")
    target = os.path.join(here, "data", "target.kvb")
    os.symlink("data/target.kvb", link)  # nothing there yet
    model = RC + ".tran 10u 1m\n.probe v out\n"
    for step in ("created", "recorded again", "defragmented"):
        if step == "defragmented":
            done = kvb("defrag", link)
        else:
            done = simulate(here, model, link)
        assert done.returncode == 0, (step, done.stderr)
        assert os.path.islink(link) and os.readlink(link) == "data/target.kvb", step
        assert os.path.isfile(target) and not os.path.islink(target), step
        check = kvb("check", link)
        assert check.returncode == 0, (step, check.stdout + check.stderr)
        assert whole_channels(target) == {("rc", 0, "TR"): 101}, step
