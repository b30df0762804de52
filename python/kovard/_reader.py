"""The tree of a results database: tasks, their runs, the analyses of a run and
the channels of an analysis, whose samples are read one channel at a time."""

import datetime
import os

from . import _kovard
from ._kovard import KvbError

__all__ = ["open", "Database", "Task", "Run", "Analysis", "Channel", "NotFoundError"]


class NotFoundError(KvbError, LookupError):
    """The database holds no task, run, analysis or channel of that name or number."""


# Names of the analysis types and of the channel data types, as the records store them.
ANALYSIS_TYPES = {1: "TR", 2: "DC", 3: "AC"}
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


class Database:
    """A results database opened read-only.

    The records of a level are read when they are first asked for; samples are
    read each time ``Channel.values()`` is called and are not kept.
    """

    def __init__(self, path):
        self.path = os.fspath(path)
        self._db = _kovard.Database(self.path)
        self._tasks = None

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

    def close(self):
        self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else f"version {self.version}"
        return f"<kovard.Database {self.path!r} ({state})>"


class Task:
    """One task (experiment): ``name``, ``type`` (code), ``type_name`` and ``runs``."""

    def __init__(self, database, record):
        self.database = database
        self.name = record["name"]
        self.type = record["type"]
        self.type_name = record["type_name"]
        self._run_table = record["run_table"]
        self._runs = None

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

    def __repr__(self):
        return f"<kovard.Task {self.name!r} type {self.type_name or self.type}>"


class Run:
    """One run of a task: ``number``, ``date`` (UTC), ``parameters`` and ``analyses``."""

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

    def __repr__(self):
        return f"<kovard.Run {self.number} of {self.task.name!r}>"


class Analysis:
    """One analysis of a run: ``name``, ``type``, ``base_channel`` and ``channels``."""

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
    def channels(self):
        if self._channels is None:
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

    @property
    def num_samples(self):
        """Samples of every channel: the stored entries of the first channel."""
        if self._samples is None:
            self._samples = self._db.sample_count(self._channel_table)
        return self._samples

    def to_pandas(self):
        """The channels that read as numbers, in a DataFrame indexed by the base channel."""
        try:
            import pandas
        except ImportError as e:
            raise ImportError("Analysis.to_pandas needs pandas (python3-pandas)") from e
        columns = {c.name: c.values() for c in self.channels if c.data_type_code in (1, 2, 5, 6, 7)}
        index = columns.pop(self.base_channel, None)
        frame = pandas.DataFrame(columns, index=index)
        if index is not None:
            frame.index.name = self.base_channel
        return frame

    def __repr__(self):
        return f"<kovard.Analysis {self.name!r} of run {self.run.number} of {self.run.task.name!r}>"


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
        self.dtype = record["dtype"]

    def values(self):
        """The samples as a numpy array, one per step: float64 (real), complex128
        (complex), int32 (integer, enumeration) or uint8 (character). Records give a
        structured array with one field per field of the record, arrays one more
        dimension per level of the array. Free channels (data type 0), whose samples
        have no known structure, give their bytes: uint8 of shape (steps, value size)."""
        a = self.analysis
        return a._db.values(self._dataset_table, self.data_type_code, self._value_size,
                            a.num_samples, self.dtype)

    def plot(self, path=None, **options):
        """Draws this channel over the base channel; see ``kovard.plot``."""
        from .plot import plot
        return plot(self, path=path, **options)

    def __repr__(self):
        unit = f" [{self.unit}]" if self.unit else ""
        return f"<kovard.Channel {self.name!r}{unit} {self.data_type}>"

