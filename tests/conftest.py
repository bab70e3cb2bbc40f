import os

# Charts must never try to open a window, whatever the machine has.
os.environ.setdefault("MPLBACKEND", "Agg")
