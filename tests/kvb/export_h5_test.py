"""kvb export to HDF5, read back with h5py and compared with what the Python reader
(kovard.open) reads from the database itself.

    export_h5_test.py KVB KOVARD_SIM FIXTURES TMP

Exports the sound fixtures and databases recorded by kovard-sim from bundled
examples, then checks for every task, run, analysis and channel: the group
structure, the names (as HDF5 member names may hold them), the attributes and the
samples, dtype included; and what netCDF tools need: members in the order they were
made (runs 0, 1, 2, ..., 10), the base channel as the dimension scale of the steps,
scales of the indices of array dimensions, CF units and long names, and named
enumeration types with flag values and meanings.
"""

import os
import shutil
import subprocess
import sys

SKIP = 77
try:
    import h5py
    import numpy as np
    import kovard
except ImportError as e:  # the package is not built, or h5py is missing
    print(f"skipped: {e}")
    sys.exit(SKIP)

KVB, SIM, FIXTURES, TMP = sys.argv[1:5]
SOURCE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(SOURCE, "..", "..", "tools", "sim", "examples")


def member_names(names):
    """The HDF5 member names kvb export gives to names in stored order."""
    taken, out = set(), []
    for name in names:
        n = name.replace("/", "\u2215").replace("\0", "_")
        if n in ("", "."):
            n += "_"
        if n in taken:
            k = 2
            while f"{n}_{k}" in taken:
                k += 1
            n = f"{n}_{k}"
        taken.add(n)
        out.append(n)
    return out


def same_values(expected, actual):
    assert expected.dtype == actual.dtype, (expected.dtype, actual.dtype)
    assert expected.shape == actual.shape, (expected.shape, actual.shape)
    if expected.dtype.names:
        for field in expected.dtype.names:
            same_values(expected[field], actual[field])
    else:
        np.testing.assert_array_equal(expected, actual)  # NaN equals NaN here


def check(db_path, h5_path):
    problems = []
    with kovard.open(db_path) as db, h5py.File(h5_path, "r") as h5:
        assert h5.attrs["format_version"] == db.version
        tasks = db.tasks
        assert sorted(h5.keys()) == sorted(member_names(t.name for t in tasks))
        for task, tname in zip(tasks, member_names(t.name for t in tasks)):
            tg = h5[tname]
            assert tg.attrs["type"] == task.type and tg.attrs["type_name"] == task.type_name
            runs = task.runs
            rnames = member_names(f"run_{r.number & 0xFFFFFFFF}" for r in runs)
            # Groups list their members in the order they were made.
            assert list(tg.keys()) == rnames
            for run, rname in zip(runs, rnames):
                rg = tg[rname]
                assert rg.attrs["number"] == run.number
                assert rg.attrs["date"] == run.date.strftime("%Y-%m-%d %H:%M:%S")
                params = {k: v for k, v in rg.attrs.items() if k not in ("number", "date")}
                assert params == run.parameters, (params, run.parameters)
                analyses = run.analyses
                anames = member_names(a.name for a in analyses)
                assert list(rg.keys()) == anames
                for analysis, aname in zip(analyses, anames):
                    ag = rg[aname]
                    assert ag.attrs["type"] == analysis.type
                    assert ag.attrs["base_channel"] == analysis.base_channel
                    channels = analysis.channels
                    cnames = member_names(c.name for c in channels)
                    base = next((n for c, n in zip(channels, cnames)
                                 if c.name == analysis.base_channel and c.data_type_code == 1), None)
                    extra = set()
                    for channel, cname in zip(channels, cnames):
                        where = f"{db_path}: {ag.name}/{cname}"
                        if channel.data_type_code == 0:
                            assert cname not in ag, where + ": a free channel was exported"
                            continue
                        ds = ag[cname]
                        assert ds.attrs["unit"] == channel.unit, where
                        assert ds.attrs["info"] == channel.info, where
                        assert ds.attrs["data_type"] == channel.data_type, where
                        assert ds.attrs.get("name", cname) == channel.name, where
                        assert ds.attrs.get("units", "") == channel.unit, where
                        assert ds.attrs.get("long_name", "") == channel.info, where
                        if base is not None and base in ag:
                            scale = ag[base]
                            if cname == base:
                                assert h5py.h5ds.is_scale(ds.id), where
                            else:
                                assert h5py.h5ds.is_attached(ds.id, scale.id, 0), where
                        for i in range(1, ds.ndim):
                            extra.add(f"{cname}_dim{i - 1}")
                            scale = ag[f"{cname}_dim{i - 1}"]
                            assert h5py.h5ds.is_attached(ds.id, scale.id, i), where
                            assert scale[()].tolist() == list(range(ds.shape[i])), where
                        if channel.meanings:
                            extra.add(f"{cname}_enum")
                            assert isinstance(ag[f"{cname}_enum"], h5py.Datatype), where
                            names = h5py.check_enum_dtype(ds.dtype)
                            assert names == {t: v for v, t in channel.meanings}, (where, names)
                            assert ds.attrs["flag_values"].tolist() == [v for v, _ in channel.meanings]
                            assert ds.attrs["flag_meanings"].split() == [
                                "_".join(t.split()) for _, t in channel.meanings]
                        try:
                            same_values(channel.values(), ds[()])
                        except AssertionError as e:
                            problems.append(f"{where}: {e}")
                    exported = {c for c, ch in zip(cnames, channels) if ch.data_type_code != 0} | extra
                    assert set(ag.keys()) == exported, (where, sorted(ag.keys()))
    return problems


def export(db_path, name):
    out = os.path.join(TMP, name + ".h5")
    r = subprocess.run([KVB, "export", db_path, out], capture_output=True, text=True)
    assert r.returncode == 0, f"kvb export {db_path}: {r.returncode} {r.stderr}"
    return out, r.stderr


def main():
    shutil.rmtree(TMP, ignore_errors=True)
    os.makedirs(TMP)
    inputs = [(os.path.join(FIXTURES, f), f[:-4]) for f in ("good.kvb", "v3.kvb", "v3_gaps.kvb", "names.kvb")]
    # Recorded examples: every kind of quantity, an AC analysis, several runs
    # with parameters.
    for model in ("logic_kinds", "rc_lowpass_ac", "rc_divider_mc"):
        db = os.path.join(TMP, model + ".kvb")
        r = subprocess.run([SIM, os.path.join(EXAMPLES, model + ".kvm"), "--out", db],
                           capture_output=True, text=True)
        assert r.returncode == 0, f"kovard-sim {model}: {r.stderr}"
        inputs.append((db, model))
    problems = []
    for db, name in inputs:
        out, stderr = export(db, name)
        problems += check(db, out)
        if name == "names":
            assert "blob: data type free" in stderr, stderr
    # The complex samples read as complex, the array of arrays with its dimensions.
    with h5py.File(os.path.join(TMP, "good.h5"), "r") as h5:
        assert h5["filter/run_2/AC/H"].dtype == np.complex128
        assert h5["bus/run_0/TR/r"].dtype.names == ("x", "k", "z")
    # Steps that a version-3 table does not name are NaN.
    with h5py.File(os.path.join(TMP, "v3_gaps.h5"), "r") as h5:
        assert np.isnan(h5["amp/run_0/TR/out"][()]).tolist() == [False, True] * 3
    with h5py.File(os.path.join(TMP, "names.h5"), "r") as h5:
        assert h5["names/run_0/TR/m"].shape == (3, 2, 2)
        assert h5["names/run_0/TR/x\u2215y_2"].attrs["name"] == "x/y"
    for p in problems:
        print(p)
    if problems:
        return 1
    shutil.rmtree(TMP, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
