"""Many results files (one per job of a study) opened as one xarray Dataset."""

import glob
import os

__all__ = ["open_runs"]


def _paths(paths_or_glob):
    if isinstance(paths_or_glob, (str, os.PathLike)):
        pattern = os.fspath(paths_or_glob)
        found = sorted(glob.glob(pattern)) if glob.has_magic(pattern) else [pattern]
        if not found:
            raise FileNotFoundError(f"no file matches {pattern!r}")
        return found
    found = [os.fspath(p) for p in paths_or_glob]
    if not found:
        raise ValueError("open_runs needs at least one file")
    return found


def open_runs(paths_or_glob, task, analysis=None, *, parallel=None, chunks=None, **kwargs):
    """The runs of one task over many files as one Dataset along ``run``.

    paths_or_glob: a list of paths, or a path or glob pattern (files in sorted order).
    task: the task's name; analysis: its name (the first analysis by default).
    Each file's runs follow those of the files before it; run numbers may repeat
    across files, and the coordinate ``file`` tells them apart. parallel (default:
    when a dask.distributed client is running) opens the files as Dask tasks, on the
    cluster's workers. Further keywords go to ``xarray.open_mfdataset``."""
    import xarray as xr

    files = _paths(paths_or_glob)
    if parallel is None:
        parallel = _has_client()
    group = task if analysis is None else f"{task}/{analysis}"
    options = dict(engine="kovard", group=group, combine="nested", concat_dim="run",
                   data_vars="minimal", coords="minimal", compat="override",
                   parallel=parallel, chunks={} if chunks is None else chunks)
    options.update(kwargs)
    return xr.open_mfdataset(files, **options)


def _has_client():
    try:
        from distributed import default_client
        default_client()
    except (ImportError, ValueError):
        return False
    return True
