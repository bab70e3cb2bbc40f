"""Fixtures and helpers shared by the chart tests, loaded as a pytest plugin by conftest.py.

A chart test module asks for ``no_figures_left`` through its ``pytestmark``; ``captured`` is an
ordinary fixture.

Most chart tests read the figure's artists back and never look at the image; for those the
chart's savefig only lays the figure out, as saving would, without rasterizing or writing it
(less than half the time of a real save). Tests of the written file ask for the real save.
"""

import contextlib
import threading

import matplotlib

matplotlib.use("Agg")

import matplotlib.figure
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import kelvora.backtest._portfolio_engine as pe

LOCK = pe._MATPLOTLIB_PLOT_LOCK


def lock_is_free(lock):
    """The lock is re-entrant, so only another thread can tell whether it is held."""
    result = []

    def probe():
        got = lock.acquire(blocking=False)
        result.append(got)
        if got:
            lock.release()

    t = threading.Thread(target=probe)
    t.start()
    t.join()
    return result[0]


@contextlib.contextmanager
def lock_held_elsewhere(lock):
    """Another thread holds the lock for the whole block, so any call that waits for it hangs."""
    held, release = threading.Event(), threading.Event()

    def holder():
        with lock:
            held.set()
            release.wait(10)

    t = threading.Thread(target=holder)
    t.start()
    held.wait(10)
    try:
        yield
    finally:
        release.set()
        t.join()


def unified_table(strategy, benchmark, index):
    """The unified result table's columns, derived the way the engine derives them."""
    total = pd.DataFrame(
        {"daily_return": np.asarray(strategy, float), "composite_bars_return": np.asarray(benchmark, float)},
        index=index,
    )
    total["close"] = 1.0 + total["composite_bars_return"].cumsum()
    total["extra_daily_return"] = total["daily_return"] - total["composite_bars_return"]
    nav = total["daily_return"].cumsum() + 1.0
    total["long"] = nav / nav.iloc[0]
    total["close_net_value"] = total["close"] / total["close"].iloc[0]
    total["max_drowdown"] = total["long"] - total["long"].cummax()
    extra = total["extra_daily_return"].cumsum()
    total["extra_return"] = extra - extra.iloc[0]
    total["extra_max_drowdown"] = (total["extra_return"] + 1) - (total["extra_return"] + 1).cummax()
    return total


def legend_labels(ax):
    return [text.get_text() for text in ax.get_legend().get_texts()]


class Shots(list):
    """The figures a chart saved, each recorded while the chart still has it open.

    ``probe``: called as probe(fig, renderer) at the save, after a layout pass with the
    figure's own renderer; its result is kept as shot["probe"] (and, unless ``write``,
    that pass is the only one: read the probe's result, not the figure).
    ``write``: True to let savefig write the file; otherwise the figure is only drawn.
    """

    probe = None
    write = False


def draw_as_saved(fig, dpi):
    """Lay the figure out at the save's dpi, as savefig's draw does, with no output."""
    if dpi is None or dpi == "figure":
        fig.draw_without_rendering()
        return
    own = fig.dpi
    fig.dpi = dpi
    try:
        fig.draw_without_rendering()
    finally:
        fig.dpi = own


def record_saves(mp, shots):
    """Route every Figure.savefig through ``shots`` for the life of the MonkeyPatch ``mp``."""
    original = matplotlib.figure.Figure.savefig

    def savefig(fig, fname, *args, **kwargs):
        shot = {
            "fig": fig,
            "fname": fname,
            "kwargs": kwargs,
            "size": tuple(fig.get_size_inches()),
            "locked": LOCK._is_owned(),
        }
        if shots.probe is not None:
            fig.draw_without_rendering()
            shot["probe"] = shots.probe(fig, fig.canvas.get_renderer())
        shots.append(shot)
        if shots.write:
            return original(fig, fname, *args, **kwargs)
        if shots.probe is None:  # a probe has laid the figure out already
            draw_as_saved(fig, kwargs.get("dpi"))
        return None

    mp.setattr(matplotlib.figure.Figure, "savefig", savefig)
    return shots


@pytest.fixture
def captured(monkeypatch):
    """Every figure the chart saves, with its savefig arguments and the lock state then."""
    return record_saves(monkeypatch, Shots())


@pytest.fixture
def no_figures_left():
    """No pyplot figure open before the test, and none left open by it."""
    plt.close("all")
    yield
    assert plt.get_fignums() == []
