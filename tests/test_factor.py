"""FactorService against the local API server: streamed factor values and the catalogue."""

import datetime as dt

import httpx
import pandas as pd
import pyarrow as pa
import pytest
from apiserver import SuppressingClient, ipc_stream_bytes

from kelvora import _factor
from kelvora._factor import FactorService

COLUMNS = ["date", "ukey", "value", "factor"]
SCHEMA = pa.schema(
    [
        ("date", pa.string()),
        ("ukey", pa.string()),
        ("value", pa.float64()),
        ("factor", pa.dictionary(pa.int32(), pa.string())),
    ]
)


def batch(rows):
    dates, ukeys, values, factors = zip(*rows)
    return pa.record_batch(
        [
            pa.array(dates),
            pa.array(ukeys),
            pa.array(values, pa.float64()),
            pa.array(factors).dictionary_encode().cast(SCHEMA.field("factor").type),
        ],
        schema=SCHEMA,
    )


ROWS_A = [
    ("2024-01-02", "000001.SZ", 1.5, "pe"),
    ("2024-01-02", "600036.SH", None, "pe"),
    ("2024-01-02", "430047.BJ", -0.25, "pb"),
]
ROWS_B = [("2024-01-03", "000001.SZ", 2.0, "pb"), ("2024-01-03", "600036.SH", 3.5, "pe")]


def test_module_shape():
    assert _factor.__all__ == ["FactorService"]
    assert _factor._PUBLIC_FACTOR_META_FIELDS == ("factorname", "startDate", "endDate")


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, None),
        ("000001", ["000001"]),
        (type("Code", (str,), {})("000001"), ["000001"]),
        (("a", "b"), ["a", "b"]),
        (["a", 1], ["a", 1]),  # items are not checked
        ((c for c in "ab"), ["a", "b"]),
        ({"x": 1}, ["x"]),
        ([], []),
    ],
)
def test_to_str_list(value, expected):
    out = _factor._to_str_list(value)
    assert out == expected
    if isinstance(value, list):
        assert out is not value


@pytest.mark.parametrize(
    ("kwargs", "body"),
    [
        (
            {"ukeys": "000001", "factor": "pe", "start_date": 20240102, "end_date": "2024-01-03"},
            {"factor": ["pe"], "ukeys": ["000001"], "start_date": "2024-01-02", "end_date": "2024-01-03"},
        ),
        (
            {"ukeys": ("000001.SZ", "600036.SH"), "factor": ["pe", "pb"], "start_date": dt.date(2024, 1, 2)},
            {"factor": ["pe", "pb"], "ukeys": ["000001.SZ", "600036.SH"], "start_date": "2024-01-02"},
        ),
        # An empty or missing code list asks for the whole market.
        ({"ukeys": [], "factor": "pe", "start_date": "20240102"}, {"factor": ["pe"], "start_date": "2024-01-02"}),
        ({"ukeys": (), "factor": "pe"}, {"factor": ["pe"]}),
        # Without factor names the request still goes out; the server decides.
        ({"factor": [], "end_date": 20240103}, {"end_date": "2024-01-03"}),
        ({}, {}),
    ],
)
def test_request_body(api_server, client, kwargs, body):
    api_server.expect_stream("/factors/stream", SCHEMA)
    FactorService(client).get_factors(**kwargs)
    (request,) = api_server.requests
    assert request.method == "POST"
    assert request.path == "/api/v1/factors/stream"
    assert request.json == body
    assert list(request.json) == list(body)


@pytest.mark.parametrize("chunk_size", [None, 1, 7, 4096])
def test_batches_concatenate_under_a_fresh_index(api_server, client, chunk_size):
    api_server.expect_stream("/factors/stream", ipc_stream_bytes([batch(ROWS_A), batch(ROWS_B)]), chunk_size=chunk_size)
    frame = FactorService(client).get_factors("000001", "pe", 20240102)
    assert list(frame.columns) == COLUMNS
    assert list(frame.index) == [0, 1, 2, 3, 4]
    expected = pd.DataFrame(ROWS_A + ROWS_B, columns=COLUMNS)
    assert frame["date"].tolist() == expected["date"].tolist()
    assert frame["ukey"].tolist() == expected["ukey"].tolist()
    assert frame["factor"].astype(str).tolist() == expected["factor"].tolist()
    pd.testing.assert_series_equal(frame["value"], expected["value"], check_dtype=False)


def test_schema_only_stream_gives_empty_four_column_frame(api_server, client):
    api_server.expect_stream("/factors/stream", SCHEMA)
    frame = FactorService(client).get_factors("000001", "pe", 20240102)
    assert list(frame.columns) == COLUMNS
    assert len(frame) == 0


def test_stream_never_started_gives_empty_four_column_frame(api_server, client):
    # The connection drops inside the schema message; the scope swallows the error.
    api_server.expect_stream("/factors/stream", ipc_stream_bytes(batch(ROWS_A)), drop_after=5)
    frame = FactorService(SuppressingClient(client)).get_factors("000001", "pe", 20240102)
    assert list(frame.columns) == COLUMNS
    assert len(frame) == 0


def test_stream_cut_mid_batch_raises(api_server, client):
    payload = ipc_stream_bytes([batch(ROWS_A), batch(ROWS_B)])
    api_server.expect_stream("/factors/stream", payload, drop_after=len(payload) - 40)
    with pytest.raises((httpx.TransportError, pa.ArrowException)):
        FactorService(client).get_factors("000001", "pe", 20240102)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"ukeys": 1}, TypeError, "not iterable"),
        ({"factor": 3.5}, TypeError, "not iterable"),
        ({"start_date": "yesterday"}, ValueError, "yesterday"),
        ({"end_date": object()}, TypeError, "object"),
    ],
)
def test_bad_arguments_refused_before_any_request(api_server, client, kwargs, error, message):
    with pytest.raises(error, match=message):
        FactorService(client).get_factors(**kwargs)
    assert api_server.requests == []


def test_server_refusal_reaches_the_caller(api_server, client):
    api_server.expect_stream("/factors/stream", b'{"detail": "factor required"}', status=422)
    with pytest.raises(httpx.HTTPStatusError):
        FactorService(client).get_factors(start_date=20240102)


CATALOGUE = [
    {"factorname": "pe", "startDate": "2010-01-04", "endDate": "2024-06-28", "owner": "x"},
    {"factorname": "pb", "category": "value"},
    {"description": "no public field"},
]
PUBLIC = [{"factorname": "pe", "startDate": "2010-01-04", "endDate": "2024-06-28"}, {"factorname": "pb"}, {}]


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        (CATALOGUE, PUBLIC),
        ({"items": CATALOGUE, "factors": [{"factorname": "other"}]}, PUBLIC),
        ({"factors": CATALOGUE}, PUBLIC),
        ({"data": CATALOGUE}, []),
        ({}, []),
        # Key order follows the public field list, not the answer.
        ([{"endDate": "e", "factorname": "f"}], [{"factorname": "f", "endDate": "e"}]),
    ],
)
def test_list_factors(api_server, client, answer, expected):
    api_server.expect_json("/factors", answer)
    result = FactorService(client).list_factors()
    assert result == expected
    assert [list(d) for d in result] == [list(d) for d in expected]
    assert api_server.requests[0].query == ""


@pytest.mark.parametrize(
    ("answer", "error"),
    [(None, AttributeError), ("pe", AttributeError), ({"items": None}, TypeError), ({"factors": 5}, TypeError)],
)
def test_list_factors_unexpected_answers(api_server, client, answer, error):
    api_server.expect_json("/factors", answer)
    with pytest.raises(error):
        FactorService(client).list_factors()
