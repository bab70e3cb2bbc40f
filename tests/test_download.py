"""Streamed Arrow IPC decoding: the chunk reader alone, the decode loop's scope handling, and
real streams from a local server through the real client."""

import contextlib
import io
import re
import struct
import sys

import httpx
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from kelvora._download import _StreamReader, stream_decode
from kelvora._http import API_PREFIX

STREAM_PATH = API_PREFIX + "/factors/stream"


def stream_bytes(data, schema=None) -> bytes:
    sink = io.BytesIO()
    if isinstance(data, pa.Table):
        schema, batches = data.schema, data.to_batches(max_chunksize=4)
    else:
        batches = list(data)
    with ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue()


def split(data: bytes, size: int, empty_every: int = 0) -> list[bytes]:
    chunks = []
    for i, start in enumerate(range(0, len(data), size)):
        if empty_every and i % empty_every == 0:
            chunks.append(b"")
        chunks.append(data[start:start + size])
    if empty_every:
        chunks.append(b"")
    return chunks


class CountingIterator:
    """An iterator over chunks that counts how often it was asked."""

    def __init__(self, chunks):
        self._it = iter(chunks)
        self.pulls = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.pulls += 1
        return next(self._it)


FACTOR_TABLE = pa.table({
    "date": pa.array(["2024-01-02", "2024-01-02", "2024-01-03", "2024-01-03", "2024-01-04"] * 3),
    "ukey": pa.array(["000001.SZ", "600036.SH", "000001.SZ", "600036.SH", "430047.BJ"] * 3).dictionary_encode(),
    "value": pa.array([1.5, None, -2.25, 3.0, 1e300] * 3),
    "factor": pa.array(["pe", "pb", "pe", "pb", "因子"] * 3),
})
FACTOR_STREAM = stream_bytes(FACTOR_TABLE)


def assert_frames_match(frames, table):
    """Values, not dtypes: pandas 3 may give str or Arrow-backed columns."""
    got = pd.concat(frames, ignore_index=True)
    expected = table.to_pandas()
    assert list(got.columns) == list(expected.columns)

    def values(series):
        return [None if pd.isna(v) else v for v in series.astype(object)]

    for column in expected.columns:
        assert values(got[column]) == values(expected[column]), column


# ---- the reader alone ------------------------------------------------------------------------


def test_reader_is_a_raw_io_stream():
    reader = _StreamReader(iter([]))
    assert isinstance(reader, io.RawIOBase)
    assert _StreamReader.__mro__[1] is io.RawIOBase
    assert _StreamReader.__module__ == "kelvora._download"
    assert (reader.readable(), reader.writable(), reader.seekable()) == (True, False, False)
    assert reader._buffer == bytearray() and type(reader._buffer) is bytearray
    assert not reader.closed
    with reader as entered:
        assert entered is reader
    assert reader.closed


def test_reader_constructor_takes_chunks_by_keyword():
    chunks = iter([b"ab"])
    reader = _StreamReader(chunks=chunks)
    assert reader._chunks is chunks
    assert reader.read() == b"ab"
    with pytest.raises(TypeError):
        _StreamReader()


def test_read_zero_pulls_nothing():
    chunks = CountingIterator([b"abc"])
    reader = _StreamReader(chunks)
    assert reader.read(0) == b""
    assert chunks.pulls == 0


@pytest.mark.parametrize("chunks, reads, results", [
    ([b"abc", b"def"], [2, 2, 2], [b"ab", b"cd", b"ef"]),
    ([b"", b"ab", b"", b"", b"cd", b""], [3, 5], [b"abc", b"d"]),
    ([b"abcdef"], [10, 1, 1], [b"abcdef", b"", b""]),
    ([b"a", b"b", b"c"], [-1, 1], [b"abc", b""]),
    ([b"abc", b"def"], [1, -1, -1], [b"a", b"bcdef", b""]),
    ([b"abc", b"def"], [3, 3, 0], [b"abc", b"def", b""]),
    ([], [1, -1], [b"", b""]),
    ([b"", b""], [5], [b""]),
])
def test_read_sequences(chunks, reads, results):
    reader = _StreamReader(iter(chunks))
    assert [reader.read(n) for n in reads] == results


@pytest.mark.parametrize("chunk_size", [1, 2, 3, 7, 64, 1000, 10**6])
@pytest.mark.parametrize("empty_every", [0, 3])
def test_reads_reassemble_stream_and_buffer_stays_small(chunk_size, empty_every):
    data = bytes(range(256)) * 40
    chunks = split(data, chunk_size, empty_every)
    reader = _StreamReader(iter(chunks))
    out = bytearray()
    sizes = [1, 0, 5, 4, 17, 300, 2, 1000, 8]
    i = 0
    while True:
        piece = reader.read(sizes[i % len(sizes)])
        i += 1
        assert type(piece) is bytes
        out += piece
        # Between reads the buffer holds less than one (non-empty) chunk.
        assert len(reader._buffer) < max(chunk_size, 1)
        if not piece and sizes[(i - 1) % len(sizes)]:
            break
    assert bytes(out) == data


@pytest.mark.parametrize("size", [5 << 20, (70 << 20) + 12345])
def test_large_read_is_exact(size):
    # Reads of several MiB take the large-object path, and beyond 64 MiB the result grows while
    # chunks arrive; a position pattern shows any byte copied to the wrong place.
    data = np.arange(size // 8 + 1, dtype="<u8").tobytes()[:size]
    reader = _StreamReader(iter(split(data, 65536, 0)))
    assert reader.read(3) == data[:3]
    assert reader.read(size) == data[3:]
    assert reader.read(1) == b""


def test_buffer_invariant_when_iterator_fails_midway():
    def chunks():
        yield b"abc"
        yield b"def"
        raise ConnectionResetError("link dropped")

    reader = _StreamReader(chunks())
    assert reader.read(1) == b"a"
    with pytest.raises(ConnectionResetError, match="link dropped"):
        reader.read(100)
    # nothing pulled is lost: what was gathered for the failed read is still buffered
    assert bytes(reader._buffer) == b"bcdef"


def test_exhausted_iterator_is_asked_again_and_reads_stay_empty():
    chunks = CountingIterator([b"xy"])
    reader = _StreamReader(chunks)
    assert reader.read(5) == b"xy"
    pulls = chunks.pulls
    assert reader.read(1) == b"" and reader.read(1) == b""
    assert chunks.pulls == pulls + 2
    assert reader._pull_one() is False


def test_pull_one():
    reader = _StreamReader(iter([b"ab", b"", b"c"]))
    assert reader._pull_one() is True and reader._buffer == bytearray(b"ab")
    assert reader._pull_one() is True and reader._buffer == bytearray(b"ab")  # empty chunk
    assert reader._pull_one() is True and reader._buffer == bytearray(b"abc")
    assert reader._pull_one() is False


@pytest.mark.parametrize("call", ["readall", "read"])
def test_readall_and_read_all_empty_the_buffer(call):
    reader = _StreamReader(iter([b"abc", b"def"]))
    assert reader.read(1) == b"a"
    assert getattr(reader, call)() == b"bcdef"
    assert reader._buffer == bytearray()


def test_readall_goes_through_the_instance_read():
    class Traced(_StreamReader):
        def read(self, n=-1):
            self.asked = n
            return super().read(n)

    reader = Traced(iter([b"abc"]))
    assert reader.readall() == b"abc" and reader.asked == -1
    reader = Traced(iter([b"abc"]))
    assert reader.readinto(bytearray(2)) == 2 and reader.asked == 2


@pytest.mark.parametrize("target_size, chunks, count, front", [
    (10, [b"abc"], 3, b"abc"),
    (2, [b"abc"], 2, b"ab"),
    (0, [b"abc"], 0, b""),
    (4, [], 0, b""),
])
def test_readinto(target_size, chunks, count, front):
    target = bytearray(b"\xff" * target_size)
    reader = _StreamReader(iter(chunks))
    assert reader.readinto(target) == count
    assert bytes(target[:count]) == front
    assert target[count:] == b"\xff" * (target_size - count)


def test_readinto_memoryview():
    target = bytearray(4)
    assert _StreamReader(iter([b"wxyz!"])).readinto(memoryview(target)) == 4
    assert target == b"wxyz"


@pytest.mark.parametrize("n, expected", [
    (2.9, b"ab"), (True, b"a"), (-1.5, b"abcd"), (2**63, b"abcd"), (2**70, b"abcd"), (-(2**70), b"abcd"),
])
def test_read_converts_numbers(n, expected):
    assert _StreamReader(iter([b"abcd"])).read(n) == expected


@pytest.mark.parametrize("n, got", [(None, "NoneType"), ("3", "str"), (b"3", "bytes"), ([3], "list")])
def test_read_refuses_non_numbers(n, got):
    with pytest.raises(TypeError, match=re.escape(f"Argument 'n' has incorrect type (expected int, got {got})")):
        _StreamReader(iter([b"abcd"])).read(n)


@pytest.mark.parametrize("chunks, message", [
    ([b"a"], "'list' object is not an iterator"),
    (None, "'NoneType' object is not an iterator"),
])
def test_non_iterator_fails_on_first_pull(chunks, message):
    reader = _StreamReader(chunks)  # not checked here
    with pytest.raises(TypeError, match=re.escape(message)):
        reader.read(1)


def test_chunks_may_be_any_bytes_like():
    reader = _StreamReader(iter([bytearray(b"ab"), memoryview(b"cd"), b"ef"]))
    assert reader.read(5) == b"abcde"


def test_text_chunk_is_refused():
    with pytest.raises(TypeError):
        _StreamReader(iter(["text"])).read(2)


@pytest.mark.parametrize("chunk_size", [1, 3, 8, 100, 4096, len(FACTOR_STREAM)])
@pytest.mark.parametrize("empty_every", [0, 2])
def test_arrow_reads_through_reader(chunk_size, empty_every):
    reader = ipc.open_stream(_StreamReader(iter(split(FACTOR_STREAM, chunk_size, empty_every))))
    assert reader.read_all().equals(FACTOR_TABLE)


def test_chunks_aligned_to_messages():
    # One chunk per message, so reads are answered by whole chunks.
    messages = ipc.MessageReader.open_stream(pa.BufferReader(FACTOR_STREAM))
    chunks = [message.serialize().to_pybytes() for message in messages]
    chunks.append(FACTOR_STREAM[sum(map(len, chunks)):])
    assert b"".join(chunks) == FACTOR_STREAM and len(chunks[-1]) == 8
    reader = ipc.open_stream(_StreamReader(iter(chunks)))
    assert reader.read_all().equals(FACTOR_TABLE)


# ---- stream_decode with a stand-in client: the scope's exit handling --------------------------


class Scope:
    """The context manager of stream_post_iter, recording how it was left."""

    def __init__(self, chunks, suppress=False, enter_error=None):
        self.chunks = chunks
        self.suppress = suppress
        self.enter_error = enter_error
        self.exits = []

    def __enter__(self):
        if self.enter_error is not None:
            raise self.enter_error
        return self.chunks

    def __exit__(self, exc_type, exc, tb):
        self.exits.append((exc_type, exc, tb))
        return self.suppress


class FakeClient:
    def __init__(self, scope=None, error=None):
        self.scope = scope
        self.error = error
        self.calls = []

    def stream_post_iter(self, path, body):
        self.calls.append((path, body))
        if self.error is not None:
            raise self.error
        return self.scope


def test_decode_success_exits_with_nones():
    scope = Scope(iter(split(FACTOR_STREAM, 64)))
    client = FakeClient(scope)
    frames, schema = stream_decode(client, STREAM_PATH, {"factor": ["pe"]})
    assert client.calls == [(STREAM_PATH, {"factor": ["pe"]})]
    assert scope.exits == [(None, None, None)]
    assert schema.equals(FACTOR_TABLE.schema)
    assert len(frames) == 4  # batches of 4, 4, 4, 3 rows
    assert [len(f) for f in frames] == [4, 4, 4, 3]
    assert_frames_match(frames, FACTOR_TABLE)


def test_decode_keyword_arguments():
    scope = Scope(iter([FACTOR_STREAM]))
    frames, _ = stream_decode(http=FakeClient(scope), api_path=STREAM_PATH, body={})
    assert sum(len(f) for f in frames) == 15


def test_schema_only_stream():
    data = stream_bytes([], schema=FACTOR_TABLE.schema)
    frames, schema = stream_decode(FakeClient(Scope(iter([data]))), STREAM_PATH, {})
    assert frames == [] and schema.equals(FACTOR_TABLE.schema)


def truncated_scope(suppress):
    # Cut inside the last batch's body.
    return Scope(iter(split(FACTOR_STREAM[:-40], 16)), suppress=suppress)


# What Arrow raises for a stream that ends inside a message body.
TRUNCATED = pytest.raises(OSError, match="Expected to be able to read")


def test_truncated_stream_raises_arrow_error_through_exit():
    scope = truncated_scope(suppress=False)
    with TRUNCATED as info:
        stream_decode(FakeClient(scope), STREAM_PATH, {})
    ((exc_type, exc, tb),) = scope.exits
    assert exc_type is type(info.value) and exc is info.value and tb is not None


def test_suppressed_error_after_schema_returns_frames_so_far():
    scope = truncated_scope(suppress=True)
    frames, schema = stream_decode(FakeClient(scope), STREAM_PATH, {})
    assert schema.equals(FACTOR_TABLE.schema)
    assert [len(f) for f in frames] == [4, 4, 4]
    assert issubclass(scope.exits[0][0], OSError)


@pytest.mark.parametrize("suppress", [False, True])
def test_error_before_schema(suppress):
    def failing():
        yield FACTOR_STREAM[:5]
        raise httpx.ReadError("connection lost")

    scope = Scope(failing(), suppress=suppress)
    if suppress:
        assert stream_decode(FakeClient(scope), STREAM_PATH, {}) == ([], None)
    else:
        with pytest.raises(httpx.ReadError, match="connection lost"):
            stream_decode(FakeClient(scope), STREAM_PATH, {})
    assert scope.exits[0][0] is httpx.ReadError


def test_garbage_stream_fails_in_arrow():
    scope = Scope(iter([b"this is not an arrow stream at all"]))
    with pytest.raises(pa.ArrowInvalid):
        stream_decode(FakeClient(scope), STREAM_PATH, {})
    assert scope.exits[0][0] is pa.ArrowInvalid


def test_empty_answer_fails_in_arrow():
    scope = Scope(iter([]))
    with pytest.raises(pa.ArrowInvalid):
        stream_decode(FakeClient(scope), STREAM_PATH, {})


def test_hostile_body_length_is_a_clear_error():
    # A message header announcing a body far larger than what arrives must neither allocate
    # that much up front nor wait for it: the short stream ends in Arrow's own error.
    messages = list(ipc.MessageReader.open_stream(pa.BufferReader(FACTOR_STREAM)))
    schema_size = len(messages[0].serialize())
    batch = messages[1].serialize().to_pybytes()
    real = struct.pack("<q", messages[1].body.size)
    metadata_end = len(batch) - messages[1].body.size
    assert batch[:metadata_end].count(real) == 1
    hostile = batch[:metadata_end].replace(real, struct.pack("<q", 1 << 50)) + batch[metadata_end:]
    data = FACTOR_STREAM[:schema_size] + hostile
    scope = Scope(iter(split(data, 50)))
    with pytest.raises(OSError, match=f"Expected to be able to read {1 << 50} bytes for message body"):
        stream_decode(FakeClient(scope), STREAM_PATH, {})


def test_error_raised_by_exit_chains_the_error_in_flight():
    class Failing(Scope):
        def __exit__(self, exc_type, exc, tb):
            super().__exit__(exc_type, exc, tb)
            self.handled = sys.exc_info()[1]
            raise RuntimeError("exit failed")

    scope = Failing(iter([b"this is not an arrow stream at all"]))
    with pytest.raises(RuntimeError, match="exit failed") as info:
        stream_decode(FakeClient(scope), STREAM_PATH, {})
    original = scope.exits[0][1]
    assert isinstance(original, pa.ArrowInvalid)
    assert scope.handled is original and info.value.__context__ is original
    assert sys.exc_info() == (None, None, None)


class EnterOnly:
    def __enter__(self):
        return iter([])


@pytest.mark.parametrize("scope, message", [
    (42, "'int' object does not support the context manager protocol"),
    (EnterOnly(), "'EnterOnly' object does not support the context manager protocol (missed __exit__ method)"),
])
def test_scope_without_context_protocol(scope, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        stream_decode(FakeClient(scope), STREAM_PATH, {})


def test_error_from_stream_post_iter_propagates():
    error = RuntimeError("refused")
    with pytest.raises(RuntimeError) as info:
        stream_decode(FakeClient(error=error), STREAM_PATH, {})
    assert info.value is error


def test_error_entering_scope_propagates_without_exit():
    scope = Scope(None, suppress=True, enter_error=httpx.ConnectError("no route"))
    with pytest.raises(httpx.ConnectError):
        stream_decode(FakeClient(scope), STREAM_PATH, {})
    assert scope.exits == []


def test_scope_from_contextmanager_generator():
    seen = []

    class Client:
        @contextlib.contextmanager
        def stream_post_iter(self, path, body):
            seen.append("enter")
            try:
                yield iter(split(FACTOR_STREAM, 33))
            finally:
                seen.append("exit")

    frames, _ = stream_decode(Client(), STREAM_PATH, {})
    assert seen == ["enter", "exit"] and sum(map(len, frames)) == 15


def _msg(name, expected, got):
    return re.escape(f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


@pytest.mark.parametrize("api_path, body, message", [
    (b"/x", {}, _msg("api_path", "str", "bytes")),
    (None, {}, _msg("api_path", "str", "NoneType")),
    ("/x", None, _msg("body", "dict", "NoneType")),
    ("/x", [("a", 1)], _msg("body", "dict", "list")),
    (None, None, _msg("api_path", "str", "NoneType")),
])
def test_decode_argument_types_checked_before_request(api_path, body, message):
    client = FakeClient(Scope(iter([])))
    with pytest.raises(TypeError, match=message):
        stream_decode(client, api_path, body)
    assert client.calls == []


def test_decode_argument_count():
    with pytest.raises(TypeError):
        stream_decode(FakeClient(), STREAM_PATH)


# ---- through the real client against the local server ----------------------------------------


def many_batches_table():
    n = 3000
    return pa.table({
        "date": pa.array([f"2024-01-{1 + i % 28:02d}" for i in range(n)]),
        "ukey": pa.array([f"{i % 50:06d}.SZ" for i in range(n)]),
        "value": pa.array([i * 0.25 for i in range(n)]),
        "factor": pa.array(["pe"] * n),
    })


@pytest.mark.parametrize("chunk_size", [None, 1, 97, 4096])
def test_server_stream_several_batches(api_server, chunk_size):
    table = many_batches_table()
    sink = io.BytesIO()
    with ipc.new_stream(sink, table.schema) as writer:
        for batch in table.to_batches(max_chunksize=700):
            writer.write_batch(batch)
    body = {"factor": ["pe"], "start_date": "2024-01-01"}
    api_server.expect_stream("/factors/stream", sink.getvalue(), chunk_size=chunk_size, json_body=body)
    with api_server.client() as client:
        frames, schema = stream_decode(client, STREAM_PATH, body)
    assert [len(f) for f in frames] == [700, 700, 700, 700, 200]
    assert schema.equals(table.schema)
    assert_frames_match(frames, table)


def test_server_stream_schema_only(api_server):
    api_server.expect_stream("/factors/stream", FACTOR_TABLE.schema)
    with api_server.client() as client:
        assert stream_decode(client, STREAM_PATH, {}) == ([], FACTOR_TABLE.schema)


def test_server_stream_dictionary_and_string_columns(api_server):
    api_server.expect_stream("/composite-bars/stream", FACTOR_STREAM, chunk_size=10)
    with api_server.client() as client:
        frames, schema = stream_decode(client, API_PREFIX + "/composite-bars/stream", {"ukeys": ["000001.SZ"]})
    assert pa.types.is_dictionary(schema.field("ukey").type)
    assert_frames_match(frames, FACTOR_TABLE)
    assert list(frames[0]["ukey"].astype(str)) == ["000001.SZ", "600036.SH", "000001.SZ", "600036.SH"]


def test_server_stream_cut_off_mid_batch(api_server):
    api_server.expect_stream("/factors/stream", FACTOR_STREAM[:-40], chunk_size=16)
    with api_server.client() as client:
        with TRUNCATED:
            stream_decode(client, STREAM_PATH, {})


def test_server_connection_dropped_mid_body(api_server):
    api_server.expect_stream("/factors/stream", FACTOR_STREAM, drop_after=len(FACTOR_STREAM) // 2)
    with api_server.client() as client:
        with pytest.raises(httpx.RemoteProtocolError):
            stream_decode(client, STREAM_PATH, {})


def test_server_error_status(api_server):
    api_server.expect_json("/factors/stream", {"detail": "factor is required"}, method="POST", status=422)
    with api_server.client() as client:
        with pytest.raises(httpx.HTTPStatusError) as info:
            stream_decode(client, STREAM_PATH, {})
    assert info.value.response.status_code == 422
