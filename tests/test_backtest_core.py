"""Factor-group core services that the strategy engine imports."""

import math

import numpy as np
import pandas as pd
import pytest

from kelvora.backtest._core import _build_market_arrays, _with_datetime_index, safe_sharpe
from kelvora.backtest._portfolio_engine import _gather_matrix

KEYS = ["prev_close_arr", "can_buy_arr", "cant_sell_arr", "close_arr", "buy_price_arr", "sell_price_arr",
        "split_arr", "dividend_arr"]
DATES = pd.date_range("2024-01-01", periods=6)
COLS = ["A", "B", "C"]


def market(dates=DATES, cols=COLS, flags=(True, False)):
    n, m = len(dates), len(cols)
    values = np.arange(n * m, dtype=float).reshape(n, m) + 1.0
    floats = pd.DataFrame(values, index=dates, columns=cols)
    can_buy = pd.DataFrame(np.full((n, m), flags[0]), index=dates, columns=cols)
    cant_sell = pd.DataFrame(np.full((n, m), flags[1]), index=dates, columns=cols)
    return [can_buy, cant_sell, floats, floats * 2, floats * 3, floats * 4, floats * 5, floats * 6]


class TestBuildMarketArrays:
    def test_keys_and_contiguous_selection_are_views(self):
        frames = market()
        out = _build_market_arrays(DATES[1:5], pd.Index(COLS[1:]), *frames)
        assert list(out) == KEYS
        close = frames[4]
        np.testing.assert_array_equal(out["close_arr"], close.iloc[1:5, 1:].to_numpy())
        for key in KEYS:
            assert out[key].shape == (4, 2)
        assert np.shares_memory(out["close_arr"], close.to_numpy())
        assert out["can_buy_arr"].dtype == np.bool_ and out["split_arr"].dtype == np.float64

    def test_reordered_and_missing_labels(self):
        frames = market()
        dates = pd.DatetimeIndex([DATES[3], DATES[0], pd.Timestamp("2030-01-01")])
        cols = pd.Index(["C", "Z", "A"])
        out = _build_market_arrays(dates, cols, *frames)
        close = out["close_arr"]
        assert close[0, 0] == frames[4].loc[DATES[3], "C"] and close[1, 2] == frames[4].loc[DATES[0], "A"]
        assert np.isnan(close[2]).all() and np.isnan(close[:, 1]).all()
        # Absent flags: may not buy, may sell.
        assert not out["can_buy_arr"][2].any() and not out["can_buy_arr"][:, 1].any()
        assert not out["cant_sell_arr"][2].any()
        assert out["can_buy_arr"][0, 0] and out["can_buy_arr"][1, 2]

    def test_flags_with_missing_values(self):
        frames = market(flags=(True, True))
        frames[0] = frames[0].astype(object)
        frames[0].iloc[0, 0] = None
        frames[1] = frames[1].astype(float)
        frames[1].iloc[0, 0] = np.nan
        out = _build_market_arrays(DATES, pd.Index(COLS), *frames)
        assert not out["can_buy_arr"][0, 0] and out["can_buy_arr"][0, 1]
        assert not out["cant_sell_arr"][0, 0] and out["cant_sell_arr"][0, 1]

    def test_callers_data_untouched(self):
        frames = market()
        copies = [f.copy() for f in frames]
        _build_market_arrays(pd.DatetimeIndex([DATES[2], pd.Timestamp("2031-01-01")]), pd.Index(["B", "Q"]), *frames)
        for f, c in zip(frames, copies):
            pd.testing.assert_frame_equal(f, c)

    @pytest.mark.parametrize("bad, error", [
        (lambda f: f.to_numpy(), TypeError),
        (lambda f: pd.concat([f, f.iloc[:1]]), Exception),  # duplicate dates cannot be aligned
        (lambda f: f.astype(object).where(f > 3, "x"), ValueError),
    ], ids=["array", "duplicate-dates", "text"])
    def test_bad_matrices(self, bad, error):
        frames = market()
        frames[4] = bad(frames[4])
        with pytest.raises(error):
            _build_market_arrays(DATES[1:], pd.Index(COLS), *frames)


MATRIX_NAMES = ["can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor", "close_price",
                "prev_close", "buy_price", "sell_price"]


def text_dates(frame):
    # What read_csv gives without parse_dates.
    return frame.set_axis(frame.index.strftime("%Y-%m-%d"))


class TestMatrixSharingNothingWithTheWeights:
    """A matrix whose labels match none of the weights' would read as entirely missing: the
    backtest would run on (buys at no cost, no trade at all) without a word."""

    @pytest.mark.parametrize("name", MATRIX_NAMES)
    def test_text_dates_name_the_matrix_and_both_kinds(self, name):
        frames = market()
        k = MATRIX_NAMES.index(name)
        frames[k] = text_dates(frames[k])
        message = f"^{name} shares no date with the weights: its dates are str, the weights' are Timestamp$"
        with pytest.raises(ValueError, match=message):
            _build_market_arrays(DATES[1:], pd.Index(COLS), *frames)

    @pytest.mark.parametrize("mistake, message", [
        (lambda f: f.T, "shares no date with the weights: its dates are str"),
        (lambda f: f.add_prefix("X"), "shares no instrument with the weights"),
        (lambda f: f.iloc[:0], "shares no date with the weights: its dates are absent"),
        (lambda f: f.iloc[:, :0], "shares no instrument with the weights: its instruments are absent"),
        (lambda f: f.set_axis(f.index + pd.Timedelta(days=3650)), "shares no date"),
    ], ids=["transposed", "other-codes", "no-rows", "no-columns", "other-years"])
    def test_other_mistakes(self, mistake, message):
        frames = market()
        frames[6] = mistake(frames[6])
        with pytest.raises(ValueError, match=f"^buy_price {message}"):
            _build_market_arrays(DATES[1:], pd.Index(COLS), *frames)

    def test_one_shared_label_is_enough(self):
        frames = market()
        frames[6] = frames[6].iloc[[2], [1]]
        out = _build_market_arrays(DATES[1:], pd.Index(COLS), *frames)
        assert np.isnan(out["buy_price_arr"]).sum() == 5 * 3 - 1

    @pytest.mark.parametrize("mistake, message", [
        (text_dates, "date with the weights: its dates are str, the weights' are Timestamp"),
        (lambda f: pd.DataFrame(index=f.index), "instrument with the weights: its instruments are absent"),
        (lambda f: f.add_prefix("X"), "instrument with the weights"),
    ], ids=["text-dates", "no-columns", "other-codes"])
    def test_close_price_is_checked_too(self, mistake, message):
        # Read as all missing it gave a full, plausible series of returns on no closes at all.
        frames = market()
        frames[4] = mistake(frames[4])
        with pytest.raises(ValueError, match=f"^close_price shares no {message}"):
            _build_market_arrays(DATES[1:], pd.Index(COLS), *frames)


# Timestamps of other years beside text: none of them is one of the weights' dates.
MIXED_KINDS = pd.Index([d + pd.Timedelta(days=3650) if k % 2 == 0 else d.strftime("%Y-%m-%d")
                        for k, d in enumerate(DATES)], dtype=object)


class TestWhatDiffersWhenNothingIsShared:
    """Labels of one type that still match none of the weights' are told apart by what differs,
    never by "its dates are Timestamp, the weights' are Timestamp"."""

    @pytest.mark.parametrize("dates, weight_dates, message", [
        (DATES.tz_localize("Asia/Shanghai"), DATES,
         "its dates are Timestamp in time zone Asia/Shanghai, the weights' are Timestamp without a time zone"),
        (DATES, DATES.tz_localize("UTC"),
         "its dates are Timestamp without a time zone, the weights' are Timestamp in time zone UTC"),
        (DATES.tz_localize("Asia/Shanghai"), DATES.tz_localize("UTC"),
         "its dates are Timestamp in time zone Asia/Shanghai, the weights' are Timestamp in time zone UTC"),
        (DATES + pd.Timedelta(hours=15), DATES,
         r"its dates are Timestamp with a time of day \(15:00:00 on 2024-01-01\), the weights' are Timestamp "
         "at midnight"),
        (DATES, DATES + pd.Timedelta(hours=9, minutes=30),
         r"its dates are Timestamp at midnight, the weights' are Timestamp with a time of day \(09:30:00 on "
         r"2024-01-02\)"),
        (DATES + pd.Timedelta(days=3650), DATES,
         r"both are Timestamp, but none of its dates is one of the weights' \(its first is 2033-12-29 00:00:00, "
         r"the weights' first is 2024-01-02 00:00:00\)"),
        (MIXED_KINDS, DATES, r"its dates are of mixed kinds \(Timestamp, str\), the weights' are Timestamp"),
    ], ids=["zone-beside-naive", "naive-beside-zone", "two-zones", "time-of-day", "weights-with-time",
            "other-years", "mixed-kinds"])
    def test_dates(self, dates, weight_dates, message):
        frames = market(dates=weight_dates)
        frames[7] = frames[7].set_axis(dates)
        with pytest.raises(ValueError, match=f"^sell_price shares no date with the weights: {message}$"):
            _build_market_arrays(weight_dates[1:], pd.Index(COLS), *frames)

    def test_instruments(self):
        frames = market()
        frames[2] = frames[2].add_prefix("X")
        message = (r"^split_factor shares no instrument with the weights: both are str, but none of its "
                   r"instruments is one of the weights' \(its first is 'XA', the weights' first is 'A'\)$")
        with pytest.raises(ValueError, match=message):
            _build_market_arrays(DATES[1:], pd.Index(COLS), *frames)


def wide_market(order, n=40, m=30, seed=3):
    """A market of n dates by m instruments in the given memory order, values all distinct."""
    rng = np.random.default_rng(seed)
    dates = pd.date_range("2023-01-02", periods=n, freq="B")
    cols = pd.Index([f"{k:06d}.SZ" for k in range(m)])

    def frame(values):
        values = np.asfortranarray(values) if order == "F" else np.ascontiguousarray(values)
        return pd.DataFrame(values, index=dates, columns=cols, copy=False)

    floats = [frame(rng.permutation(n * m).reshape(n, m) + 0.5 * k) for k in range(6)]
    flags = [frame(rng.random((n, m)) < 0.5) for _ in range(2)]
    return flags + floats


def requested(kind, dates, cols):
    """Dates and instruments a weight matrix may ask for, of the market's `dates` and `cols`."""
    rng = np.random.default_rng(len(kind))
    later = pd.date_range(dates[-1] + pd.Timedelta(days=1), periods=4, freq="B")
    earlier = pd.date_range(end=dates[0] - pd.Timedelta(days=1), periods=3, freq="B")
    return {
        "shuffled": (dates[rng.permutation(len(dates))], cols[rng.permutation(len(cols))]),
        "later-run-other-columns": (dates[10:35], cols[rng.permutation(len(cols))[:20]]),
        "missing": (dates[5:15].append(later), cols[[3, 1]].append(pd.Index(["X.SH", "Y.SH"])).append(cols[7:9])),
        "duplicated-order": (dates[[4, 4, 2, 3, 3]], cols[[5, 2, 5, 0, 0, 9]]),
        "partly-overlapping": (earlier.append(dates[:6]), cols[20:].append(pd.Index(["NEW.SZ"]))),
        "rows-shuffled-columns-run": (dates[[7, 3, 9]], cols[4:12]),
    }[kind]


class TestAlignmentCopies:
    @pytest.mark.parametrize("order", ["F", "C"])
    @pytest.mark.parametrize("kind", ["shuffled", "later-run-other-columns", "missing", "duplicated-order",
                                      "partly-overlapping", "rows-shuffled-columns-run"])
    def test_exactly_the_reindexed_values(self, kind, order):
        frames = wide_market(order)
        dates, cols = requested(kind, frames[2].index, frames[2].columns)
        out = _build_market_arrays(dates, cols, *frames)
        fills = {"can_buy_arr": False, "cant_sell_arr": False}
        by_key = dict(zip(["can_buy_arr", "cant_sell_arr", "split_arr", "dividend_arr", "close_arr",
                           "prev_close_arr", "buy_price_arr", "sell_price_arr"], frames))
        for key, frame in by_key.items():
            want = frame.reindex(index=dates, columns=cols, fill_value=fills.get(key, np.nan)).to_numpy()
            got = out[key]
            assert got.dtype == want.dtype and got.shape == want.shape
            np.testing.assert_array_equal(got, want)
            # The copy keeps the source's memory order, so the kernel reads it on its fast path.
            if got.size > 1 and min(got.shape) > 1:
                assert got.flags.f_contiguous if order == "F" else got.flags.c_contiguous
            assert not np.shares_memory(got, frame.to_numpy())

    @pytest.mark.parametrize("order", ["F", "C"])
    def test_large_copy_on_several_threads(self, order):
        rng = np.random.default_rng(1)
        source = rng.random((1300, 2100))
        source = np.asfortranarray(source) if order == "F" else np.ascontiguousarray(source)
        rows = np.concatenate([np.arange(100, 1200), [-1, 5, 5]])
        cols = np.concatenate([rng.permutation(2100)[:2000], [-1]])
        got = _gather_matrix(source, rows, cols, np.nan)
        want = np.where((rows[:, None] < 0) | (cols[None, :] < 0), np.nan, source[rows][:, cols])
        np.testing.assert_array_equal(got, want)
        flags = source < 0.5
        np.testing.assert_array_equal(_gather_matrix(flags, rows, cols, True),
                                      np.where((rows[:, None] < 0) | (cols[None, :] < 0), True, flags[rows][:, cols]))

    @pytest.mark.parametrize("step", [(2, 3), (-2, -3), (1, -1)], ids=["forward", "backward", "mirrored"])
    def test_strided_source(self, step):
        source = np.arange(60.0).reshape(6, 10)[::step[0], ::step[1]]
        rows, cols = np.array([2, 0, -1]), np.array([3, 1, 1])
        got = _gather_matrix(source, rows, cols, -7.0)
        np.testing.assert_array_equal(got, [[source[2, 3], source[2, 1], source[2, 1]],
                                            [source[0, 3], source[0, 1], source[0, 1]], [-7.0] * 3])

    @pytest.mark.parametrize("values, rows, cols, error", [
        (np.zeros((3, 4)), [0, 3], [0], IndexError),
        (np.zeros((3, 4)), [0], [-2], IndexError),
        (np.zeros((3, 4)), [[0]], [0], ValueError),
        (np.zeros(4), [0], [0], ValueError),
        (np.zeros((3, 4), dtype=np.int64), [0], [0], TypeError),
    ], ids=["row-past-end", "column-below-missing", "positions-2d", "values-1d", "integer-values"])
    def test_bad_arguments_raise(self, values, rows, cols, error):
        with pytest.raises(error):
            _gather_matrix(values, rows, cols, 0.0)


class TestSafeSharpe:
    @pytest.mark.parametrize("values", [[], [0.01], [0.02, 0.02, 0.02], [np.nan, 0.01]])
    def test_nan_when_undefined(self, values):
        assert math.isnan(safe_sharpe(pd.Series(values, dtype=float)))

    def test_value_and_periods(self):
        s = pd.Series([0.01, -0.02, 0.03, 0.005])
        want = s.mean() / s.std(ddof=1)
        assert safe_sharpe(s) == pytest.approx(want * math.sqrt(252))
        assert safe_sharpe(s, periods=52) == pytest.approx(want * math.sqrt(52))


def test_with_datetime_index_is_a_copy():
    frame = pd.DataFrame({"daily_return": [0.1, 0.2]}, index=["2024-01-05", "2024-01-08"])
    out = _with_datetime_index(frame)
    assert isinstance(out.index, pd.DatetimeIndex) and list(out.columns) == ["daily_return"]
    out.iloc[0, 0] = 9.0
    assert frame.iloc[0, 0] == 0.1 and frame.index[0] == "2024-01-05"


# The resolution of pandas' own dates (nanoseconds under pandas 2.2, microseconds from 3 on).
PANDAS_DATES = pd.date_range("2024-01-05", periods=1).dtype


def dated(index):
    return pd.DataFrame({"daily_return": np.arange(len(index), dtype=float)}, index=index)


class TestIntegerDates:
    """A-share tables date their rows as integers YYYYMMDD; read as nanoseconds after 1970 they
    drew every chart in 1970."""

    @pytest.mark.parametrize("index", [
        pd.Index([20231229, 20240102, 20240229]),
        pd.Index([20231229, 20240102, 20240229], dtype="int32"),
        pd.Index([20231229, 20240102, 20240229], dtype="uint64"),
        pd.Index([20231229, 20240102, 20240229], dtype="Int64"),
        pd.Index([20231229, 20240102, 20240229], dtype=object),
        pd.Index([np.int64(20231229), 20240102, np.uint32(20240229)], dtype=object),
    ], ids=["int64", "int32", "uint64", "nullable", "object", "object-numpy-ints"])
    def test_read_as_yyyymmdd(self, index):
        out = _with_datetime_index(dated(index.rename("trade_date")))
        want = pd.DatetimeIndex(["2023-12-29", "2024-01-02", "2024-02-29"], name="trade_date").astype(PANDAS_DATES)
        pd.testing.assert_index_equal(out.index, want)
        assert out["daily_return"].tolist() == [0.0, 1.0, 2.0]

    @pytest.mark.parametrize("index", [
        pd.Index([20240105, pd.NA], dtype="Int64"),
        pd.Index([20240105, None], dtype=object),
    ], ids=["nullable", "object"])
    def test_missing_labels_are_nat(self, index):
        out = _with_datetime_index(dated(index)).index
        assert out[0] == pd.Timestamp("2024-01-05") and out[1] is pd.NaT

    @pytest.mark.parametrize("label, dtype", [
        (20241301, "int64"), (20240230, "int64"), (20230229, "int64"), (20240100, "int64"), (123, "int64"),
        (0, "int64"), (-20240105, "int64"), (202401050, "int64"), (2**63 + 7, "uint64"), (20241301, object),
        (10**30, object),
    ])
    def test_no_calendar_date_is_refused_by_name(self, label, dtype):
        index = pd.Index([20240105, label], dtype=dtype)
        with pytest.raises(ValueError, match=f"^date label {label} is not a calendar date: integer dates are "
                                             "read as YYYYMMDD, like 20240105$"):
            _with_datetime_index(dated(index))

    def test_ints_beside_text(self):
        out = _with_datetime_index(dated(pd.Index([20240105, "2024-01-08"], dtype=object)))
        assert out.index.tolist() == [pd.Timestamp("2024-01-05"), pd.Timestamp("2024-01-08")]

    def test_the_last_date_kelvora_dates_accepts(self):
        # Beyond what nanoseconds hold: kept in a coarser unit rather than wrapped round.
        assert _with_datetime_index(dated(pd.Index([99991231]))).index[0] == pd.Timestamp("9999-12-31")

    @pytest.mark.parametrize("index", [
        pd.Index(["2024-01-05", "2024-01-08"]),
        pd.date_range("2024-01-05", periods=2, tz="Asia/Shanghai"),
        pd.Index([pd.Timestamp("2024-01-05").date(), pd.Timestamp("2024-01-08").date()], dtype=object),
    ], ids=["text", "timestamps-with-zone", "dates"])
    def test_other_labels_as_pandas_reads_them(self, index):
        pd.testing.assert_index_equal(_with_datetime_index(dated(index)).index, pd.to_datetime(index))
