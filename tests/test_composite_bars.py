"""CompositeBarsService against the local API server: streamed daily index bars."""

import datetime as dt

import pandas as pd
import pyarrow as pa
import pytest
from apiserver import SuppressingClient, ipc_stream_bytes

from kelvora import _composite_bars
from kelvora._composite_bars import CompositeBarsService

SCHEMA = pa.schema(
    [
        ("date", pa.date32()),
        ("ukey", pa.dictionary(pa.int8(), pa.string())),
        ("close", pa.float64()),
        ("volume", pa.int64()),
    ]
)


def batch(rows):
    dates, ukeys, closes, volumes = zip(*rows)
    return pa.record_batch(
        [
            pa.array(dates, pa.date32()),
            pa.array(ukeys).dictionary_encode().cast(SCHEMA.field("ukey").type),
            pa.array(closes, pa.float64()),
            pa.array(volumes, pa.int64()),
        ],
        schema=SCHEMA,
    )


D = dt.date
ROWS = [
    (D(2024, 1, 2), "000001.XSHG", 2962.28, 30_000),
    (D(2024, 1, 2), "399001.XSHE", 9271.43, 40_000),
    (D(2024, 1, 3), "000001.XSHG", 2967.25, 31_000),
    (D(2024, 1, 3), "399001.XSHE", 9223.21, 39_000),
    (D(2024, 1, 4), "000001.XSHG", 2954.35, 29_000),
]


def test_module_and_class_shape(client):
    assert not hasattr(_composite_bars, "__all__")
    assert _composite_bars._to_str_list("close") == ["close"]
    with pytest.raises(TypeError):
        CompositeBarsService(client).get_composite_bars()  # the codes are required


@pytest.mark.parametrize(
    ("args", "kwargs", "body"),
    [
        (("000001.XSHG",), {}, {"ukeys": ["000001.XSHG"]}),
        (
            (["000001.XSHG", "399001.XSHE"], "close", 20240102, D(2024, 1, 31)),
            {},
            {"ukeys": ["000001.XSHG", "399001.XSHE"], "fields": ["close"], "start_date": "2024-01-02",
             "end_date": "2024-01-31"},
        ),
        ((None,), {"fields": ("close", "volume")}, {"fields": ["close", "volume"]}),
        (([],), {"fields": [], "start_date": "2024-01-02"}, {"start_date": "2024-01-02"}),
        ((), {"ukeys": "000001.XSHG", "end_date": "20240131"}, {"ukeys": ["000001.XSHG"], "end_date": "2024-01-31"}),
    ],
)
def test_request_body(api_server, client, args, kwargs, body):
    api_server.expect_stream("/composite-bars/stream", SCHEMA)
    CompositeBarsService(client).get_composite_bars(*args, **kwargs)
    (request,) = api_server.requests
    assert request.path == "/api/v1/composite-bars/stream"
    assert request.json == body
    assert list(request.json) == list(body)


@pytest.mark.parametrize("chunk_size", [None, 3, 1000])
def test_batches_concatenate_under_a_fresh_index(api_server, client, chunk_size):
    api_server.expect_stream(
        "/composite-bars/stream", ipc_stream_bytes([batch(ROWS[:3]), batch(ROWS[3:])]), chunk_size=chunk_size
    )
    frame = CompositeBarsService(client).get_composite_bars(["000001.XSHG", "399001.XSHE"])
    assert list(frame.columns) == ["date", "ukey", "close", "volume"]
    assert list(frame.index) == [0, 1, 2, 3, 4]
    assert list(frame["date"]) == [r[0] for r in ROWS]
    assert frame["ukey"].astype(str).tolist() == [r[1] for r in ROWS]
    assert frame["close"].tolist() == [r[2] for r in ROWS]
    assert frame["volume"].tolist() == [r[3] for r in ROWS]


def test_schema_only_stream_keeps_the_schema_columns(api_server, client):
    schema = pa.schema([("ukey", pa.string()), ("date", pa.date32()), ("open", pa.float64())])
    api_server.expect_stream("/composite-bars/stream", schema)
    frame = CompositeBarsService(client).get_composite_bars("000001.XSHG", ["open"])
    assert list(frame.columns) == ["ukey", "date", "open"]
    assert len(frame) == 0
    pd.testing.assert_frame_equal(frame, schema.empty_table().to_pandas())


def test_stream_never_started_gives_an_empty_frame(api_server, client):
    # No schema ever arrived, so no columns are known.
    api_server.expect_stream("/composite-bars/stream", ipc_stream_bytes(batch(ROWS)), drop_after=5)
    frame = CompositeBarsService(SuppressingClient(client)).get_composite_bars("000001.XSHG")
    assert frame.shape == (0, 0)


def test_bad_arguments_refused_before_any_request(api_server, client):
    with pytest.raises(TypeError, match="not iterable"):
        CompositeBarsService(client).get_composite_bars(1)
    with pytest.raises(ValueError):
        CompositeBarsService(client).get_composite_bars("000001.XSHG", start_date="2024-02-30")
    assert api_server.requests == []
