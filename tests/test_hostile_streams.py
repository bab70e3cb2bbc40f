"""Arrow IPC streams whose offsets point outside their data.

pyarrow's reader takes the offsets of a text, binary or list column as the stream states them;
converting such a batch to pandas reads outside the batch (a crash, or heap memory as text).
Each case runs in a fresh interpreter, so a crash fails the test instead of ending the run.
"""

from __future__ import annotations

import io
import struct
import subprocess
import sys
import textwrap

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

TEXTS = ["alpha", "beta", "gamma", "delta"]
TEXT_OFFSETS = [0, 5, 9, 14, 19]
PAST_END = 1 << 20


def corrupted_stream(column: pa.Array, offsets: list[int], slot: int, value: int, width: int = 4) -> bytes:
    """A one-batch stream with `column` as ukey, one of its offsets overwritten in the body."""
    batch = pa.record_batch({
        "date": pa.array(["2024-01-02"] * len(column)),
        "ukey": column,
        "value": pa.array([1.5] * len(column)),
        "factor": pa.array(["pe"] * len(column)),
    })
    sink = io.BytesIO()
    with ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    data = bytearray(sink.getvalue())
    code = "<" + ("i" if width == 4 else "q")
    pattern = b"".join(struct.pack(code, o) for o in offsets)
    at = data.find(pattern)
    assert at >= 0 and data.find(pattern, at + 1) < 0, "the offsets must occur once in the stream"
    at += slot * width
    data[at:at + width] = struct.pack(code, value)
    return bytes(data)


# (case, stream, what the error says). The first and last offsets are pyarrow's own check;
# it names the column by position.
CASES = [
    ("last offset", corrupted_stream(pa.array(TEXTS), TEXT_OFFSETS, 4, PAST_END), "In column 1: "),
    ("middle offset past the data", corrupted_stream(pa.array(TEXTS), TEXT_OFFSETS, 2, PAST_END),
     "Column 'ukey': offset 2 of a variable-length array is 1048576, past the end of its data (19)"),
    ("middle offset running backwards", corrupted_stream(pa.array(TEXTS), TEXT_OFFSETS, 2, 1),
     "Column 'ukey': offset 2 of a variable-length array is 1, below the offset before it"),
    ("negative first offset", corrupted_stream(pa.array(TEXTS), TEXT_OFFSETS, 0, -3), "In column 1: "),
    ("dictionary values", corrupted_stream(pa.array(TEXTS * 2).dictionary_encode(), TEXT_OFFSETS, 2, PAST_END),
     "past the end of its data (19)"),
    ("large text", corrupted_stream(pa.array(TEXTS, pa.large_string()), TEXT_OFFSETS, 2, PAST_END, 8),
     "past the end of its data (19)"),
    ("binary", corrupted_stream(pa.array([t.encode() for t in TEXTS]), TEXT_OFFSETS, 3, PAST_END),
     "past the end of its data (19)"),
    ("list", corrupted_stream(pa.array([[1], [2, 3], [4, 5, 6], []]), [0, 1, 3, 6, 6], 2, PAST_END),
     "past the end of its values (6)"),
    ("text inside a list", corrupted_stream(pa.array([["alpha"], ["beta", "gamma"], [], ["delta"]]),
                                            TEXT_OFFSETS, 2, PAST_END), "past the end of its data (19)"),
]
IDS = [case[0] for case in CASES]


def run_isolated(script: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                          capture_output=True, text=True, timeout=120)


def assert_refused(result: subprocess.CompletedProcess, message: str) -> None:
    assert result.returncode == 0, f"interpreter ended with {result.returncode}: {result.stderr[-2000:]}"
    kind, _, text = result.stdout.strip().partition(": ")
    assert kind == "ArrowInvalid", result.stdout
    assert message in text


READER_SCRIPT = """
    import contextlib, sys
    import pyarrow as pa
    from kelvora._download import stream_decode

    data = open(sys.argv[1], "rb").read()

    class Client:
        @contextlib.contextmanager
        def stream_post_iter(self, path, body):
            yield (data[i:i + 7] for i in range(0, len(data), 7))

    try:
        frames, schema = stream_decode(Client(), "/api/v1/factors/stream", {})
        # Reading the values is where a bad offset would show.
        print("decoded:", [[None if v != v else v for v in frame["ukey"].tolist()] for frame in frames])
    except pa.ArrowInvalid as error:
        print("ArrowInvalid:", error)
"""


@pytest.mark.parametrize("name, stream, message", CASES, ids=IDS)
def test_reader_refuses_bad_offsets(tmp_path, name, stream, message):
    path = tmp_path / "stream.arrows"
    path.write_bytes(stream)
    assert_refused(run_isolated(READER_SCRIPT, str(path)), message)


SERVICE_SCRIPT = """
    import sys
    import pyarrow as pa
    from kelvora._factor import FactorService
    from kelvora._http import HttpClient

    base_url, api_key, sign_secret = sys.argv[1:4]
    with HttpClient(base_url, api_key, sign_secret) as client:
        try:
            frame = FactorService(client).get_factors(["000001.SZ"], "pe", 20240102, 20240105)
            print("decoded:", frame["ukey"].tolist())
        except pa.ArrowInvalid as error:
            print("ArrowInvalid:", error)
"""


@pytest.mark.parametrize("name, stream, message", [CASES[1], CASES[2], CASES[4]], ids=[IDS[1], IDS[2], IDS[4]])
def test_service_refuses_bad_offsets(api_server, name, stream, message):
    api_server.expect_stream("/factors/stream", stream, chunk_size=64)
    result = run_isolated(SERVICE_SCRIPT, api_server.base_url, api_server.api_key, api_server.sign_secret)
    assert_refused(result, message)


def test_sound_streams_still_decode(tmp_path):
    """Empty text, nulls, a sliced-out batch and an empty batch pass the check untouched."""
    table = pa.table({
        "date": pa.array(["2024-01-02", None, "", "2024-01-03"]),
        "ukey": pa.array(["", None, "600036.SH", "000001.SZ"]).dictionary_encode(),
        "value": pa.array([1.0, 2.0, None, 4.0]),
        "factor": pa.array([["pe"], None, [], ["pb", "pe"]]),
    })
    sink = io.BytesIO()
    with ipc.new_stream(sink, table.schema) as writer:
        writer.write_batch(table.to_batches()[0].slice(1, 3))
        writer.write_batch(table.to_batches()[0].slice(0, 0))
    path = tmp_path / "stream.arrows"
    path.write_bytes(sink.getvalue())
    result = run_isolated(READER_SCRIPT, str(path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "decoded: [[None, '600036.SH', '000001.SZ'], []]"
