"""QuotaService against the local API server, and the Quota record type."""

import typing

import pytest

from kelvora import _quota
from kelvora._quota import Quota, QuotaService

ORDER = ["daily_quota_bytes", "daily_used_bytes", "extra_quota_bytes", "available_bytes", "remaining_days",
         "license_type"]


@pytest.fixture
def quota(api_server):
    client = api_server.client()
    yield QuotaService(client)
    client.close()


def test_quota_is_a_total_false_typed_dict():
    assert typing.is_typeddict(Quota)
    assert Quota.__module__ == "kelvora._quota"
    assert Quota.__total__ is False
    assert list(Quota.__annotations__) == ORDER
    assert Quota.__optional_keys__ == frozenset(ORDER)
    assert Quota.__annotations__["remaining_days"] == typing.Optional[int]
    assert Quota(available_bytes=1) == {"available_bytes": 1}
    assert _quota._PUBLIC_INT_FIELDS == tuple(ORDER[:4])


FULL = {
    "daily_quota_bytes": 1 << 40,
    "daily_used_bytes": 12345,
    "extra_quota_bytes": 0,
    "available_bytes": (1 << 40) - 12345,
    "remaining_days": 30,
    "license_type": "pro",
}


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        (FULL, FULL),
        # The record's own key order, whatever the answer's; unknown keys dropped.
        (dict(reversed(list(FULL.items())), user="u", frozen_bytes=7), FULL),
        ({"daily_used_bytes": "1024", "available_bytes": 12.7, "extra_quota_bytes": True},
         {"daily_used_bytes": 1024, "extra_quota_bytes": 1, "available_bytes": 12}),
        ({"available_bytes": -3.9}, {"available_bytes": -3}),
        ({"remaining_days": None}, {"remaining_days": None}),
        ({"remaining_days": "30"}, {"remaining_days": 30}),
        ({"license_type": None}, {"license_type": "None"}),
        ({"license_type": 3}, {"license_type": "3"}),
        ({"license_type": "企业版"}, {"license_type": "企业版"}),
        ({}, {}),
        ({"user": "u"}, {}),
        # Anything but an object is no quota at all.
        ([FULL], {}),
        ("quota", {}),
        (42, {}),
        (None, {}),
    ],
)
def test_get_quota(api_server, quota, answer, expected):
    api_server.expect_json("/quota", answer)
    result = quota.get_quota()
    assert type(result) is dict
    assert result == expected
    assert list(result) == list(expected)
    assert [type(v) for v in result.values()] == [type(v) for v in expected.values()]
    (request,) = api_server.requests
    assert (request.path, request.query) == ("/api/v1/quota", "")


@pytest.mark.parametrize(
    ("answer", "error"),
    [
        ({"daily_quota_bytes": None}, TypeError),
        ({"available_bytes": [1]}, TypeError),
        ({"daily_used_bytes": "12.5"}, ValueError),
        ({"remaining_days": "forever"}, ValueError),
        ({"license_type": "pro", "extra_quota_bytes": {"a": 1}}, TypeError),
    ],
)
def test_uncoercible_values_fail_the_call(api_server, quota, answer, error):
    api_server.expect_json("/quota", answer)
    with pytest.raises(error):
        quota.get_quota()


def test_each_call_returns_a_new_record(api_server, quota):
    api_server.expect_json("/quota", {"available_bytes": 1})
    first = quota.get_quota()
    second = quota.get_quota()
    assert first == second and first is not second
