"""The HTTP API of kvb view: the tree, reduced windows checked against the samples,
the token, parameters that are refused, paths that lead nowhere, files that appear
and change while the server runs, and a clean stop."""
import bisect
import json
import math
import os
import shutil
import signal
import subprocess
import time

import pytest

from view_harness import EXAMPLES, KVB, SIM, Viewer, samples, simulate

# Narrow pulses (2 us wide every 3 ms) on 30001 steps: a reduction that drops
# samples at random loses them.
SPIKES = """.title Spikes
V vin in 0 pulse=0,1,1m,1u,1u,2u,3m
R r1 in out 1
R r2 out 0 1k
.tran 1u 30m
.probe v out
"""

# A slow charge over 30001 steps: every column's extremes lie at its edges, in the
# steps next to its neighbours.
RAMP = """.title Ramp
V vin in 0 pulse=0,1,0,0,0,1
R r1 in out 1k
C c1 out 0 10u
.tran 1u 30m
.probe v out
"""


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("view-api"))
    out = {
        "step": simulate("rc_step", os.path.join(d, "step.kvb")),
        "ac": simulate("rc_lowpass_ac", os.path.join(d, "ac.kvb")),
        "mc": simulate("rc_divider_mc", os.path.join(d, "mc.kvb")),
        "kinds": simulate("logic_kinds", os.path.join(d, "kinds.kvb")),
        "spikes": simulate(SPIKES, os.path.join(d, "spikes.kvb")),
        "ramp": simulate(RAMP, os.path.join(d, "ramp.kvb")),
        "dir": d,
    }
    yield out


@pytest.fixture(scope="module")
def viewer(files):
    with Viewer([files[k] for k in ("step", "ac", "mc", "kinds", "spikes")]) as v:
        yield v


def channel_index(tree, file, name):
    an = tree["files"][file]["tasks"][0]["runs"][0]["analyses"][0]
    return [c["name"] for c in an["channels"]].index(name)


def test_tree_lists_tasks_runs_analyses_and_channels(viewer):
    tree = viewer.json("/api/tree")
    names = [f["name"] for f in tree["files"]]
    assert names == ["step.kvb", "ac.kvb", "mc.kvb", "kinds.kvb", "spikes.kvb"]
    step = tree["files"][0]["tasks"][0]
    assert step["name"] == "RC step response"
    an = step["runs"][0]["analyses"][0]
    assert (an["type"], an["steps"]) == ("TR", 501)
    assert [(c["name"], c["unit"], c["entries"]) for c in an["channels"]][:2] == [("t", "s", 501), ("v(in)", "V", 501)]
    ac = tree["files"][1]["tasks"][0]["runs"][0]["analyses"][0]
    assert ac["type"] == "AC" and ac["channels"][1]["type"] == "complex"
    mc = tree["files"][2]["tasks"][0]
    assert len(mc["runs"]) == 10
    assert all(len(r["parameters"]) >= 3 for r in mc["runs"][1:])
    kinds = {c["name"]: c for c in tree["files"][3]["tasks"][0]["runs"][0]["analyses"][0]["channels"]}
    assert kinds["zone"]["type"] == "enum"
    assert [n for _, n in kinds["zone"]["labels"]] == ["low", "middle", "high"]
    assert kinds["level"]["type"] == "char"
    assert not kinds["nodes"]["plottable"] and kinds["v(out)"]["plottable"]
    assert viewer.json("/api/state")["generations"] == [f["generation"] for f in tree["files"]]


# A sweep whose second point overflows: the recording stops and is marked.
OVERFLOW = os.path.join(os.path.dirname(__file__), "..", "sim", "fixtures", "overflow_sweep.kvm")


def test_tree_tells_a_sweep_axis_and_a_stopped_recording(files):
    diode = simulate("diode_dc", os.path.join(files["dir"], "diode.kvb"))
    stopped = os.path.join(files["dir"], "stopped.kvb")
    assert subprocess.run([SIM, OVERFLOW, "--out", stopped], capture_output=True).returncode == 1
    with Viewer([diode, files["step"], stopped]) as v:
        tree = v.json("/api/tree")
    tasks = [f["tasks"][0] for f in tree["files"]]
    axes = [(t["runs"][0]["analyses"][0]["x_name"], t["runs"][0]["analyses"][0]["x_unit"])
            for t in tasks]
    # A DC sweep's axis is its source (its base channel is stored as t).
    assert axes == [("vs", "V"), ("t", "s"), ("vs", "V")]
    assert [t["status"] for t in tasks[:2]] == [None, None]
    assert tasks[2]["status"].startswith("stopped at step 2: ")


def column_of(x, x0, x1, width, log):
    """The pixel column of x, computed as the server does (the same rounding)."""
    if log:
        x, x0, x1 = math.log10(x), math.log10(x0), math.log10(x1)
    return min(width - 1, int((x - x0) * (width / (x1 - x0))))


def check_window(viewer, file, channel, xs, ys, window, width):
    """Asks for a window of a channel (samples xs, ys) and checks the reduction
    against the samples; gives the answer."""
    params = {"file": file, "task": 0, "run": 0, "analysis": 0, "channel": channel, "width": width}
    if window:
        params.update(x0=repr(window[0]), x1=repr(window[1]))
    d = viewer.json("/api/data", params)
    x0, x1 = window or (xs[0], xs[-1])
    assert d["steps"] == len(xs) and d["range"] == [xs[0], xs[-1]]
    inside = [i for i, x in enumerate(xs) if x0 <= x <= x1]
    points = list(zip(d["x"], d["y"]))
    # Every point is a sample; they come in the order of the steps.
    where = {x: i for i, x in enumerate(xs)}
    steps = [where[x] for x, _ in points]
    assert steps == sorted(steps)
    assert all(ys[where[x]] == y for x, y in points)
    # One step beyond each end of the window, when there is one.
    if inside[0] > 0:
        assert steps[0] == inside[0] - 1 == d["first"]
    if inside[-1] < len(xs) - 1:
        assert steps[-1] == inside[-1] + 1 == d["last"]
    within = [p for p in points if x0 <= p[0] <= x1]
    if len(inside) <= 2 * width:
        assert not d["reduced"] and [where[x] for x, _ in within] == inside
        return d
    assert d["reduced"] and len(within) <= 2 * width
    columns = {}
    for i in inside:
        columns.setdefault(column_of(xs[i], x0, x1, width, False), []).append(ys[i])
    shown = {}
    for x, y in within:
        shown.setdefault(column_of(x, x0, x1, width, False), []).append(y)
    for c, values in columns.items():
        assert min(values) in shown[c] and max(values) in shown[c], c
        assert len(shown[c]) <= 2, c
    return d


# Narrow windows, wide ones of many steps a column (reduced from the extremes of
# blocks of steps), and windows over either end of the channel.
WINDOWS = [(None, 100), ((0.0045, 0.0125), 40), ((0.0070004, 0.0070061), 300), (None, 7),
           ((0.0045, 0.0125), 3), ((-1.0, 0.02), 11), ((0.006, 1.0), 9), ((0.0299, 1.0), 9),
           ((-1.0, 0.0000015), 5)]


@pytest.mark.parametrize("window,width", WINDOWS)
def test_reduced_windows_keep_every_extreme_of_each_column(viewer, files, window, width):
    xs, ys = samples(files["spikes"], "Spikes", "v(out)")
    check_window(viewer, 4, 1, xs, ys, window, width)


@pytest.fixture(scope="module")
def more(files):
    """The spikes with v(out) kept as changes only (kvb compress), and the ramp."""
    path = os.path.join(files["dir"], "changes.kvb")
    shutil.copy(files["spikes"], path)
    subprocess.run([KVB, "compress", path], check=True, capture_output=True)
    with Viewer([path, files["ramp"]]) as v:
        an = v.json("/api/tree")["files"][0]["tasks"][0]["runs"][0]["analyses"][0]
        assert an["channels"][1]["entries"] < an["steps"] // 10
        yield v


@pytest.mark.parametrize("window,width", WINDOWS)
@pytest.mark.parametrize("file,source,task", [(0, "spikes", "Spikes"), (1, "ramp", "Ramp")])
def test_changes_only_and_rising_channels_keep_every_extreme(more, files, file, source, task, window, width):
    xs, ys = samples(files[source], task, "v(out)")
    check_window(more, file, 1, xs, ys, window, width)


def test_a_falling_sweep_is_read_through_and_keeps_every_extreme(files):
    path = os.path.join(files["dir"], "down.kvb")
    with open(os.path.join(EXAMPLES, "diode_dc.kvm")) as f:
        simulate(f.read().replace(".dc vs 0 2 0.01", ".dc vs 2 0 -0.001"), path)
    xs, ys = samples(path, "Diode DC sweep", "v(k)")
    assert len(xs) == 2001 and xs[0] > xs[-1]
    with Viewer([path]) as v:
        for window, width in ((None, 1001), (None, 7), ((0.25, 1.5), 4)):
            params = {"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "width": width}
            if window:
                params.update(x0=repr(window[0]), x1=repr(window[1]))
            d = v.json("/api/data", params)
            assert d["range"] == [xs[-1], xs[0]] and (d["first"], d["last"]) == (0, 2000)
            x0, x1 = window or (xs[-1], xs[0])
            where = {x: i for i, x in enumerate(xs)}
            steps = [where[x] for x in d["x"]]
            assert steps == sorted(steps) and all(ys[where[x]] == y for x, y in zip(d["x"], d["y"]))
            if not d["reduced"]:
                assert steps == list(range(len(xs)))
                continue
            columns, shown = {}, {}
            for x, y in zip(xs, ys):
                if x0 <= x <= x1:
                    columns.setdefault(column_of(x, x0, x1, width, False), []).append(y)
            for x, y in zip(d["x"], d["y"]):
                if x0 <= x <= x1:
                    shown.setdefault(column_of(x, x0, x1, width, False), []).append(y)
            assert all(min(c) in shown[k] and max(c) in shown[k] for k, c in columns.items())


def learnt(viewer, params):
    """The steps that a request for the points of params learnt anew ("steps A to B"),
    as the server's timing of the answer tells; None when it learnt nothing."""
    got = {}
    assert viewer.request("/api/data", params, answer_headers=got)[0] == 200
    for entry in got["server-timing"].split(","):
        name, *fields = [f.strip() for f in entry.split(";")]
        if name == "learn":
            return next(f[6:-1] for f in fields if f.startswith("desc="))
    return None


WHOLE = {"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "width": 6}


def test_a_file_replaced_or_grown_is_reduced_from_its_new_samples(files):
    """What the server keeps of a channel belongs to one file: a file replaced by
    another (renamed over it, or written anew in place, with the same steps or more)
    is read anew from its first step."""
    path = os.path.join(files["dir"], "replaced.kvb")
    other = os.path.join(files["dir"], "other.kvb")
    taller = RAMP.replace("pulse=0,1,", "pulse=0,3,")
    longer = RAMP.replace(".tran 1u 30m", ".tran 1u 45m")
    lower_longer = longer.replace("pulse=0,1,", "pulse=0,0.5,")
    simulate(RAMP, path)
    with Viewer([path]) as v:
        seen = []
        for model, replace in ((None, None), (taller, os.replace), (longer, os.replace),
                               (taller, shutil.copyfile), (lower_longer, shutil.copyfile)):
            if model:
                simulate(model, other)
                replace(other, path)
            xs, ys = samples(path, "Ramp", "v(out)")
            assert learnt(v, WHOLE) == f"steps 0 to {len(xs)}", model
            for window, width in ((None, 6), ((0.004, 0.028), 5)):
                d = check_window(v, 0, 1, xs, ys, window, width)
            seen.append((d["generation"], len(xs), max(ys)))
        assert [g for g, _, _ in seen] == sorted({g for g, _, _ in seen})
        assert [n for _, n, _ in seen] == [30001, 30001, 45001, 30001, 45001]
        assert seen[1][2] > 2 * seen[0][2]


def test_a_recording_is_reduced_as_it_grows(files):
    """The server learns only the steps appended since its last answer."""
    path = os.path.join(files["dir"], "growing.kvb")
    rec = subprocess.Popen([os.environ["KVB_LIVE_RECORDER"], path], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    try:
        with Viewer([path]) as v:
            for more, total in ((12000, 12000), (18000, 30000), (1, 30001)):
                rec.stdin.write(f"{more}\n")
                rec.stdin.flush()
                assert rec.stdout.readline().split() == ["recorded", str(total)]
                assert learnt(v, WHOLE | {"width": 5}) == f"steps {total - more} to {total}"
                xs = [k * 1e-3 for k in range(total)]
                ys = [math.sin(2 * math.pi * x * 5) for x in xs]
                for window, width in ((None, 5), ((1.0, 9.5), 4), ((9.0, 100.0), 2)):
                    check_window(v, 0, 1, xs, ys, window, width)
    finally:
        rec.stdin.close()
        rec.wait(timeout=60)


def test_long_channels_are_learnt_ahead_once_the_tree_is_served(files):
    """A server learns the long channels of a tree it served before the page asks
    for them, a slice at a time; the answers are those of a server that learnt a
    channel in one pass when it was asked for, also for one asked for half-way."""
    path = simulate(RAMP.replace(".tran 1u 30m", ".tran 1u 1.1"), os.path.join(files["dir"], "long.kvb"))
    windows = [WHOLE | {"width": 300}, WHOLE | {"width": 200, "x0": "0.2", "x1": "0.9"}]
    with Viewer([path]) as v:
        assert learnt(v, windows[0]) == "steps 0 to 1100001"
        once = [v.json("/api/data", w) for w in windows]
    with Viewer([path]) as v:
        v.json("/api/tree")
        # At once, while the channel is being learnt ahead ...
        assert [v.json("/api/data", w) for w in windows] == once
    with Viewer([path]) as v:
        v.json("/api/tree")
        deadline = time.monotonic() + 60
        while v.json("/api/state")["ahead"] and time.monotonic() < deadline:
            time.sleep(0.05)
        # ... and once it was.
        assert [learnt(v, w) for w in windows] == [None, None]
        assert [v.json("/api/data", w) for w in windows] == once


def test_ac_windows_reduce_on_a_log_axis_and_give_magnitude_and_phase(viewer):
    full = viewer.json("/api/data", {"file": 1, "task": 0, "run": 0, "analysis": 0, "channel": 1,
                                     "width": 2000, "logx": 1})
    assert not full["reduced"]
    db = {x: y for x, y in zip(full["x"], full["y"])}
    lo, hi = full["range"]
    assert lo > 0 and hi / lo >= 1e3
    # Low pass: 0 dB at the lowest frequency, falling towards the highest.
    assert abs(full["y"][0]) < 0.5 and full["y"][-1] < -20
    phase = viewer.json("/api/data", {"file": 1, "task": 0, "run": 0, "analysis": 0, "channel": 1,
                                      "width": 2000, "logx": 1, "part": "phase"})
    assert -90.5 <= min(phase["y"]) and max(phase["y"]) <= 0.5
    few = viewer.json("/api/data", {"file": 1, "task": 0, "run": 0, "analysis": 0, "channel": 1,
                                    "width": 5, "logx": 1, "x0": repr(lo), "x1": repr(hi)})
    assert few["reduced"] and len(few["x"]) <= 10
    assert all(db[x] == y for x, y in zip(few["x"], few["y"]))
    # The five columns are equally wide in log10 f: each one holds points.
    cols = {column_of(x, lo, hi, 5, True) for x in few["x"]}
    assert cols == set(range(5))


def test_requests_without_the_right_token_are_refused(viewer):
    wrong = viewer.token[:-1] + ("0" if viewer.token[-1] != "0" else "1")
    for token in (False, "", wrong, viewer.token[:-1], viewer.token + "0", viewer.token.upper()):
        for path in ("/", "/view.js", "/api/tree", "/api/state", "/api/data"):
            status, body = viewer.request(path, {"file": 0} if path == "/api/data" else None, token=token)
            assert status == 403, (path, token)
            assert "token" in json.loads(body)["error"]
    # The page's cookie stands for the token; another server's (port) does not.
    port = viewer.base.rsplit(":", 1)[1]
    assert viewer.request("/api/tree", token=False, headers={"Cookie": f"kvb_token_{port}={viewer.token}"})[0] == 200
    assert viewer.request("/api/tree", token=False, headers={"Cookie": f"kvb_token_1={viewer.token}"})[0] == 403
    # Another name for the loopback address (a page of another site) is refused.
    assert viewer.request("/api/tree", headers={"Host": "attacker.example:" + port})[0] == 403


def test_answers_go_out_uncompressed_to_a_client_that_takes_brotli(viewer):
    # Compressing them costs more time than it saves on the loopback address.
    for path, params in (("/api/data", {"file": 4, "task": 0, "run": 0, "analysis": 0, "channel": 1}),
                         ("/api/tree", None), ("/view.js", None),
                         ("/dygraph.min.js", None)):
        got = {}
        status, body = viewer.request(path, params, headers={"Accept-Encoding": "gzip, deflate, br, zstd"},
                                      answer_headers=got)
        assert status == 200 and "content-encoding" not in got, (path, got)
        assert got["content-type"].endswith("; charset=utf-8") and len(body) > 1000, (path, got)


BAD = [
    ({"task": 0, "run": 0, "analysis": 0, "channel": 1}, 400, "'file' is missing"),
    ({"file": 9, "task": 0, "run": 0, "analysis": 0, "channel": 1}, 404, "no file 9"),
    ({"file": 0, "task": 3, "run": 0, "analysis": 0, "channel": 1}, 404, "no task 3"),
    ({"file": 0, "task": 0, "run": 1, "analysis": 0, "channel": 1}, 404, "no run 1"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 2, "channel": 1}, 404, "no analysis 2"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 99}, 404, "no channel 99"),
    ({"file": -1, "task": 0, "run": 0, "analysis": 0, "channel": 1}, 400, "needs an index"),
    ({"file": "0x1", "task": 0, "run": 0, "analysis": 0, "channel": 1}, 400, "needs an index"),
    ({"file": "99999999999999999999", "task": 0, "run": 0, "analysis": 0, "channel": 1}, 400, "needs an index"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "width": 0}, 400, "'width'"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "width": 16385}, 400, "'width'"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "width": "1e3"}, 400, "'width'"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "x0": 1}, 400, "both x0 and x1"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "x0": 2, "x1": 1}, 400, "less than"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "x0": "nan", "x1": 1}, 400, "finite"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "x0": "0", "x1": "inf"}, 400, "finite"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "x0": " 1", "x1": "2"}, 400, "finite"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "x0": "1e999", "x1": "2e999"}, 400, "finite"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "part": "abs"}, 400, "'part'"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "part": "db"}, 400, "only complex"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "logx": "yes"}, 400, "'logx'"),
    ({"file": 1, "task": 0, "run": 0, "analysis": 0, "channel": 1, "logx": 1, "x0": 0, "x1": 1}, 400, "x0 > 0"),
    ({"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1, "path": "/etc/passwd"}, 400, "unknown parameter 'path'"),
    ({"file": 3, "task": 0, "run": 0, "analysis": 0, "channel": 6}, 400, "not drawn"),
]


def test_bad_parameters_are_refused_with_the_reason(viewer):
    for params, status, text in BAD:
        got, body = viewer.request("/api/data", params)
        assert got == status and text in json.loads(body)["error"], (params, got, body)
    got, body = viewer.request("/api/data", [("file", 0), ("file", 1), ("task", 0), ("run", 0),
                                             ("analysis", 0), ("channel", 1)])
    assert got == 400 and "twice" in json.loads(body)["error"]
    assert viewer.request("/api/tree", {"x": 1})[0] == 400


def test_nothing_but_the_named_files_is_reachable(viewer, files):
    secret = os.path.join(files["dir"], "secret.txt")
    with open(secret, "w") as f:
        f.write("not to be served")
    raw = [
        "/../secret.txt", "/%2e%2e/secret.txt", "/view.js/../../secret.txt", "/api/../../../etc/passwd",
        "/" + secret, "/%2F" + secret[1:], "/api/tree/../../secret.txt", "/dygraph.min.js%00.txt",
        "/api/file", "/api/data/../../etc/passwd", "/step.kvb", "/" + files["step"],
    ]
    for path in raw:
        status, body = viewer.request(path)
        assert status in (400, 404), path
        assert "not to be served" not in body and "root:" not in body, path
    # The tree names the files as given and nothing else.
    assert all(os.path.dirname(f["path"]) == files["dir"] for f in viewer.json("/api/tree")["files"])


def test_a_file_that_appears_and_changes_is_read_again(files):
    path = os.path.join(files["dir"], "later.kvb")
    with Viewer([path]) as v:
        first = v.json("/api/tree")["files"][0]
        assert (first["present"], first["tasks"]) == (False, [])
        simulate("rc_step", path)
        second = v.json("/api/tree")["files"][0]
        assert second["present"] and second["generation"] > first["generation"]
        assert second["tasks"][0]["runs"][0]["analyses"][0]["steps"] == 501
        d = v.json("/api/data", {"file": 0, "task": 0, "run": 0, "analysis": 0, "channel": 1})
        assert d["steps"] == 501 and d["generation"] == second["generation"]
        simulate(SPIKES, path)
        third = v.json("/api/tree")["files"][0]
        assert third["generation"] > second["generation"] and third["tasks"][-1]["name"] == "Spikes"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_the_server_stops_cleanly_on_a_signal(files, sig):
    v = Viewer([files["step"]])
    assert v.request("/api/state")[0] == 200
    assert v.stop(sig) == 0


def test_another_address_than_loopback_comes_with_a_warning(files):
    v = Viewer([files["step"]], "--host", "127.0.0.2")
    try:
        assert v.base.startswith("http://127.0.0.2:")
        assert v.request("/api/state")[0] == 200
    finally:
        assert v.stop() == 0
    assert "warning: serving on 127.0.0.2" in v.errors


def test_a_port_in_use_is_refused_with_the_reason(files):
    with Viewer([files["step"]]) as v:
        port = v.base.rsplit(":", 1)[1]
        r = subprocess.run([KVB, "view", files["step"], "--no-browser", "--port", port],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 1 and f"cannot serve on 127.0.0.1:{port}" in r.stderr, r.stderr
