"""The tree of a results database: tasks, their runs, the analyses of a run and
the channels of an analysis, whose samples are read one channel at a time."""

import contextlib
import datetime
import gc
import operator
import os
import threading

import numpy as np

from . import _kovard
from ._kovard import KvbError
from ._mapping import Group

__all__ = ["open", "Database", "Task", "Run", "Analysis", "Channel", "NotFoundError"]


class NotFoundError(KvbError, KeyError):
    """The database holds no task, run, analysis or channel of that name or number."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


@contextlib.contextmanager
def bulk_objects():
    """Without the cyclic garbage collector while many objects are made at once (the
    channels of an analysis of tens of thousands): its passes over the objects
    already made would cost more than making them. Nothing made here is cyclic
    garbage."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


@contextlib.contextmanager
def _one_session(db):
    """The reads through db (the extension's database object) in one read session,
    unless one runs already (it then goes on as its owner left it)."""
    began = db.begin_read_session()
    try:
        yield
    finally:
        if began:
            db.end_read_session()


class _Locked:
    """The extension's database object used by one thread at a time (the reads of
    Dask's threads take turns; the extension lets other Python threads run while
    it reads)."""

    def __init__(self, db):
        self._db = db
        self._lock = threading.RLock()

    def __getattr__(self, name):
        attr = getattr(self._db, name)
        if not callable(attr):
            return attr
        lock = self._lock

        def locked(*args, **kwargs):
            with lock:
                return attr(*args, **kwargs)
        return locked


# Names of the analysis types and of the channel data types, as the records store them.
ANALYSIS_TYPES = {1: "TR", 2: "DC", 3: "AC"}
DC_SWEEP = 2
DATA_TYPES = {0: "free", 1: "real", 2: "cplx", 4: "array", 5: "enum", 6: "integ",
              7: "char", 8: "record"}


def open(path):
    """Opens a results database read-only; use it as a context manager."""
    return Database(path)


def _first(items, match, missing):
    for item in items:
        if match(item):
            return item
    raise NotFoundError(missing)


class Database(Group):
    """A results database opened read-only.

    The records of a level are read when they are first asked for; samples are
    read each time ``Channel.values()`` is called or a channel is indexed, and are
    not kept. ``db["task"]`` and ``db["task/run/analysis/channel"]`` look members up.

    The object is one view of the file: the levels it has read (and an analysis's
    number of steps) stay as they were read while a writer changes the file, and
    samples are read for those steps only. Open the file again to see what a writer
    added since, and always after a task was recorded again: a read of an analysis
    that holds fewer steps now than the view raises ``RecordedAgainError`` (a
    ``KvbError``: it would need samples the file no longer holds), and one of a
    recording that holds as many or more gives the new recording's first steps in
    the view's shape.
    """

    _kind = "task"

    def __init__(self, path):
        self.path = os.fspath(path)
        self._db = _Locked(_kovard.Database(self.path))
        self._tasks = None

    def _members(self):
        return [(t.name, t) for t in self.tasks]

    def _where(self):
        return f"{self.path}"

    @property
    def version(self):
        """The format version of the file."""
        return self._db.version

    @property
    def closed(self):
        return self._db.closed

    @property
    def tasks(self):
        """The tasks in stored order."""
        if self._tasks is None:
            self._tasks = [Task(self, r) for r in self._db.tasks()]
        return list(self._tasks)

    def task(self, name):
        """The first task of that name (names are compared exactly)."""
        return _first(self.tasks, lambda t: t.name == name,
                      f"no task {name!r} in {self.path}")

    def read(self, task, channel, run=None, analysis=None):
        """The samples of one channel; see ``Task.run`` and ``Run.analysis`` for
        how run and analysis are chosen."""
        return self.task(task).run(run).analysis(analysis).channel(channel).values()

    @contextlib.contextmanager
    def reading(self):
        """A run of reads that opens the file once: within it the file stays open
        from one read to the next, for at most about 100 ms at a time or until a
        writer waits for it."""
        with _one_session(self._db):
            yield self

    def close(self):
        self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else f"version {self.version}"
        return f"<kovard.Database {self.path!r} ({state})>"


class Task(Group):
    """One task (experiment): ``name``, ``type`` (code), ``type_name``, ``runs``,
    ``task_data`` (its named texts, such as ``sweep`` and ``sweep unit`` of a DC
    sweep) and ``status`` (why its recording stopped early, else None);
    ``task[n]`` is the run numbered n."""

    _kind = "run"

    def __init__(self, database, record):
        self.database = database
        self.name = record["name"]
        self.type = record["type"]
        self.type_name = record["type_name"]
        self._run_table = record["run_table"]
        self._task_data_table = record.get("task_data", "")
        self._runs = None
        self._task_data = None

    @property
    def task_data(self):
        if self._task_data is None:
            self._task_data = dict(self.database._db.task_values(self._task_data_table))
        return dict(self._task_data)

    @property
    def status(self):
        return self.task_data.get("status")

    @property
    def runs(self):
        if self._runs is None:
            self._runs = [Run(self, r) for r in self.database._db.runs(self._run_table)]
        return list(self._runs)

    def run(self, number=None):
        """The run of that number; without a number the task's only run."""
        runs = self.runs
        if number is None:
            if len(runs) == 1:
                return runs[0]
            if not runs:
                raise NotFoundError(f"task {self.name!r} has no runs")
            numbers = ", ".join(str(r.number) for r in runs)
            raise ValueError(f"task {self.name!r} has the runs {numbers}: choose one with run=")
        return _first(runs, lambda r: r.number == number,
                      f"task {self.name!r} has no run {number}")

    def _members(self):
        return [(r.number, r) for r in self.runs]

    def _where(self):
        return f"task {self.name!r}"

    def _key(self, key):
        if isinstance(key, str):
            try:
                return int(key)
            except ValueError:
                raise KeyError(key) from None
        try:
            return operator.index(key)
        except TypeError:
            raise KeyError(key) from None

    def runs_with(self, analysis=None):
        """(name, [(run, analysis)]) of the runs that have the analysis of that name
        (without a name: the first analysis of the first run that has one)."""
        runs = self.runs
        if analysis is None:
            names = [a.name for r in runs for a in r.analyses]
            if not names:
                raise NotFoundError(f"task {self.name!r} has no analyses")
            analysis = names[0]
        chosen = [(r, r[analysis]) for r in runs if analysis in r]
        if not chosen:
            raise NotFoundError(f"no run of task {self.name!r} has an analysis {analysis!r}")
        return analysis, chosen

    def to_pandas(self, analysis=None):
        """Every run's analysis (a name; the first analysis of the first run by
        default) in one DataFrame of long format: a column ``run``, the run
        parameters as columns (NaN where a run has no such parameter), the base
        channel and the other channels as ``Analysis.to_pandas`` gives them."""
        from ._tables import task_frame
        with _one_session(self.database._db):
            return task_frame(self, analysis)

    def __repr__(self):
        return (f"<kovard.Task {self.name!r} type {self.type_name or self.type}, "
                f"{len(self.runs)} runs>")


class Run(Group):
    """One run of a task: ``number``, ``date`` (UTC), ``parameters`` and ``analyses``;
    ``run["TR"]`` is the analysis of that name."""

    _kind = "analysis"

    def __init__(self, task, record):
        self.task = task
        self.number = record["number"]
        self.date = datetime.datetime.fromtimestamp(record["date"], datetime.timezone.utc)
        self._analysis_table = record["analysis_table"]
        self._exp_data = record["exp_data"]
        self._analyses = None
        self._parameters = None

    @property
    def parameters(self):
        """The experiment parameters {name: value}; the first of a repeated name counts."""
        if self._parameters is None:
            params = {}
            for name, value, _ in self.task.database._db.parameters(self._exp_data):
                params.setdefault(name, value)
            self._parameters = params
        return dict(self._parameters)

    @property
    def analyses(self):
        if self._analyses is None:
            db = self.task.database._db
            self._analyses = [Analysis(self, r) for r in db.analyses(self._analysis_table)]
        return list(self._analyses)

    def analysis(self, which=None):
        """An analysis by name ("TR") or type code (1); without either the last one."""
        analyses = self.analyses
        where = f"run {self.number} of task {self.task.name!r}"
        if which is None:
            if not analyses:
                raise NotFoundError(f"{where} has no analyses")
            return analyses[-1]
        if isinstance(which, str):
            return _first(analyses, lambda a: a.name == which, f"{where} has no analysis {which!r}")
        return _first(analyses, lambda a: a.type == which, f"{where} has no analysis of type {which}")

    def _members(self):
        return [(a.name, a) for a in self.analyses]

    def _where(self):
        return f"run {self.number} of task {self.task.name!r}"

    def __repr__(self):
        names = ", ".join(self.keys())
        return f"<kovard.Run {self.number} of {self.task.name!r}: {names}>"


class Analysis(Group):
    """One analysis of a run: ``name``, ``type``, ``base_channel`` and ``channels``;
    ``analysis["v(out)"]`` is the channel of that name."""

    _kind = "channel"

    def __init__(self, run, record):
        self.run = run
        self.name = record["name"]
        self.type = record["type"]
        self.base_channel = record["base_channel"]
        self._channel_table = record["channel_table"]
        self._channels = None
        self._samples = None

    @property
    def _db(self):
        return self.run.task.database._db

    @property
    def base_label(self):
        """(name, unit) of what the base channel holds: a DC sweep's swept source
        and its unit as the task data ``sweep`` and ``sweep unit`` name them (its
        base channel is stored as ``t``), else the base channel's own name and
        unit."""
        if self.type == DC_SWEEP:
            data = self.run.task.task_data
            if data.get("sweep"):
                return data["sweep"], data.get("sweep unit", "")
        base = self.get(self.base_channel)
        return self.base_channel, base.unit if base is not None else ""

    @property
    def channels(self):
        if self._channels is None:
            with bulk_objects():
                self._channels = [Channel(self, r) for r in self._db.channels(self._channel_table)]
        return list(self._channels)

    def channel(self, name):
        """The first channel of that name (names are compared exactly)."""
        return _first(self.channels, lambda c: c.name == name,
                      f"analysis {self.name!r} of run {self.run.number} of task "
                      f"{self.run.task.name!r} has no channel {name!r}")

    def base(self):
        """The base channel: the channel that base_channel names, else the first."""
        channels = self.channels
        if not channels:
            raise NotFoundError(f"analysis {self.name!r} of run {self.run.number} of task "
                                f"{self.run.task.name!r} has no channels")
        for c in channels:
            if c.name == self.base_channel:
                return c
        return channels[0]

    def plot(self, *channels, path=None, **options):
        """Draws channels (names or Channel objects; none: every numeric channel)
        over the base channel with matplotlib; see ``kovard.plot``."""
        from .plot import plot
        return plot(self, list(channels) if channels else None, path=path, **options)

    def steps_between(self, low, high):
        """The steps at which the base channel (rising or falling) lies between low
        and high, inclusive, as a slice for indexing the channels:
        ``tr["v(out)"][tr.steps_between(1e-3, 2e-3)]``. Found by binary search
        over the base channel's entries, without reading it whole."""
        base = self.base()
        first, last = self._db.step_window(base._dataset_table, self.num_samples,
                                           float(low), float(high), view=self._view())
        return slice(first, last)

    def _view(self):
        """What a read of this analysis's channels names of the view: its channel
        table and its steps (the reader refuses the read when the file no longer
        holds them)."""
        return (self._channel_table, self.num_samples)

    @property
    def num_samples(self):
        """Samples of every channel: the stored entries of the first channel."""
        if self._samples is None:
            self._samples = self._db.sample_count(self._channel_table)
        return self._samples

    def to_pandas(self):
        """Every channel in a DataFrame indexed by the base channel: arrays and
        records one column per element (``name[i]``, ``name.field``, as the CSV
        export names them), enumerations as ``pandas.Categorical`` of their
        meanings, characters as text, free channels as the bytes of each step; the
        units in ``frame.attrs["units"]`` ({column: unit})."""
        from ._tables import analysis_frame
        with _one_session(self._db):
            return analysis_frame(self)

    def _members(self):
        return [(c.name, c) for c in self.channels]

    def _where(self):
        return f"analysis {self.name!r} of run {self.run.number} of task {self.run.task.name!r}"

    def __repr__(self):
        return (f"<kovard.Analysis {self.name!r} of run {self.run.number} of "
                f"{self.run.task.name!r}: {len(self.channels)} channels over "
                f"{self.base_channel!r}, {self.num_samples} steps>")


class Channel:
    """One recorded quantity: ``name``, ``unit``, ``info``, ``data_type`` (its name as
    stored, "real", "cplx", ...) and ``data_type_code``."""

    def __init__(self, analysis, record):
        self.analysis = analysis
        self.name = record["name"]
        self.unit = record["unit"]
        self.info = record["info"]
        self.data_type_code = record["data_type"]
        self.data_type = record["data_type_name"] or DATA_TYPES.get(self.data_type_code, "")
        self._dataset_table = record["dataset_table"]
        self._value_size = record["value_size"]
        #: numpy type of one sample of an array or record channel (None otherwise).
        self.sample_dtype = record["dtype"]
        #: the meanings [(value, text)] of an enumeration channel.
        self.meanings = list(record.get("meanings", ()))

    def values(self):
        """The samples as a numpy array, one per step: float64 (real), complex128
        (complex), int32 (integer, enumeration) or uint8 (character). Records give a
        structured array with one field per field of the record, arrays one more
        dimension per level of the array. Free channels (data type 0), whose samples
        have no known structure, give their bytes: uint8 of shape (steps, value size)."""
        a = self.analysis
        return a._db.values(self._dataset_table, self.data_type_code, self._value_size,
                            a.num_samples, self.sample_dtype, view=a._view())

    def read(self, first=0, last=None):
        """The samples of the steps first to last - 1 (from 0; last: the end), read
        through the entries that hold at those steps only."""
        n = len(self)
        last = n if last is None else last
        if not 0 <= first <= last <= n:
            raise IndexError(f"steps {first} to {last} are outside the {n} steps of {self.name!r}")
        a = self.analysis
        return a._db.window(self._dataset_table, self.data_type_code, self._value_size, first,
                            last, self.sample_dtype, view=a._view())

    @property
    def dtype(self):
        """The numpy type of the values (of their elements for arrays of one type)."""
        code = self.data_type_code
        if code in (4, 8):
            return None if self.sample_dtype is None else _element(self.sample_dtype)[0]
        return np.dtype(_SCALAR_DTYPES.get(code, "u1"))

    @property
    def shape(self):
        """(steps,) and the array's dimensions, or the value size of free channels."""
        n = len(self)
        if self.data_type_code == 0:
            return (n, self._value_size)
        if self.data_type_code == 4 and self.sample_dtype is not None:
            return (n,) + _element(self.sample_dtype)[1]
        return (n,)

    @property
    def ndim(self):
        return len(self.shape)

    @property
    def size(self):
        return int(np.prod(self.shape, dtype=np.int64))

    @property
    def attrs(self):
        """Attributes as netCDF tools name them: units and long_name."""
        attrs = {}
        if self.unit:
            attrs["units"] = self.unit
        if self.info:
            attrs["long_name"] = self.info
        return attrs

    def __len__(self):
        return self.analysis.num_samples

    def __array__(self, dtype=None):
        values = self.values()
        return values if dtype is None else values.astype(dtype)

    def __getitem__(self, key):
        """Steps by index, slice, list of indices or mask; further items index the
        values of each step. Only the steps asked for are read."""
        key = key if isinstance(key, tuple) else (key,)
        if any(k is Ellipsis for k in key):
            return self.values()[key]
        head, rest = (key[0], key[1:]) if key else (slice(None), ())
        n = len(self)
        if isinstance(head, (int, np.integer)):
            i = operator.index(head)
            if not -n <= i < n:
                raise IndexError(f"step {i} is outside the {n} steps of {self.name!r}")
            i %= n
            out = self.read(i, i + 1)[0]
            return out[rest] if rest else out
        if isinstance(head, slice):
            steps = np.arange(*head.indices(n))
        else:
            steps = np.arange(n)[np.asarray(head)]
        out = self._read_steps(steps)
        return out[(slice(None),) + rest] if rest else out

    def _read_steps(self, steps):
        """The samples of the steps given (any order): one window over them, or a
        window per step where they lie far apart."""
        if steps.size == 0:
            return self.read(0, 0)
        lo, hi = int(steps.min()), int(steps.max()) + 1
        if hi - lo <= 64 * steps.size:
            return self.read(lo, hi)[steps - lo]
        return np.concatenate([self.read(int(i), int(i) + 1) for i in steps])

    def plot(self, path=None, **options):
        """Draws this channel over the base channel; see ``kovard.plot``."""
        from .plot import plot
        return plot(self, path=path, **options)

    def __repr__(self):
        unit = f" [{self.unit}]" if self.unit else ""
        return (f"<kovard.Channel {self.name!r}{unit}: shape {self.shape}, "
                f"dtype {self.dtype}, {self.data_type}>")


def _element(dtype):
    """(element type, dimensions) of a numpy type with nested sub-arrays."""
    shape = ()
    while dtype.subdtype is not None:
        dtype, inner = dtype.subdtype
        shape += inner
    return dtype, shape


# numpy types of the values of the channels of one number each.
_SCALAR_DTYPES = {1: "<f8", 2: "<c16", 5: "<i4", 6: "<i4", 7: "u1"}

