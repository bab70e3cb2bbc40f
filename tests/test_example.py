"""The README's example and its chart snippet, run as a user would run them."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "backtest_demo.py"


def run_example(*args, cwd):
    return subprocess.run([sys.executable, str(EXAMPLE), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300)


def test_layout_typo_is_refused(tmp_path):
    # A typo used to draw the tall chart without a word.
    done = run_example("--layout", "wdie", cwd=tmp_path)
    assert done.returncode == 2
    assert "invalid choice: 'wdie'" in done.stderr
    assert not list(tmp_path.iterdir())


@pytest.fixture(scope="module")
def demo_market():
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import backtest_demo
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    market, benchmarks = backtest_demo.synthetic_market()
    return backtest_demo.momentum_weights(market["close_price"]), market


def readme_block(containing):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)
    return next(block for block in blocks if containing in block)


def test_readme_chart_snippet_runs_as_pasted(demo_market, tmp_path, monkeypatch):
    weights, market = demo_market
    monkeypatch.chdir(tmp_path)
    (tmp_path / "charts").mkdir()
    code = "from kelvora.backtest._portfolio_engine import run_strategy_backtest_core\n"
    exec(code + readme_block("plot_strategy_performance("), {"weights": weights, "market": market})
    assert sorted(p.name for p in (tmp_path / "charts").iterdir()) == [
        "run.svg", "strategy_backtest.png", "strategy_backtest_weekly_net_value.png"]
