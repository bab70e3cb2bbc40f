"""kelvora: client package for the A-share market-data platform."""

__version__ = "0.1.0"
