"""The VWAP kernel's split of the work: every memory layout, every mix of layouts and every
number of threads gives the same bits, and the threads fit the CPUs the process may use."""

import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from engine_oracle import assert_same_result
from test_portfolio_engine import MARKET_NAMES, benchmarks_for, random_market

from kelvora.backtest import _portfolio_engine as pe

FLAGS_AND_FACTORS = ("can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor")

# name -> the memory order of the weights and of each market matrix, by name
LAYOUTS = {
    "all row-major": ("C", lambda name: "C"),
    "flags and factors from a scalar": ("F", lambda name: "C" if name in FLAGS_AND_FACTORS else "F"),
    "weights alone row-major": ("C", lambda name: "F"),
    "prices row-major, weights column-major": ("F", lambda name: "F" if name in FLAGS_AND_FACTORS else "C"),
    "every other matrix row-major": ("C", lambda name: "CF"[MARKET_NAMES.index(name) % 2]),
}


def laid_out(frame, order):
    values = np.array(frame.to_numpy(), order=order)
    return pd.DataFrame(values, index=frame.index, columns=frame.columns, copy=False)


def in_layout(weights, market, layout):
    weights_order, market_order = LAYOUTS[layout]
    return laid_out(weights, weights_order), {k: laid_out(v, market_order(k)) for k, v in market.items()}


def sparse_market(seed, n_days, n_stocks, overflowing=False):
    """A few names at a time, held for a while: most instrument-days idle, as in real portfolios."""
    weights, market = random_market(seed, n_days=n_days, n_stocks=n_stocks)
    rng = np.random.default_rng(seed + 100)
    held = rng.random(weights.shape) < 0.004
    for _ in range(4):
        held[1:] |= held[:-1] & (rng.random(weights.shape)[1:] < 0.8)
    values = np.where(held, weights.to_numpy(), np.nan)
    if overflowing:
        # A target too large for a double: the holding turns infinite, its sale NaN.
        values[n_days // 3, 7] = 1e305
        market["can_buy_stock"].iloc[n_days // 3 + 1, 7] = True
    return pd.DataFrame(values, index=weights.index, columns=weights.columns), market


# Large enough for several threads on any machine with more than one CPU.
BIG = dict(n_days=1100, n_stocks=2000)
PORTFOLIOS = {
    "dense": lambda: random_market(12, hostile=False, **BIG),
    "dense-hostile": lambda: random_market(12, **BIG),
    "sparse": lambda: sparse_market(5, **BIG),
    "sparse-overflowing": lambda: sparse_market(5, overflowing=True, **BIG),
}


def bits(series):
    return series.to_numpy().view(np.int64)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # infinite returns reach the statistics
@pytest.mark.parametrize("portfolio", list(PORTFOLIOS))
def test_every_layout_gives_the_column_major_bits(portfolio):
    weights, market = PORTFOLIOS[portfolio]()
    weights, market = laid_out(weights, "F"), {k: laid_out(v, "F") for k, v in market.items()}
    kernel = pe.calc_strategy_vwap_daily_return(weights, **market)
    bms = benchmarks_for(weights.index)
    pipeline = pe.run_strategy_backtest_core(weights, **market, benchmark_dict=bms, plot_image_kind=None)
    for layout in LAYOUTS:
        w, m = in_layout(weights, market, layout)
        np.testing.assert_array_equal(bits(pe.calc_strategy_vwap_daily_return(w, **m)), bits(kernel),
                                      err_msg=layout)
        assert_same_result(pe.run_strategy_backtest_core(w, **m, benchmark_dict=bms, plot_image_kind=None),
                           pipeline)


def run_child(code, *args, cpus=None, cgroup=None, timeout=300):
    """Runs `code` in a fresh interpreter, on the CPUs `cpus` or in the cgroup folder `cgroup`
    when given, with the tests folder importable; returns its standard output."""
    prelude = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        cpus, cgroup = {cpus!r}, {str(cgroup) if cgroup else None!r}
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
        if cgroup is not None:
            with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
    """)
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def usable_cpus():
    return sorted(os.sched_getaffinity(0))


@pytest.mark.skipif(len(usable_cpus()) < 2, reason="one CPU: every call is single-threaded")
@pytest.mark.parametrize("portfolio", list(PORTFOLIOS))
def test_threads_give_the_single_threaded_bits(portfolio, tmp_path):
    # Pinned to one CPU, the kernel works alone, date by date within a single run.
    out = tmp_path / "single.npy"
    run_child("""
        import numpy as np
        from test_engine_threads import PORTFOLIOS
        from kelvora.backtest import _portfolio_engine as pe
        weights, market = PORTFOLIOS[sys.argv[1]]()
        np.save(sys.argv[2], pe.calc_strategy_vwap_daily_return(weights, **market).to_numpy())
    """, portfolio, out, cpus=usable_cpus()[:1])
    weights, market = PORTFOLIOS[portfolio]()
    threaded = pe.calc_strategy_vwap_daily_return(weights, **market)
    np.testing.assert_array_equal(bits(threaded), np.load(out).view(np.int64))


# The most threads a kernel call starts beside the calling one, seen from the process's own
# task list while the call runs on another thread (five calls, to be sure of seeing them).
COUNT_THREADS = """
    import threading
    import numpy as np
    import pandas as pd
    from kelvora.backtest import _portfolio_engine as pe

    # Large enough to want every thread the kernel may start.
    dates = pd.bdate_range("2015-01-05", periods=1600)
    cols = [f"{k:06d}.SZ" for k in range(5200)]
    rng = np.random.default_rng(0)

    def frame(values):
        return pd.DataFrame(np.asfortranarray(values), index=dates, columns=cols, copy=False)

    def full(value):
        return frame(np.full((len(dates), len(cols)), value))

    weights = frame(np.where(rng.random((len(dates), len(cols))) < 0.05, 0.001, np.nan))
    price, nothing = full(10.0), full(np.nan)
    market = dict(can_buy_stock=full(True), cant_sell_stock=full(False), split_factor=nothing,
                  dividend_factor=nothing, close_price=price, prev_close=price, buy_price=price,
                  sell_price=price)

    def tasks():
        # A thread that has ended stays listed for a moment after it was joined, as a zombie
        # or dead task: only live ones count.
        n = 0
        for tid in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{tid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            n += state not in ("Z", "X")
        return n

    done = threading.Event()

    def run():
        for _ in range(5):
            pe.calc_strategy_vwap_daily_return(weights, **market)
        done.set()

    caller = threading.Thread(target=run)
    before = tasks()
    caller.start()
    most = before + 1
    while not done.is_set():
        most = max(most, tasks())
    caller.join()
    print(most - before - 1)
"""


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="no /proc task list to count threads in")
@pytest.mark.parametrize("n_cpus", [2, 4])
def test_threads_fit_the_affinity_mask(n_cpus):
    cpus = usable_cpus()
    if len(cpus) < n_cpus:
        pytest.skip(f"fewer than {n_cpus} CPUs to pin to")
    extra = int(run_child(COUNT_THREADS, cpus=cpus[:n_cpus]))
    if n_cpus == 2:
        assert extra <= 1
    else:
        # The count is seen at all: a call on four CPUs starts more than one thread.
        assert 1 < extra <= 3


def cpu_cgroup_parent():
    """A cgroup folder whose children can get a CPU quota, with the hierarchy's version (2, or
    1 for v1's cpu hierarchy), or None."""
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        head, _, tail = line.partition(" - ")
        fields, kind = head.split(), tail.split()
        if kind[0] == "cgroup2":
            try:
                controllers = (Path(fields[4]) / "cgroup.subtree_control").read_text().split()
            except OSError:
                continue
            if "cpu" in controllers:
                return Path(fields[4]), 2
        if kind[0] == "cgroup" and "cpu" in kind[2].split(","):
            return Path(fields[4]), 1
    return None


def set_cpu_quota(group, version, quota, period):
    if version == 2:
        (group / "cpu.max").write_text(f"{quota} {period}")
    else:
        (group / "cpu.cfs_period_us").write_text(str(period))
        (group / "cpu.cfs_quota_us").write_text(str(quota))


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="no /proc task list to count threads in")
@pytest.mark.parametrize("quota, period, pin, most", [
    # Two CPUs' worth of time per period: at most one thread beside the caller.
    (200_000, 100_000, None, 1),
    # Three billion CPUs' worth, past what an int holds: caps nothing, and the four CPUs of
    # the affinity mask still get their threads.
    (3_000_000_000_000, 1_000, 4, 3),
], ids=["two-cpus", "beyond-int"])
def test_threads_fit_the_cgroup_cpu_quota(quota, period, pin, most):
    found = cpu_cgroup_parent() if os.geteuid() == 0 else None
    if found is None:
        pytest.skip("no cgroup with a CPU controller that this user may create children in")
    if pin is not None and len(usable_cpus()) < pin:
        pytest.skip(f"fewer than {pin} CPUs to pin to")
    parent, version = found
    group = parent / f"kelvora-test-{uuid.uuid4().hex[:8]}"
    try:
        group.mkdir()
        set_cpu_quota(group, version, quota, period)
    except OSError as e:
        if group.is_dir():
            group.rmdir()
        pytest.skip(f"cannot make a cgroup with that CPU quota here: {e}")
    try:
        extra = int(run_child(COUNT_THREADS, cpus=usable_cpus()[:pin] if pin else None, cgroup=group))
    finally:
        group.rmdir()
    if pin is None:
        assert extra <= most
    else:
        # The count is seen at all: threads are started, no more than the mask allows.
        assert 1 < extra <= most
