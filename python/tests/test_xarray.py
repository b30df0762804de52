"""The xarray engine "kovard": recorded examples as Datasets, laziness, Dask, many
files on a dask.distributed cluster, and the HDF5 export read by h5netcdf."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import kovard
from test_recorded import EXAMPLES, program, simulate

xr = pytest.importorskip("xarray")

MC = "RC divider MC"


def open_kvb(path, **kwargs):
    return xr.open_dataset(path, engine="kovard", **kwargs)


def test_the_engine_is_found_through_the_package_metadata(scratch, kvb):
    """In a fresh interpreter: listed, and guessed from the file name."""
    script = ("import xarray as xr, sys\n"
              "assert 'kovard' in xr.backends.list_engines()\n"
              "ds = xr.open_dataset(sys.argv[1], group='filt/AC')\n"
              "print(ds['H'].dims, ds.attrs['analysis'])\n")
    out = subprocess.run([sys.executable, "-c", script, kvb], check=True,
                         capture_output=True, text=True).stdout
    assert out.strip() == "('run', 'f') AC"


def test_the_engine_as_a_class_and_the_group_as_a_backend_keyword(kvb):
    from kovard._xarray import KovardBackendEntrypoint
    with xr.open_dataset(kvb, engine=KovardBackendEntrypoint, decode_cf=False,
                         backend_kwargs={"group": "filt/AC"}) as ds:
        assert ds["H"].dims == ("run", "f") and ds.attrs["analysis"] == "AC"


def test_a_monte_carlo_task_is_one_dataset(scratch):
    path = simulate(scratch, "rc_divider_mc.kvm")
    with kovard.open(path) as db:
        runs = db[MC].runs
        expected = np.stack([r["TR"]["v(out)"].values() for r in runs])
        t = runs[0]["TR"]["t"].values()
        parameters = {p: [r.parameters[p] for r in runs] for p in runs[0].parameters}
    with open_kvb(path, group=MC) as ds:
        assert ds["v(out)"].dims == ("run", "t") and ds.sizes == {"run": 10, "t": len(t)}
        assert ds["run"].values.tolist() == list(range(1, 11))
        np.testing.assert_array_equal(ds["t"].values, t)
        np.testing.assert_array_equal(ds["v(out)"].values, expected)
        assert set(parameters) == {"r1", "r2", "c1"}
        for name, values in parameters.items():
            assert ds[name].dims == ("run",) and ds[name].values.tolist() == values
        assert ds["v(out)"].attrs["units"] == "V" and ds["t"].attrs["units"] == "s"
        assert ds["file"].values.tolist() == [path] * 10
        # The analysis in a few lines: the spread of the output at 1 ms.
        spread = ds["v(out)"].sel(t=1e-3, method="nearest").std("run")
        assert 0 < float(spread) < 1
    with open_kvb(path, group=MC + "/TR") as by_analysis:
        assert by_analysis.attrs["analysis"] == "TR"


def test_an_ac_task_and_every_data_type(scratch, kvb):
    with open_kvb(simulate(scratch, "rc_lowpass_ac.kvm"), group="RC low-pass AC") as ac:
        assert ac["v(out)"].dtype == np.complex128 and ac["v(out)"].dims == ("run", "f")
        assert abs(ac["v(out)"].isel(run=0, f=0).item()) == pytest.approx(1, abs=0.01)
    with open_kvb(simulate(scratch, "logic_kinds.kvm"), group="Quantity kinds") as kinds:
        zone = kinds["zone"]
        assert zone.attrs["flag_values"].tolist() == [0, 1, 2]
        assert zone.attrs["flag_meanings"] == "low middle high"
        assert kinds["nodes"].dims == ("run", "t", "nodes_dim0")
        assert kinds["nodes_dim0"].values.tolist() == [0, 1]
    with kovard.open(kvb) as db:
        amp = db["amp"][0]["TR"]
        with open_kvb(kvb, group="amp", drop_variables="blob") as ds:
            assert "blob" not in ds
            expected = {"out": amp["out"].values(), "z": amp["z"].values(),
                        "n": amp["n"].values(), "mode": amp["mode"].values(),
                        "c": amp["c"].values(), "mat": amp["mat"].values()}
            for field in ("a", "b", "k"):
                expected[f"rec.{field}"] = amp["rec"].values()[field]
            for name, values in expected.items():
                assert ds[name].dtype == values.dtype, name
                np.testing.assert_array_equal(ds[name].values[0], values, err_msg=name)
            assert ds["out"].attrs == {"units": "V", "long_name": "output", "kovard_data_type": "real"}


def test_runs_of_different_lengths_share_a_step_dimension(kvb):
    with open_kvb(kvb, group="filt", drop_variables=["L"]) as ds:
        assert ds["v"].dims == ("run", "step") and ds["t"].dims == ("run", "step")
        assert "L" not in ds.coords and ds["R"].values.tolist() == [1000.0, 2000.0]
        np.testing.assert_array_equal(ds["t"].values, [[0, 0.5, 1, np.nan], [0, 0.5, 1, 1.5]])
        np.testing.assert_array_equal(ds["v"].values, [[0, 0.25, 0.5, np.nan], [0, 0.4, 0.6, 0.6]])


def test_a_parameter_named_like_a_channel_keeps_both(scratch):
    import _kovard_testing
    path = os.path.join(scratch, "clash.kvb")
    _kovard_testing.write(path, [dict(
        task_type=2, task="p", analysis_type=1, run=run, base="t", parameters={"v": 2.0 * run},
        channels=[("t", "s", "", 1, [0.0, 1.0], False), ("v", "V", "", 1, [run, run], False)])
        for run in (1, 2)])
    with open_kvb(path, group="p") as ds:
        assert ds["v"].dims == ("run", "t") and ds["v"].values.tolist() == [[1, 1], [2, 2]]
        assert ds["v_parameter"].values.tolist() == [2.0, 4.0]


@pytest.mark.parametrize("group,message", [
    ("nope", "no task 'nope'"),
    ("filt/DC", "no run of task 'filt' has an analysis 'DC'"),
    (None, "choose one with group="),
])
def test_groups_that_are_not_there(kvb, group, message):
    with pytest.raises((KeyError, ValueError), match=message):
        open_kvb(kvb, group=group)


def test_opening_reads_no_values_and_indexing_reads_windows(scratch):
    from kovard import _xarray
    path = simulate(scratch, "rc_divider_mc.kvm")
    before = _xarray.read_count()
    ds = open_kvb(path, group=MC)
    assert _xarray.read_count() == before and not ds["v(out)"].variable._in_memory
    whole = ds["v(out)"].values
    assert _xarray.read_count() == before + 10
    with open_kvb(path, group=MC, cache=False) as lazy:
        cases = [(dict(run=3), np.s_[3]),
                 (dict(t=slice(5, 40, 3)), np.s_[:, 5:40:3]),
                 (dict(run=[7, 0, 2], t=[9, 1, 1]), np.ix_([7, 0, 2], [9, 1, 1])),
                 (dict(run=slice(None, None, -2), t=-1), np.s_[::-2, -1]),
                 (dict(run=slice(2, 2)), np.s_[2:2])]
        for key, index in cases:
            np.testing.assert_array_equal(lazy["v(out)"].isel(key).values, whole[index],
                                          err_msg=str(key))
        # Vectorized (pointwise) selection.
        points = lazy["v(out)"].isel(run=xr.DataArray([1, 4]), t=xr.DataArray([10, 20]))
        np.testing.assert_array_equal(points.values, whole[[1, 4], [10, 20]])
    ds.close()


def test_chunks_give_dask_arrays_that_pickle(scratch):
    pytest.importorskip("dask")
    path = simulate(scratch, "rc_divider_mc.kvm")
    with open_kvb(path, group=MC) as eager, open_kvb(path, group=MC, chunks={"run": 3}) as ds:
        assert ds["v(out)"].chunks[0] == (3, 3, 3, 1)
        again = pickle.loads(pickle.dumps(ds))
        xr.testing.assert_identical(again.compute(), eager.load())
        import dask
        with dask.config.set(scheduler="threads", num_workers=4):
            threaded = (ds["v(out)"] * 2).compute()
        np.testing.assert_array_equal(threaded.values, eager["v(out)"].values * 2)


def test_the_hdf5_export_opens_in_h5netcdf_with_the_same_values(scratch):
    pytest.importorskip("h5netcdf")
    for model in ("rc_divider_mc.kvm", "rc_lowpass_ac.kvm", "logic_kinds.kvm"):
        path = simulate(scratch, model)
        h5 = path[:-4] + ".h5"
        if not os.path.exists(h5):
            subprocess.run([program("KOVARD_KVB"), "export", path, h5], check=True,
                           capture_output=True)
        with kovard.open(path) as db:
            (task,) = db.tasks
            analysis = task.runs[0].keys()[0]
        with open_kvb(path, group=task.name) as ours:
            for i, number in enumerate(ours["run"].values):
                group = f"{task.name}/run_{number}/{analysis}"
                with xr.open_dataset(h5, engine="h5netcdf", group=group) as theirs:
                    mine = ours.isel(run=i)
                    assert set(theirs.variables) <= set(mine.variables), group
                    for name, var in theirs.variables.items():
                        np.testing.assert_array_equal(var.values, mine[name].values, err_msg=name)
                        assert var.dims == mine[name].dims, name
                        assert var.attrs.get("units") == mine[name].attrs.get("units"), name


def simulate_jobs(scratch, jobs, runs):
    """Result files of the Monte Carlo example written by separate simulator processes
    at the same time, each with its own seed."""
    with open(os.path.join(EXAMPLES, "rc_divider_mc.kvm")) as f:
        model = f.read().replace(".mc 10 12345", "")
    procs, paths = [], []
    for job in range(jobs):
        kvm = os.path.join(scratch, f"job{job}.kvm")
        with open(kvm, "w") as f:
            f.write(model + f".mc {runs} {1000 + job}\n")
        out = os.path.join(scratch, f"job{job}.kvb")
        if os.path.exists(out):
            os.remove(out)
        procs.append(subprocess.Popen([program("KOVARD_SIM"), kvm, "--out", out],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        paths.append(out)
    for p in procs:
        assert p.wait(timeout=120) == 0, p.stderr.read()
    return paths


def test_files_of_separate_jobs_on_a_local_cluster(scratch):
    distributed = pytest.importorskip("distributed")
    paths = simulate_jobs(scratch, jobs=3, runs=2)
    serial = [open_kvb(p, group=MC).load() for p in paths]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        ds = xr.open_mfdataset(paths, engine="kovard", group=MC, combine="nested",
                               concat_dim="run", parallel=True, data_vars="minimal",
                               coords="minimal", compat="override")
        both = kovard.open_runs(os.path.join(scratch, "job*.kvb"), MC)
        assert ds.sizes["run"] == 6 and both.sizes["run"] == 6
        values = ds["v(out)"].compute()
        xr.testing.assert_identical(both.compute(), ds.compute())
    # Run numbers repeat across files: the file tells them apart.
    assert ds["run"].values.tolist() == [1, 2] * 3
    assert ds["file"].values.tolist() == [p for p in paths for _ in range(2)]
    np.testing.assert_array_equal(values.values, np.concatenate([s["v(out)"].values for s in serial]))
    assert ds["r1"].values.tolist() == [v for s in serial for v in s["r1"].values.tolist()]
    # Different seeds, different resistors.
    assert len(set(ds["r1"].values.tolist())) == 6
