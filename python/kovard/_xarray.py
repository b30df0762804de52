"""The xarray backend of results databases (engine "kovard").

    >>> import xarray as xr
    >>> ds = xr.open_dataset("mc.kvb", engine="kovard", group="Monte Carlo")
    >>> ds["v(out)"].sel(t=1e-3).mean("run")

One Dataset per task and analysis (``group="TASK"`` or ``group="TASK/ANALYSIS"``;
the task's first analysis by default). The runs are the dimension ``run`` with their
numbers as coordinate, their parameters as coordinates along ``run`` and the file
as the coordinate ``file``. The base channel is the step dimension and its
coordinate when every run has the same base values; otherwise the step dimension is
``step`` and the base channel a coordinate over (run, step), padded with NaN.
Channels are variables with the attributes ``units`` and ``long_name`` (from the
info text); enumerations carry ``flag_values`` and ``flag_meanings``; records give
one variable per field (``rec.a``) and arrays one dimension per level.

Opening reads the descriptions and the base channels only; the values of a variable
are read when it is indexed, each run through the windowed reader, so that only the
steps asked for are read. ``chunks=`` gives Dask arrays; the variables pickle (a
file manager reopens the database in each process), so Dask's workers read them.
Like ``kovard.Database``, a Dataset is one view of the file: its runs and steps are
those of the file when it was opened, whatever a writer adds later.
"""

import os
import threading

import numpy as np

from . import _reader

try:
    from xarray.backends import BackendArray, BackendEntrypoint, CachingFileManager
    from xarray.core import indexing
except ImportError:  # without xarray the rest of the package works
    BackendArray = BackendEntrypoint = object
    CachingFileManager = indexing = None

__all__ = ["KovardBackendEntrypoint", "open_dataset_from", "read_count"]

_reads_lock = threading.Lock()
_read_total = [0]


def read_count():
    """Windowed reads this process has made for xarray variables (for tests)."""
    return _read_total[0]


def _count_read():
    with _reads_lock:
        _read_total[0] += 1


def _open_for_xarray(path, mode="r"):
    """The opener of the file manager: any mode reads (the file is opened read-only)."""
    return _reader.Database(path)


def _leaves(name, dtype):
    """[(variable name, field path, element dtype, element shape)] of samples of
    dtype: structured types one leaf per field (name.field), sub-arrays of numbers
    one leaf with their dimensions, sub-arrays of records one leaf per element."""
    if dtype.names:
        out = []
        for field in dtype.names:
            for var, path, elem, shape in _leaves(f"{name}.{field}", dtype.fields[field][0]):
                out.append((var, (field,) + path, elem, shape))
        return out
    base, shape = _reader._element(dtype)
    if base.names:
        out = []
        for index in np.ndindex(*shape):
            label = name + "".join(f"[{i}]" for i in index)
            for var, path, elem, sub in _leaves(label, base):
                out.append((var, (index,) + path, elem, sub))
        return out
    return [(name, (), base, shape)]


def _extract(values, path):
    for part in path:
        values = values[part] if isinstance(part, str) else values[(slice(None),) + part]
    return values


def _padded_dtype(dtype):
    """The type that holds dtype's values and NaN."""
    if dtype.kind in "fc":
        return dtype
    return np.dtype(np.float64)


def _fill(dtype):
    if dtype.kind in "fc":
        return np.nan
    if dtype.kind == "S":
        return b""
    return 0


class _RunSource:
    """Where one run's samples of a channel are: picklable plain values."""

    __slots__ = ("table", "code", "size", "steps", "sample_dtype", "view")

    def __init__(self, channel):
        self.table = channel._dataset_table
        self.code = channel.data_type_code
        self.size = channel._value_size
        self.steps = len(channel)
        self.sample_dtype = channel.sample_dtype
        self.view = channel.analysis._view()

    def sample_dtype_or_none(self):
        """The numpy type the window reader gives for this source."""
        if self.code in (4, 8):
            return self.sample_dtype
        return np.dtype(_reader._SCALAR_DTYPES.get(self.code, "u1"))

    def __getstate__(self):
        return tuple(getattr(self, k) for k in self.__slots__)

    def __setstate__(self, state):
        for k, v in zip(self.__slots__, state):
            setattr(self, k, v)


if indexing is not None:
    _whole_keys = {}

    class _LazyArray(indexing.LazilyIndexedArray):
        """xarray's lazily indexed array, made cheaply for files of many channels:
        the key of the whole array is shared, and the shape is worked out once
        (xarray asks for it many times while it builds a Dataset)."""

        __slots__ = ("shape",)  # of each array, in place of the parent's property

        def __init__(self, array, key=None):
            if key is None:
                key = _whole_keys.get(array.ndim)
                if key is None:
                    key = _whole_keys[array.ndim] = indexing.BasicIndexer((slice(None),) * array.ndim)
            super().__init__(array, key)
            self.shape = indexing.LazilyIndexedArray.shape.fget(self)


class KovardArray(BackendArray):
    """The values of one channel (or one field of it) over (run, step, ...)."""

    __slots__ = ("manager", "sources", "path", "dtype", "shape")

    def __init__(self, manager, sources, steps, path, dtype, elem_shape):
        self.manager = manager
        self.sources = sources
        self.path = path
        self.dtype = np.dtype(dtype)
        self.shape = (len(sources), steps) + tuple(elem_shape)

    def __getitem__(self, key):
        return indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._raw)

    def _raw(self, key):
        runs = _as_index(key[0], self.shape[0])
        steps = _as_index(key[1], self.shape[1])
        rest = tuple(key[2:])
        db = self.manager.acquire(needs_lock=False)
        chosen = np.atleast_1d(runs)
        out = np.empty((chosen.size, _count(steps)) + self.shape[2:], dtype=self.dtype)
        with db.reading():
            for i, r in enumerate(chosen):
                self._run(db, self.sources[int(r)], steps, out[i])
        out = out[(slice(None), slice(None)) + rest]
        if isinstance(steps, (int, np.integer)):
            out = out[:, 0]
        return out[0] if np.ndim(runs) == 0 else out

    def _run(self, db, source, steps, out):
        """The samples of one run at steps (a range or positions) into out."""
        wanted = steps if isinstance(steps, range) else np.atleast_1d(steps)
        have = 0 if source is None else source.steps
        if isinstance(wanted, range) and wanted.step == 1:
            lo, hi = wanted.start, min(wanted.stop, have)
            inside = max(hi - lo, 0)
            if inside:
                _count_read()
                if not self.path and out.dtype == source.sample_dtype_or_none():
                    db._db.window(source.table, source.code, source.size, lo, hi, source.sample_dtype,
                                  out[:inside], view=source.view)
                else:
                    block = db._db.window(source.table, source.code, source.size, lo, hi,
                                          source.sample_dtype, view=source.view)
                    out[:inside] = _extract(block, self.path)
            out[inside:] = _fill(self.dtype)
            return
        wanted = np.asarray(wanted)
        inside = wanted < have
        out[~inside] = _fill(self.dtype)
        if inside.any():
            lo, hi = int(wanted[inside].min()), int(wanted[inside].max()) + 1
            _count_read()
            block = db._db.window(source.table, source.code, source.size, lo, hi, source.sample_dtype,
                                  view=source.view)
            out[inside] = _extract(block, self.path)[wanted[inside] - lo]


def _count(steps):
    return 1 if isinstance(steps, (int, np.integer)) else len(steps)


def _as_index(k, n):
    """An int, a range or an array of positions for an outer indexing key."""
    if isinstance(k, (int, np.integer)):
        return int(k)
    if isinstance(k, slice):
        return range(*k.indices(n))
    return np.asarray(k)


def _split_group(db, group):
    """(task, analysis name or None) of a group "TASK" or "TASK/ANALYSIS"."""
    if group is None:
        tasks = db.tasks
        if len(tasks) != 1:
            names = ", ".join(repr(t.name) for t in tasks)
            raise ValueError(f"{db.path} holds the tasks {names}: choose one with group=")
        return tasks[0], None
    group = group.strip("/")
    if group in db:
        return db[group], None
    task, _, analysis = group.rpartition("/")
    if task and task in db:
        return db[task], analysis
    return db[group], None  # raises the KeyError with the close names


def _meanings_attrs(channel):
    if not channel.meanings:
        return {}
    values = np.array([v for v, _ in channel.meanings], dtype=np.int32)
    texts = " ".join("_".join(t.split()) or str(v) for v, t in channel.meanings)
    return {"flag_values": values, "flag_meanings": texts}


def open_dataset_from(path, group=None, drop_variables=None, lock=None):
    """The Dataset of one task and analysis of the database at path."""
    with _reader.bulk_objects():
        return _open_dataset(os.fspath(path), group, drop_variables, lock)


def _open_dataset(path, group, drop_variables, lock):
    import xarray as xr

    manager = CachingFileManager(_open_for_xarray, path, mode="r", lock=lock)
    db = manager.acquire(needs_lock=False)
    task, analysis = _split_group(db, group)
    analysis, chosen = task.runs_with(analysis)
    if isinstance(drop_variables, str):
        drop_variables = [drop_variables]
    drop = set(drop_variables or ())

    analyses = [a for _, a in chosen]
    base_name = analyses[0].base_channel
    bases = []
    for a in analyses:
        base = a.get(a.base_channel)
        bases.append(np.asarray(base.values(), dtype=np.float64) if base is not None
                     else np.arange(a.num_samples, dtype=np.float64))
    steps = max((len(b) for b in bases), default=0)
    same = all(len(b) == len(bases[0]) and np.array_equal(b, bases[0], equal_nan=True)
               for b in bases) and all(a.base_channel == base_name for a in analyses)

    # The steps are named after what the base channel holds (a DC sweep's source),
    # unless a channel has that name already.
    base_channel = analyses[0].get(base_name)
    base_attrs = base_channel.attrs if base_channel is not None else {}
    label, unit = analyses[0].base_label
    channel_names = {c.name for a in analyses for c in a.channels}
    if label != base_name and label not in channel_names and label not in ("run", "step"):
        base_attrs = {"units": unit} if unit else {}
        base_attrs["kovard_base_channel"] = base_name
        base_name = label
    step_dim = base_name if same else "step"

    coords = {"run": ("run", np.array([r.number for r, _ in chosen], dtype=np.int64))}
    if same:
        coords[base_name] = xr.Variable((base_name,), bases[0], base_attrs)
    else:
        grid = np.full((len(bases), steps), np.nan)
        for i, b in enumerate(bases):
            grid[i, :len(b)] = b
        coords["step"] = ("step", np.arange(steps, dtype=np.int64))
        coords[base_name] = xr.Variable(("run", "step"), grid, base_attrs)
    parameters = list(dict.fromkeys(p for r, _ in chosen for p in r.parameters))
    taken = set(coords) | {c.name for a in analyses for c in a.channels} | {"file", "date"}
    for p in parameters:
        if p in drop:
            continue
        # A parameter named like a channel keeps both, the parameter renamed.
        name = p
        while name in taken:
            name += "_parameter"
        taken.add(name)
        coords[name] = ("run", np.array([r.parameters.get(p, np.nan) for r, _ in chosen],
                                        dtype=np.float64))
    coords["file"] = ("run", np.array([path] * len(chosen), dtype=object))
    coords["date"] = ("run", np.array([np.datetime64(r.date.replace(tzinfo=None), "s")
                                       for r, _ in chosen], dtype="datetime64[ns]"))

    # Channels in the order of their first appearance over the runs.
    order = {}
    for a in analyses:
        for c in a.channels:
            if c.name != analyses[0].base_channel:
                order.setdefault(c.name, c)
    by_name = [a._lookup_index() for a in analyses]
    variables = {}
    for name, first in order.items():
        sources = []
        for members in by_name:
            c = members.get(name)
            sources.append(_RunSource(c) if c is not None and c.data_type_code == first.data_type_code
                           else None)
        ragged = any(s is None or s.steps != steps for s in sources)
        code = first.data_type_code
        if code == 0:
            leaves = [(name, (), np.dtype("u1"), (first._value_size,))]
        elif code in (4, 8):
            if first.sample_dtype is None:
                continue  # no readable description: nothing to show the values as
            leaves = _leaves(name, first.sample_dtype)
        else:
            leaves = [(name, (), first.dtype, ())]
        for var, field_path, elem, shape in leaves:
            if var in drop or var in coords:
                continue
            dtype = _padded_dtype(elem) if ragged else elem
            dims = ("run", step_dim) + tuple(f"{var}_dim{i}" for i in range(len(shape)))
            for dim, size in zip(dims[2:], shape):
                coords.setdefault(dim, (dim, np.arange(size, dtype=np.int32)))
            attrs = dict(first.attrs) if var == name or code in (4, 8) else {}
            if code == 5:
                attrs.update(_meanings_attrs(first))
            attrs["kovard_data_type"] = first.data_type
            data = _LazyArray(
                KovardArray(manager, sources, steps, field_path, dtype, shape))
            variables[var] = xr.Variable(dims, data, attrs, fastpath=True)
    attrs = {"task": task.name, "task_type": task.type_name or str(task.type),
             "analysis": analysis, "base_channel": analyses[0].base_channel, "source": path}
    if task.status is not None:
        attrs["status"] = task.status
    ds = xr.Dataset(variables, coords=coords, attrs=attrs)
    ds.set_close(manager.close)
    return ds


class KovardBackendEntrypoint(BackendEntrypoint):
    """Results databases of Kovard (".kvb"): group="TASK" or "TASK/ANALYSIS"."""

    description = "Open Kovard results databases (.kvb) in xarray"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "group")

    def open_dataset(self, filename_or_obj, *, drop_variables=None, group=None):
        return open_dataset_from(filename_or_obj, group=group, drop_variables=drop_variables)

    def guess_can_open(self, filename_or_obj):
        try:
            return os.fspath(filename_or_obj).lower().endswith(".kvb")
        except TypeError:
            return False
