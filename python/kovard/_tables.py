"""Analyses and tasks as pandas DataFrames, with their values flattened the way the
CSV export flattens them."""

import warnings

import numpy as np

from ._kovard import KvbError, RecordedAgainError

__all__ = ["analysis_frame", "task_frame", "flat_columns", "char_text", "categorical_codes"]

# Code page of the 8-bit characters of character channels.
_CHAR_CODEC = "cp1252"


def _pandas():
    try:
        import pandas
    except ImportError as e:
        raise ImportError("to_pandas needs pandas (Debian: python3-pandas)") from e
    return pandas


def char_text(values):
    """Character samples (uint8) as one-character strings."""
    return np.array(list(bytes(np.asarray(values, dtype=np.uint8)).decode(_CHAR_CODEC, "replace")),
                    dtype=object)


def categorical_codes(values, meanings):
    """(codes 0..k-1, category texts) of enumeration values: the meanings in stored
    order first, then each value that has no meaning as its number in text, so that
    no value is lost."""
    texts, index = [], {}
    for value, text in meanings:
        if value in index:
            continue
        name = text
        while name in texts:  # categories must differ
            name = f"{name} ({value})"
        index[value] = len(texts)
        texts.append(name)
    values = np.asarray(values)
    for value in np.unique(values):
        if int(value) not in index:
            index[int(value)] = len(texts)
            texts.append(str(int(value)))
    lookup = np.vectorize(lambda v: index[int(v)], otypes=[np.int64])
    return (lookup(values) if values.size else values.astype(np.int64)), texts


def flat_columns(name, values):
    """[(column name, 1-D values)] of samples: structured types one column per field
    (name.field), arrays one per element (name[i], name[i][j]); a scalar column for
    anything else."""
    dtype = values.dtype
    if dtype.names:
        out = []
        for field in dtype.names:
            out.extend(flat_columns(f"{name}.{field}", values[field]))
        return out
    if values.ndim > 1:
        out = []
        for i in range(values.shape[1]):
            out.extend(flat_columns(f"{name}[{i}]", values[:, i]))
        return out
    return [(name, values)]


def channel_columns(channel, values):
    """[(column name, column values)] of one channel's samples."""
    pandas = _pandas()
    code = channel.data_type_code
    if code == 0:
        return [(channel.name, np.array([bytes(row) for row in values], dtype=object))]
    if code == 5:
        codes, texts = categorical_codes(values, channel.meanings)
        return [(channel.name, pandas.Categorical.from_codes(codes, categories=texts))]
    if code == 7:
        return [(channel.name, char_text(values))]
    return flat_columns(channel.name, values)


def analysis_frame(analysis):
    pandas = _pandas()
    base = None
    columns, units = {}, {}
    for channel in analysis.channels:
        try:
            values = channel.values()
        except RecordedAgainError:
            raise  # the whole view is out of date, not this channel
        except KvbError as e:
            warnings.warn(f"channel {channel.name!r} is left out of the frame: {e}", stacklevel=3)
            continue
        if channel.name == analysis.base_channel and base is None and values.ndim == 1:
            base = (channel, values)
            continue
        for column, data in channel_columns(channel, values):
            while column in columns:  # a repeated name keeps both channels
                column += "_"
            columns[column] = data
            if channel.unit:
                units[column] = channel.unit
    index = None
    if base is not None:
        name, unit = analysis.base_label
        if name in columns:  # a channel of that name keeps it
            name, unit = base[0].name, base[0].unit
        index = pandas.Index(base[1], name=name)
        if unit:
            units[name] = unit
    frame = pandas.DataFrame(columns, index=index)
    frame.attrs["units"] = units
    return frame


def task_frame(task, analysis=None):
    pandas = _pandas()
    _, chosen = task.runs_with(analysis)
    parameters = list(dict.fromkeys(p for r, _ in chosen for p in r.parameters))
    frames, units = [], {}
    for run, found in chosen:
        frame = found.to_pandas()
        units.update(frame.attrs.get("units", {}))
        frame = frame.reset_index() if frame.index.name is not None else frame
        params = run.parameters
        for i, p in enumerate(parameters):
            frame.insert(i, p, params.get(p, np.nan))
        frame.insert(0, "run", run.number)
        frames.append(frame)
    out = pandas.concat(frames, ignore_index=True)
    out.attrs["units"] = units
    return out
