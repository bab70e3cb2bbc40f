"""Strategy backtest engine: VWAP daily returns, result table, statistics, pipeline, report and charts."""

import contextlib as contextlib
import threading as threading
from dataclasses import dataclass as dataclass
from os import PathLike
from pathlib import Path as Path
from typing import Any, Mapping

import numpy as np
import pandas as pd

from kelvora.backtest._core import _build_market_arrays as _build_market_arrays
from kelvora.backtest._core import _with_datetime_index as _with_datetime_index
from kelvora.backtest._core import safe_sharpe as safe_sharpe

_MATPLOTLIB_PLOT_LOCK: threading.RLock
TRADING_DAYS_PER_YEAR: int
ROLLING_STABILITY_DAYS: int
MIN_ROLLING_STABILITY_DAYS: int

@dataclass
class _PortfolioEngineResult:
    strategy_name: str
    daily_return: pd.Series[float]
    cumulative_return: pd.Series[float]
    stats: dict[str, float]
    benchmark_summary: pd.DataFrame
    plot_paths: dict[str, str]

def _smooth_strategy_weights(strategy_matrix: pd.DataFrame, rolling_window: int) -> pd.DataFrame: ...
def calc_strategy_vwap_daily_return(
    signal_matrix: pd.DataFrame,
    can_buy_stock: pd.DataFrame,
    cant_sell_stock: pd.DataFrame,
    split_factor: pd.DataFrame,
    dividend_factor: pd.DataFrame,
    close_price: pd.DataFrame,
    prev_close: pd.DataFrame,
    buy_price: pd.DataFrame,
    sell_price: pd.DataFrame,
    total_money: float = 1e8,
    fee: float = 0.0001,
    rule_fee: float = 0.0005,
    lot_size: int = 200,
) -> pd.Series[float]: ...
def _gather_matrix(
    values: np.ndarray[Any, Any],
    rows: np.ndarray[Any, np.dtype[np.intp]],
    columns: np.ndarray[Any, np.dtype[np.intp]],
    fill: float | bool,
) -> np.ndarray[Any, Any]: ...
def _build_total_backtesting_frame(total_backtesting: pd.DataFrame) -> pd.DataFrame: ...
def calc_strategy_stats(total_frame: pd.DataFrame, signal_df: pd.DataFrame | None) -> dict[str, float]: ...
def run_strategy_backtest_core(
    strategy_matrix: pd.DataFrame,
    can_buy_stock: pd.DataFrame,
    cant_sell_stock: pd.DataFrame,
    split_factor: pd.DataFrame,
    dividend_factor: pd.DataFrame,
    close_price: pd.DataFrame,
    prev_close: pd.DataFrame,
    buy_price: pd.DataFrame,
    sell_price: pd.DataFrame,
    benchmark_dict: dict[str, pd.Series[Any]] | None = None,
    benchmark_names: str = "000852",
    rolling_window: int = 0,
    total_money: float = 1e8,
    fee: float = 0.0001,
    rule_fee: float = 0.0005,
    plot_image_kind: str | None = "large",
    plot_save_path: str | PathLike[str] | None = None,
    strategy_name: str = "strategy",
    plot_title: str | None = None,
) -> _PortfolioEngineResult: ...

# Report and charts
def _format_pct(value: Any, digits: int = 2) -> str: ...
def _format_pct_points(value: Any, digits: int = 2) -> str: ...
def _format_num(value: Any, digits: int = 2) -> str: ...
def _format_annual_excess(annual_excess: pd.Series[Any] | Mapping[Any, float] | None) -> str: ...
def _period_return_drawdown_calmar(daily_return: pd.Series[Any] | None) -> tuple[float, float, float]: ...
def _calc_yearly_performance_metrics(daily: pd.DataFrame) -> pd.DataFrame: ...
def _configure_strategy_plot_style(plt: Any) -> None: ...
def _draw_yearly_metrics_table(ax: Any, yearly_metrics: pd.DataFrame, *, compact: bool = False) -> None: ...
def _build_weekly_net_value_frame(total: pd.DataFrame) -> pd.DataFrame: ...
def plot_strategy_performance(
    total: pd.DataFrame,
    stats: dict[str, Any],
    strategy_name: str = "strategy",
    plot_title: str | None = None,
    save_path: str | PathLike[str] = "./strategy_backtest.png",
    image_kind: str = "large",
    benchmark_name: str = "000852",
    rolling_window: int = 0,
) -> dict[str, str]: ...
def _plot_strategy_performance_unlocked(
    total: pd.DataFrame,
    stats: dict[str, Any],
    strategy_name: str,
    plot_title: str | None,
    save_path: str | PathLike[str],
    image_kind: str,
    benchmark_name: str,
    rolling_window: int,
) -> None: ...
def plot_weekly_net_value(
    total: pd.DataFrame,
    strategy_name: str = "strategy",
    plot_title: str | None = None,
    save_path: str | PathLike[str] = "./strategy_weekly_net_value.png",
    image_kind: str = "large",
    benchmark_name: str = "000852",
) -> dict[str, str]: ...
def _plot_weekly_net_value_unlocked(
    total: pd.DataFrame,
    strategy_name: str,
    plot_title: str | None,
    save_path: str | PathLike[str],
    image_kind: str,
    benchmark_name: str,
) -> None: ...
