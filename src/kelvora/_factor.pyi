from typing import Any

import pandas as pd
from kelvora._http import API_PREFIX as API_PREFIX, HttpClient as HttpClient
from kelvora.dates import DateLike as DateLike, normalize_date as normalize_date

__all__ = ["FactorService"]

_PUBLIC_FACTOR_META_FIELDS: tuple[str, str, str]

def _to_str_list(value: Any) -> list[Any] | None: ...

class FactorService:
    _http: HttpClient
    def __init__(self, http: HttpClient) -> None: ...
    def get_factors(
        self,
        ukeys: str | list[str] | tuple[str, ...] | None = None,
        factor: str | list[str] | tuple[str, ...] | None = None,
        start_date: DateLike | None = None,
        end_date: DateLike | None = None,
    ) -> pd.DataFrame: ...
    def list_factors(self) -> list[dict[str, Any]]: ...
