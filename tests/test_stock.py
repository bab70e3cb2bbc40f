"""StockService against the local API server."""

import pandas as pd
import pytest

from kelvora import _stock
from kelvora._stock import StockService

COLUMNS = ["ukey", "industry_name", "symbol"]
ITEMS = [
    {"ukey": "000001.SZ", "industry_name": "银行", "symbol": "平安银行", "list_date": "1991-04-03"},
    {"ukey": "600036.SH", "industry_name": "银行", "symbol": "招商银行"},
    {"ukey": "430047.BJ", "industry_name": "电子", "symbol": "诺思兰德"},
]
VALUES = [[d["ukey"], d["industry_name"], d["symbol"]] for d in ITEMS]


@pytest.fixture
def stocks(api_server):
    client = api_server.client()
    yield StockService(client)
    client.close()


def test_instrument_columns():
    assert _stock.INSTRUMENT_COLUMNS == COLUMNS
    assert type(_stock.INSTRUMENT_COLUMNS) is list


def values(frame):
    return frame.astype(object).where(frame.notna(), None).values.tolist()


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        (ITEMS, VALUES),
        ({"items": ITEMS}, VALUES),
        ({"stocks": ITEMS}, VALUES),
        ({"items": ITEMS[:1], "stocks": ITEMS}, VALUES[:1]),
        ([], []),
        ({}, []),
        ({"data": ITEMS}, []),
        ({"items": []}, []),
        ({"items": [], "stocks": ITEMS}, []),
    ],
)
def test_list_stocks(api_server, stocks, answer, expected):
    api_server.expect_json("/stocks", answer)
    frame = stocks.list_stocks()
    assert list(frame.columns) == COLUMNS
    assert list(frame.index) == list(range(len(expected)))
    assert values(frame) == expected
    (request,) = api_server.requests
    assert (request.path, request.query) == ("/api/v1/stocks", "")


def test_missing_symbol_everywhere_is_na(api_server, stocks):
    api_server.expect_json("/stocks", [{"ukey": "000001.SZ", "industry_name": "银行"}, {"ukey": "600000.SH"}])
    frame = stocks.list_stocks()
    assert list(frame.columns) == COLUMNS
    assert all(v is pd.NA for v in frame["symbol"])
    assert frame["ukey"].tolist() == ["000001.SZ", "600000.SH"]
    assert pd.isna(frame.loc[1, "industry_name"])


def test_symbol_missing_in_some_items_is_missing_there_only(api_server, stocks):
    api_server.expect_json("/stocks", [ITEMS[0], {"ukey": "600000.SH", "industry_name": "银行"}])
    frame = stocks.list_stocks()
    assert frame.loc[0, "symbol"] == "平安银行"
    assert pd.isna(frame.loc[1, "symbol"])


@pytest.mark.parametrize(
    ("answer", "error", "message"),
    [
        (None, AttributeError, "get"),
        ("stocks", AttributeError, "get"),
        ({"items": None}, TypeError, "Argument 'items' has incorrect type (expected list, got NoneType)"),
        ({"stocks": {"ukey": "a"}}, TypeError, "Argument 'items' has incorrect type (expected list, got dict)"),
    ],
)
def test_unexpected_answers(api_server, stocks, answer, error, message):
    api_server.expect_json("/stocks", answer)
    with pytest.raises(error) as info:
        stocks.list_stocks()
    assert message in str(info.value)


def test_to_dataframe_takes_exact_lists_only():
    class Items(list):
        pass

    with pytest.raises(TypeError, match=r"expected list, got Items"):
        _stock._to_dataframe(Items(ITEMS))
    frame = _stock._to_dataframe(ITEMS)
    assert values(frame) == VALUES
