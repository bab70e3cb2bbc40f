"""The timing and memory helpers every benchmark shares.

Ratios are taken between functions run in the same process; running them in turn, round after
round, lets machine noise fall on all of them alike. Results are freed outside the timer, so a
function whose result is large is not charged for its teardown.
"""

from __future__ import annotations

import gc
import statistics
import time
import tracemalloc
from collections.abc import Callable, Mapping
from typing import Any


def _timed(fn: Callable[[], Any]) -> float:
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def best_of(fn: Callable[[], Any], repeat: int, before: Callable[[], Any] = gc.collect) -> float:
    """Best wall time of `repeat` runs; `before` runs untimed ahead of each (a collection by default)."""
    best = float("inf")
    for _ in range(repeat):
        before()
        best = min(best, _timed(fn))
    return best


def alternated(fns: Mapping[str, Callable[[], Any]], rounds: int,
               summary: Callable[[list[float]], float] = min) -> dict[str, float]:
    """Each function's time over `rounds` rounds that run them in turn: the best by default,
    or any other summary of the round times (``statistics.median``)."""
    times: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            gc.collect()
            times[name].append(_timed(fn))
    return {name: summary(values) for name, values in times.items()}


def median_of_alternated(fns: Mapping[str, Callable[[], Any]], rounds: int) -> dict[str, float]:
    return alternated(fns, rounds, statistics.median)


def traced_peak(fn: Callable[[], Any]) -> int:
    """Bytes allocated beyond what was live when `fn` started, at its peak (numpy and pandas
    buffers included; tracemalloc does not see memory a native library allocates itself)."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        fn()
        return tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


def measure(fn: Callable[[], Any], repeat: int) -> tuple[float, int]:
    """(best time of `repeat` runs, peak memory of one traced run)."""
    peak = traced_peak(fn)
    return best_of(fn, repeat), peak
