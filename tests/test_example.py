"""The README's example and its chart snippet, run as a user would run them."""

import re
import subprocess
import sys
from pathlib import Path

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


def readme_block(containing):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(encoding="utf-8"), re.S)
    return next(block for block in blocks if containing in block)


def test_readme_chart_snippet_runs_as_pasted(tmp_path, monkeypatch):
    # Into an empty namespace: the snippet imports or defines every name it uses.
    monkeypatch.chdir(tmp_path)
    exec(readme_block("plot_strategy_performance("), {})
    assert sorted(p.name for p in (tmp_path / "charts").iterdir()) == [
        "run.svg", "strategy_backtest.png", "strategy_backtest_weekly_net_value.png"]
