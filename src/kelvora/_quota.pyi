from typing import TypedDict as TypedDict

from kelvora._http import API_PREFIX as API_PREFIX, HttpClient as HttpClient

_PUBLIC_INT_FIELDS: tuple[str, str, str, str]

class Quota(TypedDict, total=False):
    daily_quota_bytes: int
    daily_used_bytes: int
    extra_quota_bytes: int
    available_bytes: int
    remaining_days: int | None
    license_type: str

class QuotaService:
    _http: HttpClient
    def __init__(self, http: HttpClient) -> None: ...
    def get_quota(self) -> Quota: ...
