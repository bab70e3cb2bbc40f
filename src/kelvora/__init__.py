"""kelvora: client package for the A-share market-data platform."""

from importlib.metadata import version as _version

# The one place the version is written is pyproject.toml.
__version__ = _version("kelvora")
