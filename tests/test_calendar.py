"""CalendarService against the local API server, through the real signed client."""

import datetime as dt

import httpx
import pytest

from kelvora import _calendar
from kelvora._calendar import CalendarService

D = dt.date


@pytest.fixture
def calendar(api_server):
    client = api_server.client()
    yield CalendarService(client)
    client.close()


def test_module_has_no_all():
    assert not hasattr(_calendar, "__all__")


DATES = ["2024-01-02", "2024-01-05", "2024-01-03", "2024-01-03"]


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        # Answer order is kept as sent: no sorting, no de-duplication.
        (DATES, [D(2024, 1, 2), D(2024, 1, 5), D(2024, 1, 3), D(2024, 1, 3)]),
        ({"items": DATES}, [D(2024, 1, 2), D(2024, 1, 5), D(2024, 1, 3), D(2024, 1, 3)]),
        ({"dates": DATES}, []),
        ({}, []),
        ([], []),
    ],
)
def test_trading_dates_answer_shapes(api_server, calendar, answer, expected):
    api_server.expect_json(
        "/calendar/trading-dates", answer, query={"start_date": "2024-01-01", "end_date": "2024-01-31"}
    )
    assert calendar.get_trading_dates(20240101, D(2024, 1, 31)) == expected


@pytest.mark.parametrize("which", ["previous", "next"])
@pytest.mark.parametrize(
    ("kwargs", "sent_n"),
    [({}, "1"), ({"n": 3}, "3"), ({"n": 2.9}, "2"), ({"n": True}, "1"), ({"n": 0}, "0"), ({"n": -2}, "-2")],
)
@pytest.mark.parametrize("answer", [{"date": "2023-12-29"}, "2023-12-29"])
def test_shifted_trading_date(api_server, calendar, which, kwargs, sent_n, answer):
    api_server.expect_json(f"/calendar/{which}", answer, query={"date": "2024-01-02", "n": sent_n})
    method = getattr(calendar, f"get_{which}_trading_date")
    assert method("20240102", **kwargs) == D(2023, 12, 29)


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        ({"is_trading": True}, True),
        ({"is_trading": False}, False),
        ({"is_trading": "no"}, True),  # any non-empty text is true
        ({"is_trading": 0}, False),
        ({"trading": True}, False),
        (None, False),
        (True, True),
        (1, True),
        ("", False),
        ([], False),
    ],
)
def test_is_trading_date(api_server, calendar, answer, expected):
    api_server.expect_json("/calendar/is-trading-date", answer, query={"date": "2024-01-06"})
    assert calendar.is_trading_date(D(2024, 1, 6)) is expected


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda c: c.get_previous_trading_date("2024-01-02", "2"), TypeError,
         "Argument 'n' has incorrect type (expected int, got str)"),
        (lambda c: c.get_next_trading_date("2024-01-02", None), TypeError,
         "Argument 'n' has incorrect type (expected int, got NoneType)"),
        (lambda c: c.get_next_trading_date("2024-01-02", [1]), TypeError,
         "Argument 'n' has incorrect type (expected int, got list)"),
        (lambda c: c.get_trading_dates("2024-01-01", "not a date"), ValueError, "not a date"),
        (lambda c: c.is_trading_date(None), TypeError, "NoneType"),
    ],
)
def test_bad_arguments_refused_before_any_request(api_server, calendar, call, error, message):
    with pytest.raises(error) as info:
        call(calendar)
    assert message in str(info.value)
    assert api_server.requests == []


@pytest.mark.parametrize(
    ("path", "call", "answer", "error", "message"),
    [
        ("/calendar/trading-dates", lambda c: c.get_trading_dates(20240101, 20240131), ["2024-01-02", 20240103],
         TypeError, "Argument 's' has incorrect type (expected str, got int)"),
        ("/calendar/trading-dates", lambda c: c.get_trading_dates(20240101, 20240131), {"items": None},
         TypeError, "not iterable"),
        ("/calendar/trading-dates", lambda c: c.get_trading_dates(20240101, 20240131), None,
         AttributeError, "get"),
        ("/calendar/trading-dates", lambda c: c.get_trading_dates(20240101, 20240131), "2024-01-02",
         AttributeError, "get"),
        ("/calendar/trading-dates", lambda c: c.get_trading_dates(20240101, 20240131), ["2024/01/02"],
         ValueError, "Invalid isoformat string"),
        ("/calendar/previous", lambda c: c.get_previous_trading_date(20240102), {"day": "2024-01-01"},
         KeyError, "date"),
        ("/calendar/next", lambda c: c.get_next_trading_date(20240102), {"date": None},
         TypeError, "Argument 's' has incorrect type (expected str, got NoneType)"),
        ("/calendar/next", lambda c: c.get_next_trading_date(20240102), 20240103,
         TypeError, "Argument 's' has incorrect type (expected str, got int)"),
    ],
)
def test_unexpected_answers(api_server, calendar, path, call, answer, error, message):
    api_server.expect_json(path, answer)
    with pytest.raises(error) as info:
        call(calendar)
    assert message in str(info.value)


def test_client_errors_reach_the_caller(api_server, calendar):
    api_server.expect_json("/calendar/is-trading-date", {"detail": "down"}, status=503)
    with pytest.raises(httpx.HTTPStatusError):
        calendar.is_trading_date(20240102)


def test_to_date_takes_exact_text_only():
    assert _calendar._to_date("2024-02-29") == D(2024, 2, 29)

    class Text(str):
        pass

    with pytest.raises(TypeError, match=r"Argument 's' has incorrect type \(expected str, got Text\)"):
        _calendar._to_date(Text("2024-02-29"))
