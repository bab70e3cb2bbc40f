"""Strategy backtests and the benchmark data package."""
