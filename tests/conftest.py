import os

import pytest

# Charts must never try to open a window, whatever the machine has.
os.environ.setdefault("MPLBACKEND", "Agg")

# Registered here, before any test module imports helpers from it, so that pytest can
# still rewrite its assertions.
pytest_plugins = ["apiserver"]
pytest.register_assert_rewrite("chart_helpers")
