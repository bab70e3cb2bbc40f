"""Throughput of the native stream decoder and request signer against plain Python.

stream: a 100 MB Arrow IPC stream of daily index bars (date, ukey, six float64 bar columns,
in record batches of 65,536 rows), delivered in 64 KiB chunks through ``stream_decode`` by
an in-process stand-in for the HTTP client. Three anchors, all producing the same frames:

- pyarrow reading the whole stream from one in-memory buffer (what no chunk-fed decoder can
  match: it never copies a message body);
- join then decode: what a user of httpx writes instead (``b"".join`` of the chunks, then
  the same in-memory decode);
- the chunk-fed floor: the in-memory decode plus one copy of each message body into a reused
  body-sized buffer, the least any decoder fed in chunks has to do.

Run twice: with ukey dictionary-encoded, and as plain text, whose zero-copy text columns keep
every message body alive in the result. Rounds alternate between the four, each result is
freed outside the timer, and medians are reported.

sign: ``sign_request`` calls per second against the same signing written in plain Python. Both
spend nearly all their time in the same host functions (urlparse, urlencode, hmac, secrets).

Run: python benchmarks/bench_stream.py [--mb 100] [--rounds 9]
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import hmac
import io
import secrets
import time
from collections.abc import Iterator
from urllib.parse import urlencode, urlparse

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

from kelvora._download import stream_decode
from kelvora._signer import sign_request
from timing import alternated, median_of_alternated

CHUNK = 64 * 1024
ROWS_PER_BATCH = 65_536
BAR_FIELDS = ["open", "high", "low", "close", "volume", "amount"]


def make_stream(target_bytes: int, dictionary_ukey: bool) -> bytes:
    rng = np.random.default_rng(7)
    ukeys = pa.array([f"{i:06d}.SH" for i in range(64)])
    batches = []
    size = 0
    day0 = np.datetime64("2010-01-04")
    offset = 0
    while size < target_bytes:
        n = ROWS_PER_BATCH
        idx = np.arange(offset, offset + n)
        columns = {
            "date": pa.array(day0 + (idx // 64).astype("timedelta64[D]")),
            "ukey": ukeys.take(pa.array(idx % 64)),
        }
        if dictionary_ukey:
            columns["ukey"] = columns["ukey"].dictionary_encode()
        for name in BAR_FIELDS:
            columns[name] = pa.array(rng.random(n) * 100.0)
        batch = pa.RecordBatch.from_pydict(columns)
        batches.append(batch)
        size += batch.nbytes
        offset += n
    sink = io.BytesIO()
    with ipc.new_stream(sink, batches[0].schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue()


class ChunkedClient:
    """Stands in for HttpClient: the answer body arrives in fixed-size chunks."""

    def __init__(self, chunks: list[bytes]) -> None:
        self._chunks = chunks

    @contextlib.contextmanager
    def stream_post_iter(self, path: str, body: dict) -> Iterator[Iterator[bytes]]:
        yield iter(self._chunks)


def reference_decode(data) -> tuple[list, pa.Schema]:
    reader = ipc.open_stream(pa.py_buffer(data))
    return [batch.to_pandas() for batch in reader], reader.schema


def join_then_decode(chunks: list[bytes]) -> tuple[list, pa.Schema]:
    return reference_decode(b"".join(chunks))


def body_spans(data: bytes) -> list[tuple[int, int]]:
    """(start, length) of every message body in the stream."""
    source = pa.BufferReader(pa.py_buffer(data))
    spans = []
    while True:
        try:
            message = ipc.read_message(source)
        except (StopIteration, EOFError, pa.ArrowInvalid):
            break
        if message is None:
            break
        size = message.body.size if message.body is not None else 0
        spans.append((source.tell() - size, size))
    return spans


def python_sign(sign_secret: str, method: str, path: str, body: bytes | None = None, *, params=None) -> dict:
    parsed = urlparse(path)
    query = parsed.query or ""
    if params:
        query = urlencode(sorted(params.items()))
    timestamp = str(int(time.time()))
    nonce = secrets.token_hex(32)
    body_hash = hashlib.sha256(body).hexdigest() if body else ""
    sign_string = "\n".join([method.upper(), parsed.path or "/", query, timestamp, nonce, body_hash])
    signature = hmac.new(sign_secret.encode("utf-8"), sign_string.encode("utf-8"), hashlib.sha256).hexdigest()
    return {"X-Timestamp": timestamp, "X-Nonce": nonce, "X-Signature": signature}


def bench_stream(mb: int, rounds: int, dictionary_ukey: bool) -> None:
    data = make_stream(mb * 1024 * 1024, dictionary_ukey)
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)]
    client = ChunkedClient(chunks)

    frames, schema = stream_decode(client, "/api/v1/composite-bars/stream", {})
    ref_frames, ref_schema = reference_decode(data)
    assert schema == ref_schema and len(frames) == len(ref_frames)
    assert all(a.equals(b) for a, b in zip(frames, ref_frames))
    del frames, ref_frames

    spans = body_spans(data)
    body_buffer = bytearray(max(size for _, size in spans))
    source = memoryview(data)

    def floor():
        target = memoryview(body_buffer)
        for start, size in spans:
            target[:size] = source[start:start + size]
        return reference_decode(data)

    median = median_of_alternated({
        "native": lambda: stream_decode(client, "/api/v1/composite-bars/stream", {}),
        "in_memory": lambda: reference_decode(data),
        "join": lambda: join_then_decode(chunks),
        "floor": floor,
    }, rounds)
    size_mb = len(data) / 1e6
    kind = "dictionary-encoded" if dictionary_ukey else "plain text"
    print(f"stream, ukey as {kind}: {size_mb:.1f} MB in {len(chunks)} chunks of 64 KiB,"
          f" medians of {rounds} alternating rounds")
    for name, label in (("native", "stream_decode"), ("in_memory", "pyarrow in memory"),
                        ("join", "join then decode"), ("floor", "chunk-fed floor")):
        print(f"  {label:<20} {median[name] * 1e3:8.1f} ms {size_mb / median[name]:8.1f} MB/s")
    for name, label in (("in_memory", "pyarrow in memory"), ("join", "join then decode"),
                        ("floor", "chunk-fed floor")):
        print(f"  ratio native/{label} (throughput) = {median[name] / median['native']:.3f}")


def bench_sign(calls: int, repeat: int) -> None:
    secret = "sk-bench-secret"
    body = b'{"ukeys":["000001.SZ"],"factor":["pe"],"start_date":"2024-01-02"}'
    params = {"start_date": "2024-01-02", "end_date": "2024-12-31"}

    def run(fn):
        def loop():
            for _ in range(calls):
                fn(secret, "POST", "/api/v1/factors/stream", body)
                fn(secret, "GET", "/api/v1/calendar/trading-dates", params=params)
        return loop

    times = alternated({"native": run(sign_request), "reference": run(python_sign)}, repeat)
    native, reference = times["native"], times["reference"]
    print(f"sign: {2 * calls} requests")
    print(f"  sign_request       {2 * calls / native:10.0f} calls/s")
    print(f"  plain Python       {2 * calls / reference:10.0f} calls/s")
    print(f"  ratio native/reference (calls per second) = {reference / native:.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=100, help="stream size in MB (default 100)")
    parser.add_argument("--rounds", type=int, default=9, help="alternating stream rounds (default 9)")
    parser.add_argument("--repeat", type=int, default=5, help="signing repeats (default 5)")
    parser.add_argument("--sign-calls", type=int, default=20_000)
    args = parser.parse_args()
    for dictionary_ukey in (True, False):
        bench_stream(args.mb, args.rounds, dictionary_ukey)
    bench_sign(args.sign_calls, args.repeat)


if __name__ == "__main__":
    main()
