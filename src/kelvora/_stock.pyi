from typing import Any

import pandas as pd
from kelvora._http import API_PREFIX as API_PREFIX, HttpClient as HttpClient

INSTRUMENT_COLUMNS: list[str]

def _to_dataframe(items: list[dict[str, Any]]) -> pd.DataFrame: ...

class StockService:
    _http: HttpClient
    def __init__(self, http: HttpClient) -> None: ...
    def list_stocks(self) -> pd.DataFrame: ...
