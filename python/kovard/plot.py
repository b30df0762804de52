"""Plots of channels over the base channel of their analysis, with matplotlib.

    >>> import kovard
    >>> with kovard.open("filter.kvb") as db:
    ...     ac = db.task("filter").run(2).analysis("AC")
    ...     kovard.plot(ac, ["out"], path="out.png")

AC analyses get a logarithmic frequency axis; complex channels are drawn as
magnitude (dB) and phase (degrees) in two panels. Values that are not finite
break the lines.
"""

import os

import numpy as np

__all__ = ["plot"]

# Data types whose samples are numbers (real, complex, enumeration, integer, char).
NUMERIC_TYPES = (1, 2, 5, 6, 7)


def _pyplot():
    try:
        import matplotlib
    except ImportError as e:
        raise ImportError("kovard.plot needs matplotlib (Debian: python3-matplotlib, "
                          "or pip install matplotlib)") from e
    # Without a display (and without a backend chosen by the user) draw off screen.
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")
            or os.environ.get("MPLBACKEND")):
        matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    return pyplot


def _label(channel):
    return f"{channel.name} [{channel.unit}]" if channel.unit else channel.name


def _finite(values):
    values = np.asarray(values, dtype=np.float64)
    return np.where(np.isfinite(values), values, np.nan)


def _chosen(target, channels):
    """(analysis, [channels]) of what plot was given."""
    from ._reader import Analysis, Channel
    if isinstance(target, Channel):
        if channels is not None:
            raise TypeError("kovard.plot(channel) takes no further channels")
        return target.analysis, [target]
    if isinstance(target, Analysis):
        if channels is None:
            base = target.base()
            chosen = [c for c in target.channels
                      if c is not base and c.data_type_code in NUMERIC_TYPES]
        else:
            names = [channels] if isinstance(channels, (str, Channel)) else list(channels)
            chosen = [c if isinstance(c, Channel) else target.channel(c) for c in names]
        return target, chosen
    chosen = list(target)
    if not chosen or not all(isinstance(c, Channel) for c in chosen):
        raise TypeError("kovard.plot needs an Analysis, a Channel or a list of Channels")
    analysis = chosen[0].analysis
    if any(c.analysis is not analysis for c in chosen):
        raise ValueError("the channels of one plot must belong to one analysis")
    return analysis, chosen


def plot(target, channels=None, *, path=None, title=None, figsize=(8, 5)):
    """Draws channels over the base channel of their analysis and returns the
    matplotlib figure.

    target is an ``Analysis`` (with ``channels`` names or Channel objects; without
    them every numeric channel but the base), a ``Channel`` or a list of Channels
    of one analysis. ``path`` also saves the figure there (the format follows the
    extension, ".png" for example). Close the figure with
    ``matplotlib.pyplot.close(figure)`` when it is no longer needed.
    """
    analysis, chosen = _chosen(target, channels)
    if not chosen:
        raise ValueError(f"analysis {analysis.name!r} has no channel to plot")
    for c in chosen:
        if c.data_type_code not in NUMERIC_TYPES:
            raise ValueError(f"channel {c.name!r} holds {c.data_type} samples, not numbers; "
                             "plot its fields or elements yourself")
    pyplot = _pyplot()
    base = analysis.base()
    from ._reader import _one_session
    with _one_session(analysis._db):  # every channel in one open of the file
        x = base.values()
        series = [(c, c.values()) for c in chosen]
    x = _finite(x.real if base.data_type_code == 2 else x)
    log_x = analysis.type == 3  # AC: over frequency
    if log_x:
        x = np.where(x > 0, x, np.nan)
    complex_ = any(np.iscomplexobj(v) for _, v in series)
    figure, axes = pyplot.subplots(2 if complex_ else 1, 1, sharex=True, figsize=figsize,
                                   squeeze=False)
    axes = axes[:, 0]
    for channel, values in series:
        if complex_:
            z = np.asarray(values, dtype=np.complex128)
            with np.errstate(divide="ignore", invalid="ignore"):
                axes[0].plot(x, _finite(20 * np.log10(np.abs(z))), label=_label(channel))
            axes[1].plot(x, _finite(np.degrees(np.angle(z))), label=_label(channel))
        else:
            axes[0].plot(x, _finite(values), label=_label(channel))
    if complex_:
        axes[0].set_ylabel("magnitude [dB]")
        axes[1].set_ylabel("phase [°]")
    else:
        units = {c.unit for c in chosen}
        if len(units) == 1 and "" not in units:
            axes[0].set_ylabel(f"[{units.pop()}]")
    for ax in axes:
        if log_x:
            ax.set_xscale("log")
        ax.grid(True, which="both", alpha=0.3)
    axes[-1].set_xlabel(_label(base))
    axes[0].legend()
    run = analysis.run
    figure.suptitle(title if title is not None else
                    f"{run.task.name} - run {run.number} - {analysis.name}")
    if path is not None:
        figure.savefig(os.fspath(path))
    return figure
