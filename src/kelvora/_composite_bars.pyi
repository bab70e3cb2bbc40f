from typing import Any

import pandas as pd
from kelvora._http import API_PREFIX as API_PREFIX, HttpClient as HttpClient
from kelvora.dates import DateLike as DateLike, normalize_date as normalize_date

def _to_str_list(value: Any) -> list[Any] | None: ...

class CompositeBarsService:
    _http: HttpClient
    def __init__(self, http: HttpClient) -> None: ...
    def get_composite_bars(
        self,
        ukeys: str | list[str] | tuple[str, ...] | None,
        fields: str | list[str] | tuple[str, ...] | None = None,
        start_date: DateLike | None = None,
        end_date: DateLike | None = None,
    ) -> pd.DataFrame: ...
