"""The package's ten compiled extension modules, by import path."""

NATIVE_MODULES = [
    "kelvora._signer",
    "kelvora._download",
    "kelvora._factor",
    "kelvora._composite_bars",
    "kelvora._calendar",
    "kelvora._quota",
    "kelvora._stock",
    "kelvora.backtest._portfolio_engine",
    "kelvora.backtest._parcel",
    "kelvora.daily_factor_engine.formula_guard",
]
