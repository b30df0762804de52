"""Results databases of Kovard (".kvb" files), read from Python.

    >>> import kovard
    >>> with kovard.open("filter.kvb") as db:
    ...     for task in db.tasks:
    ...         print(task.name, [run.number for run in task.runs])
    ...     out = db.read("filter", "out", run=2)        # a numpy array

Besides the reader, ``kovard.Dispatch(progid)`` creates an automation object (for
example "VorandelTrans.Kovard") and calls its methods as a script does;
``kovard.plot(analysis, ["out"], path="out.png")`` draws channels with matplotlib.

With xarray installed, ``xr.open_dataset(path, engine="kovard", group="task")``
opens a task's runs as one Dataset, and ``kovard.open_runs(files, "task")`` does
so over many files (with Dask, on a dask.distributed cluster when one runs).
"""

from ._kovard import KvbError, RecordedAgainError
from ._reader import (Analysis, Channel, Database, NotFoundError, Run, Task,
                      open)
from ._dispatch import Dispatch, DispatchError
from .plot import plot
from ._runs import open_runs

__all__ = [
    "open", "Database", "Task", "Run", "Analysis", "Channel",
    "KvbError", "RecordedAgainError", "NotFoundError", "Dispatch", "DispatchError", "plot",
    "open_runs",
]
