import os

# Charts must never try to open a window, whatever the machine has.
os.environ.setdefault("MPLBACKEND", "Agg")

# The local API server's fixtures, and the chart tests' fixtures and helpers. Listed here,
# before any test module imports helpers from them, so that pytest rewrites their
# assertions too.
pytest_plugins = ["apiserver", "chart_helpers"]
