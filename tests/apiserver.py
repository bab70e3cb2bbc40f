"""A local stand-in for the platform's API server, for tests.

It runs on pytest-httpserver (127.0.0.1), checks every request's access key and signature the
way the platform does (recomputing the HMAC from the request with the standard library alone)
and answers with JSON or with Arrow IPC streams written by pyarrow.

tests/conftest.py registers it as a plugin, so a test module just asks for the fixture::

    def test_something(api_server):
        api_server.expect_json("/calendar/next", {"date": "2024-01-03"}, query={"date": "2024-01-02", "n": "1"})
        client = api_server.client()
        ...

Paths given to ``expect_*`` are relative to ``API_PREFIX`` unless they already start with it
(or ``prefixed=False`` is passed).
A request with a missing or wrong key or signature gets HTTP 401, is recorded in
``api_server.rejections`` and fails the test at teardown unless the test declared it expected
(``api_server.allow_rejections()``).
"""

from __future__ import annotations

import contextlib
import hashlib
import hmac
import io
import json
import time
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest
from pytest_httpserver import HTTPServer
from werkzeug import Request, Response

from kelvora._http import API_PREFIX, HttpClient

# Credentials of the local test server only.
TEST_API_KEY = "ak-test-3f9c1e"
TEST_SIGN_SECRET = "sk-test-密钥-7d2b"

# How far a request's timestamp may lie from the server's clock.
MAX_CLOCK_SKEW = 300


def expected_signature(secret: str, method: str, path: str, query: str, timestamp: str, nonce: str,
                       body: bytes) -> str:
    """The platform's signature of a request, from the standard library alone."""
    body_hash = hashlib.sha256(body).hexdigest() if body else ""
    sign_string = "\n".join([method.upper(), path or "/", query, timestamp, nonce, body_hash])
    return hmac.new(secret.encode("utf-8"), sign_string.encode("utf-8"), hashlib.sha256).hexdigest()


def ipc_stream_bytes(data: pa.Table | pa.RecordBatch | Iterable[pa.RecordBatch] | pa.Schema,
                     schema: pa.Schema | None = None) -> bytes:
    """An Arrow IPC stream as pyarrow writes it: a schema alone, a table or some batches."""
    if isinstance(data, pa.Schema):
        schema, batches = data, []
    elif isinstance(data, pa.Table):
        schema, batches = data.schema, data.to_batches()
    elif isinstance(data, pa.RecordBatch):
        schema, batches = data.schema, [data]
    else:
        batches = list(data)
        schema = schema if schema is not None else batches[0].schema
    sink = io.BytesIO()
    with ipc.new_stream(sink, schema) as writer:
        for batch in batches:
            writer.write_batch(batch)
    return sink.getvalue()


def chunked(data: bytes, size: int) -> Iterator[bytes]:
    for start in range(0, len(data), size):
        yield data[start:start + size]


@dataclass
class SeenRequest:
    method: str
    path: str
    query: str
    headers: dict[str, str]
    body: bytes

    @property
    def json(self) -> Any:
        return json.loads(self.body)


@dataclass
class ApiServer:
    httpserver: HTTPServer
    api_key: str = TEST_API_KEY
    sign_secret: str = TEST_SIGN_SECRET
    requests: list[SeenRequest] = field(default_factory=list)
    rejections: list[str] = field(default_factory=list)
    _rejections_expected: bool = False

    @property
    def base_url(self) -> str:
        return self.httpserver.url_for("/").rstrip("/")

    def client(self, **kwargs: Any) -> HttpClient:
        """A real client with this server's address and credentials."""
        kwargs.setdefault("timeout", 10.0)
        return HttpClient(self.base_url, self.api_key, self.sign_secret, **kwargs)

    # The helpers below, reachable through the fixture, so test modules need not import this
    # module themselves (an import before pytest registers it as a plugin defeats pytest's
    # assertion rewriting here).
    stream_bytes = staticmethod(ipc_stream_bytes)
    chunked = staticmethod(chunked)
    expected_signature = staticmethod(expected_signature)

    def allow_rejections(self) -> None:
        self._rejections_expected = True

    @staticmethod
    def full_path(path: str) -> str:
        return path if path.startswith(API_PREFIX) else API_PREFIX + path

    # -- checks ---------------------------------------------------------------------------

    def _check(self, request: Request) -> str | None:
        """Why the platform would refuse this request, or None."""
        headers = request.headers
        if headers.get("X-Api-Key") != self.api_key:
            return "bad access key"
        timestamp = headers.get("X-Timestamp", "")
        nonce = headers.get("X-Nonce", "")
        signature = headers.get("X-Signature", "")
        if not timestamp.isdigit() or abs(int(timestamp) - time.time()) > MAX_CLOCK_SKEW:
            return "bad timestamp"
        if len(nonce) != 64 or any(c not in "0123456789abcdef" for c in nonce):
            return "bad nonce"
        # The raw request target, so the query is checked exactly as it went on the wire.
        raw_uri = request.environ.get("RAW_URI") or request.environ.get("REQUEST_URI") or request.full_path
        raw_path, _, raw_query = raw_uri.partition("?")
        wanted = expected_signature(self.sign_secret, request.method, raw_path, raw_query, timestamp,
                                    nonce, request.get_data())
        if not hmac.compare_digest(wanted, signature):
            return "bad signature"
        return None

    def _record(self, request: Request) -> Response | None:
        self.requests.append(SeenRequest(
            method=request.method,
            path=request.path,
            query=request.query_string.decode("ascii"),
            headers=dict(request.headers),
            body=request.get_data(),
        ))
        reason = self._check(request)
        if reason is None:
            return None
        self.rejections.append(f"{request.method} {request.path}: {reason}")
        return Response(json.dumps({"detail": reason}), status=401, content_type="application/json")

    # -- answers --------------------------------------------------------------------------

    def _expect(self, path: str, method: str, query: Mapping[str, str] | None,
                json_body: Any | None, respond, prefixed: bool) -> None:
        kwargs: dict[str, Any] = {"method": method}
        if query is not None:
            kwargs["query_string"] = dict(query)
        if json_body is not None:
            kwargs["json"] = json_body

        def handler(request: Request) -> Response:
            return self._record(request) or respond(request)

        url_path = self.full_path(path) if prefixed else path
        self.httpserver.expect_request(url_path, **kwargs).respond_with_handler(handler)

    def expect_json(self, path: str, answer: Any, *, method: str = "GET",
                    query: Mapping[str, str] | None = None, json_body: Any | None = None,
                    status: int = 200, prefixed: bool = True) -> None:
        """Answer requests to ``path`` with ``answer`` as JSON.

        ``query`` (a dict) and ``json_body`` restrict the answer to requests that carry exactly
        these; an unmatched request gets pytest-httpserver's 500 and fails the test.
        """
        text = json.dumps(answer, ensure_ascii=False)

        def respond(request: Request) -> Response:
            return Response(text, status=status, content_type="application/json")

        self._expect(path, method, query, json_body, respond, prefixed)

    def expect_stream(self, path: str, data: bytes | pa.Table | pa.RecordBatch | pa.Schema, *,
                      chunk_size: int | None = None, json_body: Any | None = None,
                      drop_after: int | None = None, status: int = 200, prefixed: bool = True) -> None:
        """Answer POSTs to ``path`` with an Arrow IPC stream.

        ``data`` is the stream's bytes or what ``ipc_stream_bytes`` takes. ``chunk_size`` sends the
        body in pieces of that size (chunked transfer encoding). ``drop_after`` announces the full
        length but closes the connection after that many bytes, as a dropped link does.
        """
        payload = data if isinstance(data, bytes) else ipc_stream_bytes(data)

        def respond(request: Request) -> Response:
            if drop_after is not None:
                headers = {"Content-Length": str(len(payload))}
                return Response(iter([payload[:drop_after]]), status=status, headers=headers,
                                content_type="application/vnd.apache.arrow.stream",
                                direct_passthrough=True)
            if chunk_size is None:
                return Response(payload, status=status, content_type="application/vnd.apache.arrow.stream")
            return Response(chunked(payload, chunk_size), status=status,
                            content_type="application/vnd.apache.arrow.stream", direct_passthrough=True)

        self._expect(path, "POST", None, json_body, respond, prefixed)

    def finish(self) -> None:
        if self.rejections and not self._rejections_expected:
            pytest.fail("the test server refused requests: " + "; ".join(self.rejections))
        self.httpserver.check_assertions()


@pytest.fixture(scope="session")
def api_httpserver() -> Iterator[HTTPServer]:
    """One HTTP server on 127.0.0.1 for the whole session, separate from pytest-httpserver's own."""
    server = HTTPServer(host="127.0.0.1", port=0)
    server.start()
    try:
        yield server
    finally:
        server.clear()
        if server.is_running():
            server.stop()


@pytest.fixture
def api_server(api_httpserver: HTTPServer) -> Iterator[ApiServer]:
    """The platform's API on 127.0.0.1, checking keys and signatures of every request."""
    api_httpserver.clear()
    server = ApiServer(api_httpserver)
    try:
        yield server
        server.finish()
    finally:
        api_httpserver.clear()


@pytest.fixture
def client(api_server: ApiServer) -> Iterator[HttpClient]:
    """The package's real signed client, pointed at the local API server."""
    http = api_server.client()
    yield http
    http.close()


class SuppressingClient:
    """The real client, but its stream scope swallows any error raised inside it."""

    def __init__(self, http: HttpClient) -> None:
        self._inner = http

    def stream_post_iter(self, path: str, body: dict):
        @contextlib.contextmanager
        def scope():
            with contextlib.suppress(Exception), self._inner.stream_post_iter(path, body) as chunks:
                yield chunks

        return scope()
