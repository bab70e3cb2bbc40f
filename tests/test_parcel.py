"""Benchmark data package: resumable download, safe unpacking, flattening.

Every transfer runs against a real HTTP server on 127.0.0.1: pytest-httpserver for the
ordinary answers, and a small standard-library server where a connection must break off in
the middle of the body.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import http.server
import io
import logging
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import types
import zipfile
import zlib
from pathlib import Path

import httpx
import pytest
from werkzeug.wrappers import Response

from kelvora.backtest import _parcel as parcel
from kelvora.exceptions import NetworkError, ZelvikError

ADDRESS_PATH = "/api/v1/backtest-data/benchmark-data"
NO_ADDRESS = "服务端未返回有效的回测基准数据下载地址"
HTTP_FAILED = "下载回测基准数据失败: HTTP "
NET_FAILED = "下载回测基准数据失败: 网络错误"
DAMAGED = "回测基准数据包损坏,无法解压"
BAD_MEMBER = "回测基准数据包含非法路径条目: "
MIB = 1 << 20


def make_zip(members: dict[str, bytes], compression=zipfile.ZIP_DEFLATED) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return buf.getvalue()


def snapshot(root: Path) -> dict[str, bytes | None]:
    """Every path under root (links not followed) with the content of its files."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(root))
            out[rel] = p.read_bytes() if p.is_file() and not p.is_symlink() else None
    return out


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


PACKAGE = make_zip({"data/a.csv": b"date,value\n20240102,1.5\n", "data/b.bin": os.urandom(3000)})


def range_handler(payload: bytes, *, honour_range=True, content_length=True, content_range=True, log=None):
    """A Range-aware file answer: 206 for a satisfiable range, 416 past the end."""

    def handler(request):
        rng = request.headers.get("Range")
        if log is not None:
            log.append(rng)
        if rng and honour_range:
            start = int(rng.removeprefix("bytes=").rstrip("-"))
            if start >= len(payload):
                # content_range: True states the real length, text another total, False none.
                total = len(payload) if content_range is True else content_range
                headers = {"Content-Range": f"bytes */{total}"} if content_range else {}
                return Response(status=416, headers=headers)
            body, status = payload[start:], 206
            headers = {"Content-Range": f"bytes {start}-{len(payload) - 1}/{len(payload)}"}
        else:
            body, status, headers = payload, 200, {}
        if not content_length:
            return Response(iter([body]), status=status, headers=headers, content_type="application/zip")
        return Response(body, status=status, headers=headers, content_type="application/zip")

    return handler


class ApiClient:
    """Stands in for the package's signed client: only `get` is used by the download."""

    def __init__(self, base_url: str):
        self.base_url = base_url
        self.paths: list[str] = []

    def get(self, path, params=None):
        self.paths.append(path)
        r = httpx.get(self.base_url + path, params=params)
        r.raise_for_status()
        return r.json()


@pytest.fixture
def bars(monkeypatch):
    """Records the keyword arguments of every progress bar the module opens."""
    seen: list[dict] = []
    real = parcel.tqdm

    def recording(**kwargs):
        seen.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(parcel, "tqdm", recording)
    return seen


class DroppingServer:
    """Serves a payload with Range support but breaks every connection after `cut` body bytes."""

    def __init__(self, payload: bytes, cut: int):
        self.payload, self.cut, self.ranges = payload, cut, []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                rng = self.headers.get("Range")
                outer.ranges.append(rng)
                start = int(rng.removeprefix("bytes=").rstrip("-")) if rng else 0
                body = outer.payload[start:]
                self.send_response(206 if rng else 200)
                self.send_header("Content-Type", "application/zip")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: outer.cut])
                self.wfile.flush()
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/pkg.zip"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def dropping():
    servers = []

    def start(payload, cut):
        servers.append(DroppingServer(payload, cut))
        return servers[-1]

    yield start
    for s in servers:
        s.close()


# ---------------------------------------------------------------------------------------
# Module body


def test_module_constants():
    assert parcel._BENCHMARK_DATA_PATH == ADDRESS_PATH
    assert parcel._CONTENT_TYPE_ZIP == "application/zip"
    t = parcel._DOWNLOAD_TIMEOUT
    assert isinstance(t, httpx.Timeout)
    assert (t.connect, t.read, t.write, t.pool) == (10.0, 300.0, 300.0, 300.0)
    assert parcel._DOWNLOAD_CHUNK_SIZE == 1048576
    assert (parcel._TEMP_DIR_NAME, parcel._PART_FILE_NAME) == ("temp", "benchmark.part")
    assert not hasattr(parcel, "HttpClient")


# ---------------------------------------------------------------------------------------
# _stream_download

FULL = bytes(range(256)) * 6  # 1536 bytes


@pytest.mark.parametrize(
    "before, honour_range, expect_range, expect_initial",
    [
        (None, True, None, 0),  # no file: plain GET, file created
        (b"", True, None, 0),  # an empty file counts as no file
        (FULL[:1000], True, "bytes=1000-", 1000),  # 206: the 1000 bytes kept, the rest appended
        (b"x" * 1000, False, "bytes=1000-", 0),  # range ignored (200): file rewritten from its start
    ],
    ids=["no-file", "empty-file", "resumed-206", "range-ignored-200"],
)
def test_stream_download_resumption(httpserver, tmp_path, bars, before, honour_range, expect_range, expect_initial):
    log = []
    httpserver.expect_request("/pkg.zip").respond_with_handler(range_handler(FULL, honour_range=honour_range, log=log))
    dest = tmp_path / "benchmark.part"
    if before is not None:
        dest.write_bytes(before)
    assert parcel._stream_download(httpserver.url_for("/pkg.zip"), dest) is None
    assert dest.read_bytes() == FULL
    assert log == [expect_range]
    assert [(b["initial"], b["total"]) for b in bars] == [(expect_initial, len(FULL))]


def test_stream_download_206_without_part_file_creates_it(httpserver, tmp_path, bars):
    httpserver.expect_request("/pkg.zip").respond_with_data(FULL, status=206)
    dest = tmp_path / "benchmark.part"
    parcel._stream_download(httpserver.url_for("/pkg.zip"), dest)
    assert dest.read_bytes() == FULL
    assert [(b["initial"], b["total"]) for b in bars] == [(0, len(FULL))]


def test_stream_download_without_content_length_has_no_total(httpserver, tmp_path, bars):
    payload = os.urandom(3 * MIB + 123)  # several chunks plus a short last one
    httpserver.expect_request("/pkg.zip").respond_with_handler(range_handler(payload, content_length=False))
    dest = tmp_path / "benchmark.part"
    parcel._stream_download(httpserver.url_for("/pkg.zip"), dest)
    assert dest.read_bytes() == payload
    assert [b["total"] for b in bars] == [None]


def test_stream_download_shows_progress_on_stderr(httpserver, tmp_path, capsys):
    httpserver.expect_request("/pkg.zip").respond_with_data(FULL)
    parcel._stream_download(httpserver.url_for("/pkg.zip"), tmp_path / "p")
    err = capsys.readouterr().err
    assert "下载基准数据 100%|" in err and "1.50k/1.50k" in err


def test_stream_download_follows_redirects(httpserver, tmp_path):
    httpserver.expect_request("/old").respond_with_data("", status=302, headers={"Location": "/pkg.zip"})
    httpserver.expect_request("/pkg.zip").respond_with_data(FULL)
    dest = tmp_path / "p"
    parcel._stream_download(httpserver.url_for("/old"), dest)
    assert dest.read_bytes() == FULL


@pytest.mark.parametrize(
    "status, before",
    [(404, None), (500, b"partial"), (416, None)],
    ids=["not-found", "server-error", "416-without-range"],
)
def test_stream_download_error_status(httpserver, tmp_path, bars, status, before):
    httpserver.expect_request("/pkg.zip").respond_with_data("nope", status=status)
    dest = tmp_path / "benchmark.part"
    if before is not None:
        dest.write_bytes(before)
    with pytest.raises(NetworkError) as info:
        parcel._stream_download(httpserver.url_for("/pkg.zip"), dest)
    err = info.value
    assert str(err) == f"{HTTP_FAILED}{status}"
    assert isinstance(err.cause, httpx.HTTPStatusError) and err.__cause__ is err.cause
    # The file is opened only after the status check: untouched, no bar.
    if before is None:
        assert not dest.exists()
    else:
        assert dest.read_bytes() == before
    assert bars == []


@pytest.mark.parametrize(
    "before, content_range, expect_ranges, expect_bars",
    [
        # The part file already holds the whole package: nothing to fetch, nothing written.
        (FULL, True, [f"bytes={len(FULL)}-"], []),
        # The part file is longer than the package now served: it began another version.
        (FULL + b"tail of an older, longer package", True, [f"bytes={len(FULL) + 32}-", None], [(0, len(FULL))]),
        # No length stated: nothing shows the part file is complete.
        (FULL, False, [f"bytes={len(FULL)}-", None], [(0, len(FULL))]),
        # Far more digits than any file size has (and than the host converts to an int): it
        # cannot be the part file's size, so the part file is discarded and fetched afresh.
        (FULL, "9" * 5000, [f"bytes={len(FULL)}-", None], [(0, len(FULL))]),
        (FULL, "1" + "0" * 19, [f"bytes={len(FULL)}-", None], [(0, len(FULL))]),
        # Leading zeros do not change a length: this one is the part file's size.
        (FULL, "0" * 5000 + str(len(FULL)), [f"bytes={len(FULL)}-"], []),
    ],
    ids=["complete", "other-length", "no-content-range", "5000-digits", "20-digits", "leading-zeros"],
)
def test_stream_download_range_not_satisfiable(
    httpserver, tmp_path, bars, before, content_range, expect_ranges, expect_bars
):
    log = []
    httpserver.expect_request("/pkg.zip").respond_with_handler(range_handler(FULL, content_range=content_range, log=log))
    dest = tmp_path / "benchmark.part"
    dest.write_bytes(before)
    assert parcel._stream_download(httpserver.url_for("/pkg.zip"), dest) is None
    assert dest.read_bytes() == FULL
    assert log == expect_ranges
    assert [(b["initial"], b["total"]) for b in bars] == expect_bars


def test_stream_download_fresh_request_after_416_fails(httpserver, tmp_path, bars):
    def handler(request):
        if request.headers.get("Range"):
            return Response(status=416, headers={"Content-Range": "bytes */10"})
        return Response("busy", status=503)

    httpserver.expect_request("/pkg.zip").respond_with_handler(handler)
    dest = tmp_path / "benchmark.part"
    dest.write_bytes(FULL)
    with pytest.raises(NetworkError) as info:
        parcel._stream_download(httpserver.url_for("/pkg.zip"), dest)
    assert str(info.value) == f"{HTTP_FAILED}503"
    assert info.value.cause.response.status_code == 503 and info.value.__cause__ is info.value.cause
    # The stale bytes are gone, so the next call starts with a plain request.
    assert not dest.exists() and bars == []


def test_stream_download_connection_refused(tmp_path):
    with socket_port() as port:
        pass  # the port is free again: nothing listens
    with pytest.raises(NetworkError) as info:
        parcel._stream_download(f"http://127.0.0.1:{port}/pkg.zip", tmp_path / "p")
    assert str(info.value) == NET_FAILED
    assert isinstance(info.value.__cause__, httpx.ConnectError)
    assert not (tmp_path / "p").exists()


def socket_port():
    import socket

    s = socket.socket()
    s.bind(("127.0.0.1", 0))

    class _Ctx:
        def __enter__(self):
            return s.getsockname()[1]

        def __exit__(self, *exc):
            s.close()

    return _Ctx()


def test_dropped_connection_keeps_written_chunks(dropping, tmp_path):
    payload = os.urandom(3 * MIB)
    server = dropping(payload, cut=2 * MIB + 5000)
    dest = tmp_path / "benchmark.part"
    with pytest.raises(NetworkError) as info:
        parcel._stream_download(server.url, dest)
    assert str(info.value) == NET_FAILED
    assert isinstance(info.value.cause, httpx.HTTPError) and info.value.__cause__ is info.value.cause
    assert not isinstance(info.value.cause, httpx.HTTPStatusError)
    # Two whole chunks had reached the file before the break, and they are flushed.
    assert dest.read_bytes() == payload[: 2 * MIB]


def test_resume_after_repeated_interruptions_is_byte_identical(dropping, tmp_path):
    payload = os.urandom(4 * MIB + 777)
    server = dropping(payload, cut=MIB + MIB // 2)
    dest = tmp_path / "benchmark.part"
    failures = 0
    while True:
        try:
            parcel._stream_download(server.url, dest)
            break
        except NetworkError:
            failures += 1
            assert failures < 10
    assert failures == 3
    assert server.ranges == [None, "bytes=1048576-", "bytes=2097152-", "bytes=3145728-"]
    assert sha256(dest.read_bytes()) == sha256(payload)


class Text(str):
    pass


@pytest.mark.parametrize("url", [None, b"http://127.0.0.1/pkg.zip", 42, Text("http://127.0.0.1/pkg.zip")])
def test_stream_download_refuses_non_text_url(tmp_path, url):
    with pytest.raises(TypeError) as info:
        parcel._stream_download(url, tmp_path / "p")
    assert str(info.value) == f"Argument 'url' has incorrect type (expected str, got {type(url).__name__})"
    assert not (tmp_path / "p").exists()


def test_stream_download_passes_other_errors_out(httpserver, tmp_path):
    httpserver.expect_request("/pkg.zip").respond_with_data(FULL)
    with pytest.raises(FileNotFoundError):
        parcel._stream_download(httpserver.url_for("/pkg.zip"), tmp_path / "missing" / "p")


def test_interruption_by_user_closes_file_and_keeps_bytes(httpserver, tmp_path, monkeypatch):
    payload = os.urandom(3 * MIB)
    httpserver.expect_request("/pkg.zip").respond_with_data(payload)
    real = parcel.tqdm

    class Interrupting(real):
        def update(self, n=1):
            super().update(n)
            if self.n >= 2 * MIB:
                raise KeyboardInterrupt

    monkeypatch.setattr(parcel, "tqdm", Interrupting)
    dest = tmp_path / "p"
    with pytest.raises(KeyboardInterrupt):
        parcel._stream_download(httpserver.url_for("/pkg.zip"), dest)
    assert dest.read_bytes() == payload[: 2 * MIB]


# ---------------------------------------------------------------------------------------
# Every resource is held as a `with` statement holds it


class FailingScope:
    """Stands in for the progress bar or the archive: its body fails, then its __exit__ too."""

    seen: tuple = ()

    def __init__(self, *args, **kwargs):
        pass

    def __enter__(self):
        return self

    def fail(self, *args, **kwargs):
        raise KeyError("the body's error")

    update = infolist = fail

    def __exit__(self, exc_type, exc, tb):
        FailingScope.seen = (exc, sys.exc_info()[1])
        raise RuntimeError("exit failed")


class NoEnter:
    def __init__(self, *args, **kwargs):
        pass


class EnterOnly(NoEnter):
    def __enter__(self):
        return self


def run_with_bar(httpserver, tmp_path, monkeypatch, scope):
    httpserver.expect_request("/pkg.zip").respond_with_data(b"some bytes")
    monkeypatch.setattr(parcel, "tqdm", scope)
    parcel._stream_download(httpserver.url_for("/pkg.zip"), tmp_path / "p")


def run_with_archive(httpserver, tmp_path, monkeypatch, scope):
    archive = write_zip(tmp_path / "pkg.part", {"a.txt": b"a"})
    monkeypatch.setattr(parcel, "zipfile", types.SimpleNamespace(ZipFile=scope, BadZipFile=zipfile.BadZipFile))
    parcel._extract_zip(archive, tmp_path / "store")


@pytest.mark.parametrize("run", [run_with_bar, run_with_archive], ids=["progress-bar", "archive"])
def test_error_raised_by_exit_chains_the_error_in_flight(httpserver, tmp_path, monkeypatch, run):
    FailingScope.seen = ()
    with pytest.raises(RuntimeError, match="exit failed") as info:
        run(httpserver, tmp_path, monkeypatch, FailingScope)
    exc, handled = FailingScope.seen
    assert isinstance(exc, KeyError)
    # __exit__ runs while the body's error is being handled, and its own error chains it.
    assert handled is exc and info.value.__context__ is exc
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("run", [run_with_bar, run_with_archive], ids=["progress-bar", "archive"])
@pytest.mark.parametrize(
    "scope, message",
    [
        (NoEnter, "'NoEnter' object does not support the context manager protocol"),
        (EnterOnly, "'EnterOnly' object does not support the context manager protocol (missed __exit__ method)"),
    ],
    ids=["no-enter", "no-exit"],
)
def test_scope_without_context_protocol(httpserver, tmp_path, monkeypatch, run, scope, message):
    with pytest.raises(TypeError) as info:
        run(httpserver, tmp_path, monkeypatch, scope)
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------
# _extract_zip


@pytest.fixture
def store(tmp_path):
    s = tmp_path / "store"
    s.mkdir()
    (s / "keep.txt").write_bytes(b"already here")
    return s


def write_zip(path: Path, members: dict[str, bytes]) -> Path:
    path.write_bytes(make_zip(members))
    return path


def test_extract_zip_unpacks_members(tmp_path, store):
    (store / "data").mkdir()
    (store / "data" / "mine").write_bytes(b"mine")
    archive = write_zip(
        tmp_path / "pkg.part", {"data/a": b"A", "data/b": b"B", "keep.txt": b"new", "empty/": b"", "x/y/": b""}
    )
    assert parcel._extract_zip(archive, store) is None
    assert snapshot(store) == {
        "data": None,
        "data/a": b"A",
        "data/b": b"B",
        "data/mine": b"mine",
        "keep.txt": b"new",
        "empty": None,
        "x": None,
        "x/y": None,
    }
    # Nothing is left of the unpacking beside the store.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pkg.part", "store"]


@pytest.mark.parametrize(
    "members, path",
    [
        ([("a", b"first"), ("a", b"second")], "a"),  # a name listed twice
        ([("inner/x", b"first"), ("link-in/x", b"second")], "inner/x"),  # two names, one place
        ([("link-in/x", b"first"), ("inner/x", b"second")], "inner/x"),
    ],
    ids=["same-name", "link-after", "link-before"],
)
def test_extract_zip_later_member_wins(tmp_path, store, members, path):
    (store / "inner").mkdir()
    (store / "link-in").symlink_to(store / "inner", target_is_directory=True)
    archive = tmp_path / "pkg.part"
    with pytest.warns(UserWarning) if members[0][0] == members[1][0] else contextlib.nullcontext():
        with zipfile.ZipFile(archive, "w") as zf:
            for name, data in members:
                zf.writestr(name, data)
    parcel._extract_zip(archive, store)
    assert (store / path).read_bytes() == b"second"
    assert (store / "link-in").is_symlink()


@pytest.mark.parametrize(
    "bad",
    [
        "{outside}/evil",  # absolute member
        "../evil",
        "../store-other/f",  # sibling folder sharing the store's name as a text prefix
        "link/evil",  # through a symbolic link inside the store that points out
        "cfg",  # a symbolic link to a file outside: writing it would overwrite that file
        "link/../../evil",
        "data/../../evil",
        "./../evil",
        "link/../store/evil",  # resolves back inside, but zipfile drops the ".." and writes through the link
    ],
    ids=[
        "absolute",
        "dotdot",
        "prefix-sibling",
        "symlink",
        "symlink-file",
        "symlink-dotdot",
        "nested-dotdot",
        "dot-dotdot",
        "symlink-dotdot-back-inside",
    ],
)
def test_extract_zip_refuses_escaping_members(tmp_path, store, bad):
    outside = tmp_path / "outside"
    outside.mkdir()
    (store / "link").symlink_to(outside, target_is_directory=True)
    (outside / "cfg").write_bytes(b"precious")
    (store / "cfg").symlink_to(outside / "cfg")
    (tmp_path / "store-other").mkdir()
    bad = bad.format(outside=outside)
    archive = write_zip(tmp_path / "pkg.part", {"data/first": b"1", bad: b"evil", "data/last": b"2"})
    before_store, before_all = snapshot(store), snapshot(tmp_path)
    with pytest.raises(ZelvikError) as info:
        parcel._extract_zip(archive, store)
    assert str(info.value) == BAD_MEMBER + bad
    assert info.value.__cause__ is None
    # Nothing at all was written, members listed before the bad one included.
    assert snapshot(store) == before_store
    assert snapshot(tmp_path) == before_all


@pytest.mark.parametrize(
    "name, lands_at",
    [("a/../b", "a/b"), ("./", None), ("./c", "c"), ("link-in/x", "inner/x")],
    ids=["dotdot-inside", "dot", "dot-prefix", "symlink-inside"],
)
def test_extract_zip_accepts_names_that_stay_inside(tmp_path, store, name, lands_at):
    (store / "inner").mkdir()
    (store / "link-in").symlink_to(store / "inner", target_is_directory=True)
    archive = write_zip(tmp_path / "pkg.part", {name: b"" if name.endswith("/") else b"payload"})
    parcel._extract_zip(archive, store)
    if lands_at is not None:
        assert (store / lands_at).read_bytes() == b"payload"
    # Nothing escaped.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pkg.part", "store"]


def test_extract_zip_store_folder_given_as_symlink(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    link = tmp_path / "store"
    link.symlink_to(real, target_is_directory=True)
    archive = write_zip(tmp_path / "pkg.part", {"x": b"1"})
    parcel._extract_zip(archive, link)
    assert (real / "x").read_bytes() == b"1"


def flip_byte(archive: bytes, member: str, where: float) -> bytes:
    """The archive with one byte of a member's stored data inverted, `where` of the way in."""
    info = zipfile.ZipFile(io.BytesIO(archive)).getinfo(member)
    name_len, extra_len = struct.unpack_from("<HH", archive, info.header_offset + 26)
    start = info.header_offset + 30 + name_len + extra_len
    data = bytearray(archive)
    data[start + int(info.compress_size * where)] ^= 0xFF
    return bytes(data)


DEFLATED = make_zip({"good": b"fine", "bad": os.urandom(3000)})


@pytest.mark.parametrize(
    "content, cause",
    [
        (b"this is not a zip archive\n", zipfile.BadZipFile),
        (b"", zipfile.BadZipFile),
        (PACKAGE[: len(PACKAGE) // 2], zipfile.BadZipFile),
        (flip_byte(make_zip({"good": b"fine", "bad": b"0123456789" * 10}, zipfile.ZIP_STORED), "bad", 0), zipfile.BadZipFile),
        (flip_byte(DEFLATED, "bad", 0.5), zipfile.BadZipFile),  # the bytes decompress, their CRC is wrong
        (flip_byte(DEFLATED, "bad", 0), zlib.error),  # the deflate stream itself is broken
    ],
    ids=["text", "empty", "truncated", "bad-crc", "deflated-bad-crc", "bad-deflate-stream"],
)
def test_extract_zip_damaged_archive(tmp_path, store, content, cause):
    archive = tmp_path / "pkg.part"
    archive.write_bytes(content)
    # The last unpacking's copy of a member that is damaged this time must survive.
    (store / "bad").write_bytes(b"older good copy")
    with pytest.raises(ZelvikError) as info:
        parcel._extract_zip(archive, store)
    assert str(info.value) == DAMAGED
    assert isinstance(info.value.__cause__, cause)
    assert snapshot(store) == {"bad": b"older good copy", "keep.txt": b"already here"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pkg.part", "store"]


def test_damaged_archive_error_chains_the_zip_error_inside_a_caller_handler(tmp_path, store):
    archive = tmp_path / "pkg.part"
    archive.write_bytes(b"no zip")
    try:
        raise KeyError("the caller's own")
    except KeyError:
        with pytest.raises(ZelvikError) as info:
            parcel._extract_zip(archive, store)
    # As `raise ... from exc` inside the zip error's handler: its context is the zip error.
    assert info.value.__context__ is info.value.__cause__
    assert isinstance(info.value.__cause__, zipfile.BadZipFile)


def test_extract_zip_missing_archive_passes_through(tmp_path, store):
    with pytest.raises(FileNotFoundError):
        parcel._extract_zip(tmp_path / "nope.part", store)


@pytest.mark.parametrize(
    "clash, error, at",
    [
        ({"data": b"a file where the store has a folder"}, IsADirectoryError, "data"),
        ({"keep.txt/": b""}, FileExistsError, "keep.txt"),  # a folder where the store has a file
        ({"keep.txt/x": b"x"}, NotADirectoryError, "keep.txt"),  # a file's folder, likewise
        ({"new": b"a file", "new/x": b"and a file inside it"}, NotADirectoryError, "new"),
        ({"new/x": b"x", "new": b"and the folder as a file"}, IsADirectoryError, "new"),
    ],
    ids=["file-over-folder", "folder-over-file", "file-under-file", "members-file-then-inside", "members-inside-then-file"],
)
def test_extract_zip_file_folder_clash_leaves_store_unchanged(tmp_path, store, clash, error, at):
    (store / "data").mkdir()
    (store / "data" / "old").write_bytes(b"old")
    (store / "first").write_bytes(b"older copy")
    archive = write_zip(tmp_path / "pkg.part", {"first": b"would replace the older copy", **clash})
    before = snapshot(store)
    with pytest.raises(error) as info:
        parcel._extract_zip(archive, store)
    assert info.value.filename == str(store / at)
    assert snapshot(store) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pkg.part", "store"]


WRITE_LIMITED = """
import resource, signal, sys
from pathlib import Path
from kelvora.backtest import _parcel

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[3]), resource.RLIM_INFINITY))
try:
    _parcel._extract_zip(Path(sys.argv[1]), Path(sys.argv[2]))
except OSError as e:
    print(type(e).__name__, e.errno)
"""


def test_extract_zip_write_failure_keeps_older_copies(tmp_path, store):
    # A disk that fills up halfway through a member: here a file size limit on the process.
    older = os.urandom(100_000)
    (store / "big.bin").write_bytes(older)
    (store / "first").write_bytes(b"older copy")
    archive = write_zip(tmp_path / "pkg.part", {"first": b"newer copy", "big.bin": os.urandom(2 * MIB)})
    before = snapshot(store)
    done = subprocess.run(
        [sys.executable, "-c", WRITE_LIMITED, str(archive), str(store), str(MIB)],
        capture_output=True, text=True, check=True,
    )
    assert done.stdout.split() == ["OSError", str(errno.EFBIG)]
    assert snapshot(store) == before and (store / "big.bin").read_bytes() == older
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pkg.part", "store"]


def test_extract_zip_store_spelled_through_link_and_dotdot(tmp_path):
    # data/link/.. is data/elsewhere to the system, but data as text: the store given as
    # data/link/../store is data/elsewhere/store, and data/store is another folder, whose
    # link points out of both.
    data, outside = tmp_path / "data", tmp_path / "outside"
    (data / "elsewhere" / "inner").mkdir(parents=True)
    (data / "elsewhere" / "store").mkdir()
    (data / "link").symlink_to(data / "elsewhere" / "inner", target_is_directory=True)
    (data / "store").mkdir()
    outside.mkdir()
    (data / "store" / "evil").symlink_to(outside, target_is_directory=True)
    store_dir = data / "link" / ".." / "store"
    archive = write_zip(tmp_path / "pkg.part", {"evil/x": b"payload"})
    parcel._extract_zip(archive, store_dir)
    assert list(outside.iterdir()) == []
    assert (store_dir / "evil" / "x").read_bytes() == b"payload"
    assert (data / "elsewhere" / "store" / "evil" / "x").read_bytes() == b"payload"


@pytest.fixture
def mounts():
    """Mounts onto a folder (made if missing) with the given arguments of mount(8), where that
    can be done; skips otherwise. Everything mounted is unmounted at the end."""
    mounted = []

    def mount(folder: Path, *args: str) -> Path:
        folder.mkdir(parents=True, exist_ok=True)
        if not sys.platform.startswith("linux") or os.geteuid() != 0 or shutil.which("mount") is None:
            pytest.skip("mounting needs root on Linux")
        if subprocess.run(["mount", *args, str(folder)], capture_output=True).returncode:
            pytest.skip(f"mount {' '.join(args)} is refused here")
        mounted.append(folder)
        return folder

    try:
        yield mount
    finally:
        for folder in reversed(mounted):
            if subprocess.run(["umount", str(folder)], capture_output=True).returncode:
                subprocess.run(["umount", "-l", str(folder)], check=True)


@pytest.fixture
def tmpfs(mounts):
    """Mounts a small tmpfs on a folder."""
    return lambda folder: mounts(folder, "-t", "tmpfs", "-o", "size=4m", "tmpfs")


@pytest.fixture
def mounted_store(tmp_path, tmpfs):
    """A store folder that is a file system of its own."""
    return tmpfs(tmp_path / "store")


def test_extract_zip_into_a_mount_point(tmp_path, mounted_store):
    (mounted_store / "a.csv").write_bytes(b"older copy")
    archive = write_zip(tmp_path / "pkg.part", {"a.csv": b"newer copy", "sub/b": b"B"})
    parcel._extract_zip(archive, mounted_store)
    assert snapshot(mounted_store) == {"a.csv": b"newer copy", "sub": None, "sub/b": b"B"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pkg.part", "store"]
    # A full disk on the way in, there too: the older copy stays whole.
    archive = write_zip(tmp_path / "pkg.part", {"a.csv": os.urandom(8 * MIB)})
    with pytest.raises(OSError) as info:
        parcel._extract_zip(archive, mounted_store)
    assert info.value.errno == errno.ENOSPC
    assert snapshot(mounted_store) == {"a.csv": b"newer copy", "sub": None, "sub/b": b"B"}


# ---------------------------------------------------------------------------------------
# flatten_single_subdir


def build_tree(root: Path, spec: dict):
    for name, content in spec.items():
        p = root / name
        if isinstance(content, dict):
            p.mkdir()
            build_tree(p, content)
        else:
            p.write_bytes(content)


@pytest.mark.parametrize(
    "tree, after",
    [
        (
            {"pkg": {"metadata.pkl": b"m", "sub": {"f": b"f"}, ".hidden": b"h"}, ".marker": b"k"},
            {"metadata.pkl": b"m", "sub": None, "sub/f": b"f", ".hidden": b"h", ".marker": b"k"},
        ),
        ({"pkg": {"a": b"a"}, "metadata.pkl": b"m"}, None),  # two entries
        ({"metadata.pkl": {"a": b"a"}}, None),  # the one folder is itself named metadata.pkl
        ({"one": {"a": b"a"}, "two": {"b": b"b"}}, None),
        ({"plain.txt": b"t"}, None),
        ({}, None),
        ({".only-hidden": {"a": b"a"}}, None),
    ],
    ids=["nested", "with-metadata", "folder-named-metadata", "two-folders", "one-file", "empty", "hidden-folder"],
)
def test_flatten_single_subdir(tmp_path, tree, after):
    store = tmp_path / "store"
    store.mkdir()
    build_tree(store, tree)
    before = snapshot(store)
    assert parcel.flatten_single_subdir(store) is None
    assert snapshot(store) == (before if after is None else after)


def test_flatten_clash_with_nested_name_raises(tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    build_tree(store, {"pkg": {"pkg": {"x": b"x"}}})
    with pytest.raises(shutil.Error):
        parcel.flatten_single_subdir(store)
    assert (store / "pkg" / "pkg" / "x").read_bytes() == b"x"


def test_flatten_missing_store_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        parcel.flatten_single_subdir(tmp_path / "missing")


# ---------------------------------------------------------------------------------------
# download_benchmark_package


@pytest.fixture
def api(httpserver):
    return ApiClient(httpserver.url_for("").rstrip("/"))


def serve_package(httpserver, payload=PACKAGE, **answer_extra):
    httpserver.expect_request("/pkg.zip").respond_with_handler(range_handler(payload))
    answer = {"download_url": "  " + httpserver.url_for("/pkg.zip") + "\n", **answer_extra}
    httpserver.expect_request(ADDRESS_PATH).respond_with_json(answer)


def test_download_unpacks_and_cleans_up(httpserver, api, tmp_path, caplog):
    serve_package(httpserver, size=123, note="ignored keys")
    store_dir = tmp_path / "backtest_data" / "env"
    caplog.set_level(logging.INFO, logger="kelvora")
    result = parcel.download_benchmark_package(api, str(store_dir))
    assert result == store_dir and isinstance(result, Path)
    assert (store_dir / "data" / "a.csv").read_bytes() == b"date,value\n20240102,1.5\n"
    assert api.paths == [ADDRESS_PATH]
    temp = tmp_path / "backtest_data" / "temp"
    assert temp.is_dir() and list(temp.iterdir()) == []
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name == "kelvora"] == [
        ("kelvora", logging.INFO, "开始下载回测基准数据包"),
        ("kelvora", logging.INFO, "回测基准数据包下载完成"),
    ]


def test_download_keeps_unrelated_store_files(httpserver, api, tmp_path):
    serve_package(httpserver)
    store_dir = tmp_path / "env"
    (store_dir / "data").mkdir(parents=True)
    (store_dir / "mine.txt").write_text("mine")
    (store_dir / "data" / "a.csv").write_text("old")
    parcel.download_benchmark_package(http=api, store_dir=store_dir)
    assert (store_dir / "mine.txt").read_text() == "mine"
    assert (store_dir / "data" / "a.csv").read_bytes().startswith(b"date,value")


def test_download_expands_home(httpserver, api, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    serve_package(httpserver)
    result = parcel.download_benchmark_package(api, "~/.kelvora/backtest_data/enviroment_data")
    assert result == tmp_path / ".kelvora" / "backtest_data" / "enviroment_data"
    assert (tmp_path / ".kelvora" / "backtest_data" / "temp").is_dir()


def test_download_relative_store_uses_current_folder(httpserver, api, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    serve_package(httpserver)
    result = parcel.download_benchmark_package(api, "data")
    assert result == Path("data")
    assert (tmp_path / "temp").is_dir() and (tmp_path / "data" / "data" / "a.csv").exists()


@pytest.mark.parametrize(
    "answer, error, message",
    [
        (None, ZelvikError, NO_ADDRESS),
        ({}, ZelvikError, NO_ADDRESS),
        ([], ZelvikError, NO_ADDRESS),
        ({"download_url": " \t\n"}, ZelvikError, NO_ADDRESS),
        ({"download_url": None}, AttributeError, None),
        (["http://x"], AttributeError, None),
        ("http://x", AttributeError, None),
        ({"download_url": "http://x", "content_type": None}, AttributeError, None),
        ({"download_url": "http://x", "content_type": "Application/zip"}, ZelvikError, "不支持的回测基准数据包格式: Application/zip"),
        ({"download_url": "http://x", "content_type": " application/zip; q=1 "}, ZelvikError, "不支持的回测基准数据包格式: application/zip; q=1"),
        ({"download_url": "http://x", "content_type": "application/octet-stream"}, ZelvikError, "不支持的回测基准数据包格式: application/octet-stream"),
    ],
)
def test_download_refuses_bad_answers_before_touching_disk(httpserver, api, tmp_path, answer, error, message):
    httpserver.expect_request(ADDRESS_PATH).respond_with_json(answer)
    with pytest.raises(error) as info:
        parcel.download_benchmark_package(api, tmp_path / "a" / "store")
    if message is not None:
        assert str(info.value) == message
        assert info.value.__cause__ is None
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("content_type", ["", "   ", " application/zip ", "application/zip"])
def test_download_accepts_zip_content_types(httpserver, api, tmp_path, content_type):
    serve_package(httpserver, content_type=content_type)
    parcel.download_benchmark_package(api, tmp_path / "store")
    assert (tmp_path / "store" / "data" / "b.bin").exists()


def test_download_passes_client_errors_out(httpserver, api, tmp_path):
    httpserver.expect_request(ADDRESS_PATH).respond_with_data("down", status=503)
    with pytest.raises(httpx.HTTPStatusError):
        parcel.download_benchmark_package(api, tmp_path / "store")
    assert list(tmp_path.iterdir()) == []


def test_download_resumes_after_interruptions(dropping, tmp_path, caplog):
    big = os.urandom(3 * MIB)
    payload = make_zip({"prices.bin": big}, zipfile.ZIP_STORED)
    server = dropping(payload, cut=MIB + 100)

    class Client:
        def get(self, path):
            return {"download_url": server.url}

    store_dir = tmp_path / "bt" / "env"
    part = tmp_path / "bt" / "temp" / "benchmark.part"
    caplog.set_level(logging.INFO, logger="kelvora")
    sizes = []
    for _ in range(3):
        with pytest.raises(NetworkError):
            parcel.download_benchmark_package(Client(), store_dir)
        sizes.append(part.stat().st_size)
    assert sizes == [MIB, 2 * MIB, 3 * MIB]
    parcel.download_benchmark_package(Client(), store_dir)
    assert sha256((store_dir / "prices.bin").read_bytes()) == sha256(big)
    assert not part.exists()
    # Failures are not logged: four starts, one end.
    messages = [r.getMessage() for r in caplog.records if r.name == "kelvora"]
    assert messages.count("开始下载回测基准数据包") == 4 and messages.count("回测基准数据包下载完成") == 1


def snapshot_of(archive: bytes, folder: Path) -> dict:
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        zf.extractall(folder)
    return snapshot(folder)


OLDER = make_zip({"prices/older.bin": os.urandom(6000)})


@pytest.mark.parametrize(
    "before, first_error, ranges",
    [
        # A complete part file whose unpacking was interrupted: unpacked without fetching again.
        (PACKAGE, None, [f"bytes={len(PACKAGE)}-"]),
        # A complete part file with a damaged byte: refused once, then fetched afresh.
        (flip_byte(PACKAGE, "data/b.bin", 0.5), DAMAGED, [f"bytes={len(PACKAGE)}-", None]),
        (flip_byte(PACKAGE, "data/b.bin", 0), DAMAGED, [f"bytes={len(PACKAGE)}-", None]),
        # Begun before the platform replaced the package, resumed after it.
        (OLDER[:1000], DAMAGED, ["bytes=1000-", None]),
        # An older package, complete and longer than the new one.
        (OLDER + b"\0" * len(PACKAGE), None, [f"bytes={len(OLDER) + len(PACKAGE)}-", None]),
    ],
    ids=["complete", "damaged-crc", "damaged-deflate", "older-version-resumed", "older-version-longer"],
)
def test_download_recovers_from_the_part_file_left_behind(httpserver, api, tmp_path, before, first_error, ranges):
    log = []
    httpserver.expect_request("/pkg.zip").respond_with_handler(range_handler(PACKAGE, log=log))
    httpserver.expect_request(ADDRESS_PATH).respond_with_json({"download_url": httpserver.url_for("/pkg.zip")})
    store_dir = tmp_path / "bt" / "env"
    part = tmp_path / "bt" / "temp" / "benchmark.part"
    part.parent.mkdir(parents=True)
    part.write_bytes(before)
    if first_error is not None:
        with pytest.raises(ZelvikError) as info:
            parcel.download_benchmark_package(api, store_dir)
        assert str(info.value) == first_error
        assert not part.exists()
    parcel.download_benchmark_package(api, store_dir)
    assert snapshot(store_dir) == snapshot_of(PACKAGE, tmp_path / "expected")
    assert not part.exists()
    assert log == ranges


def test_download_refused_archive_is_fetched_afresh(httpserver, api, tmp_path):
    served = {"payload": make_zip({"data/a.csv": b"x", "../evil": b"x"})}
    log = []
    httpserver.expect_request("/pkg.zip").respond_with_handler(lambda r: range_handler(served["payload"], log=log)(r))
    httpserver.expect_request(ADDRESS_PATH).respond_with_json({"download_url": httpserver.url_for("/pkg.zip")})
    store_dir = tmp_path / "bt" / "env"
    with pytest.raises(ZelvikError, match="非法路径条目: ../evil$"):
        parcel.download_benchmark_package(api, store_dir)
    assert not (tmp_path / "bt" / "temp" / "benchmark.part").exists()
    assert list(store_dir.iterdir()) == []
    assert not (tmp_path / "bt" / "evil").exists()
    # The platform has put it right: the next call starts over, without a range.
    served["payload"] = PACKAGE
    parcel.download_benchmark_package(api, store_dir)
    assert (store_dir / "data" / "a.csv").read_bytes() == b"date,value\n20240102,1.5\n"
    assert log == [None, None]


def test_download_keeps_the_part_file_when_the_store_is_in_the_way(httpserver, api, tmp_path):
    log = []
    httpserver.expect_request("/pkg.zip").respond_with_handler(range_handler(PACKAGE, log=log))
    httpserver.expect_request(ADDRESS_PATH).respond_with_json({"download_url": httpserver.url_for("/pkg.zip")})
    store_dir = tmp_path / "bt" / "env"
    (store_dir / "data" / "a.csv").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        parcel.download_benchmark_package(api, store_dir)
    part = tmp_path / "bt" / "temp" / "benchmark.part"
    assert part.read_bytes() == PACKAGE
    assert list((tmp_path / "bt" / "temp").iterdir()) == [part]
    # Once the folder is out of the way, the complete part file is unpacked as it is.
    (store_dir / "data" / "a.csv").rmdir()
    parcel.download_benchmark_package(api, store_dir)
    assert (store_dir / "data" / "b.bin").exists() and not part.exists()
    assert log == [None, f"bytes={len(PACKAGE)}-"]


# A call killed while it stages members leaves its staging folder behind: in temp/, or hidden
# in the store when the store is a mount point of its own. The folder holds a marker file that
# its call keeps locked; the next call that unpacks removes it once nobody holds that lock, and
# removes nothing that lacks the marker.

STAGING_MARKER = "kelvora-staging.lock"

HOLD_WHILE_STAGING = """
import sys, time, zipfile
from pathlib import Path
from kelvora.backtest import _parcel

url, store, held = sys.argv[1], sys.argv[2], Path(sys.argv[3])
real_open = zipfile.ZipFile.open
opened = []


def holding_open(self, name, *args, **kwargs):
    # Members are read one after another: hold on, with the first one staged, before the
    # second is read, until the test kills this process.
    opened.append(name)
    if len(opened) == 2:
        held.write_text("staging")
        time.sleep(600)
    return real_open(self, name, *args, **kwargs)


zipfile.ZipFile.open = holding_open


class Client:
    def get(self, path):
        return {"download_url": url}


_parcel.download_benchmark_package(Client(), store)
"""


def killed_while_staging(tmp_path: Path, url: str, store_dir: Path, staging_in: Path, first: bytes) -> Path:
    """Runs a download in a child process, SIGKILLs it while it stages, returns its staging folder."""
    held, log = tmp_path / "held", tmp_path / "child.log"
    with log.open("wb") as out:
        proc = subprocess.Popen([sys.executable, "-c", HOLD_WHILE_STAGING, url, str(store_dir), str(held)], stdout=out, stderr=out)
    try:
        deadline = time.monotonic() + 120
        while not held.exists():
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail("the child never held in the middle of staging:\n" + log.read_text(errors="replace"))
            time.sleep(0.01)
        (staging,) = staging_in.glob(".unpack-*")
        assert (staging / "members" / "first.bin").read_bytes() == first  # one member is staged whole
        assert (staging / STAGING_MARKER).is_file()
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        # Reaped: the process is gone, not a zombie that still holds its pid.
        assert proc.wait() == -signal.SIGKILL
    held.unlink()
    assert staging.is_dir()  # nothing cleaned up after the killed call
    return staging


def staging_package() -> tuple[bytes, bytes]:
    first = os.urandom(512 * 1024)
    members = {"first.bin": first, "second.bin": os.urandom(512 * 1024), "data/third.csv": b"a,b\n1,2\n"}
    return make_zip(members, zipfile.ZIP_STORED), first


def test_download_removes_staging_left_by_a_killed_call(httpserver, api, tmp_path):
    payload, first = staging_package()
    serve_package(httpserver, payload)
    store_dir, temp = tmp_path / "bt" / "env", tmp_path / "bt" / "temp"
    killed_while_staging(tmp_path, httpserver.url_for("/pkg.zip"), store_dir, temp, first)
    parcel.download_benchmark_package(api, store_dir)
    assert snapshot(store_dir) == snapshot_of(payload, tmp_path / "expected")
    assert list(temp.iterdir()) == []


def test_download_removes_hidden_staging_left_in_a_mounted_store(httpserver, api, tmp_path, mounted_store):
    payload, first = staging_package()
    serve_package(httpserver, payload)
    killed_while_staging(tmp_path, httpserver.url_for("/pkg.zip"), mounted_store, mounted_store, first)
    parcel.download_benchmark_package(api, mounted_store)
    # No hidden entry is left in the store, and temp/ is empty.
    assert snapshot(mounted_store) == snapshot_of(payload, tmp_path / "expected")
    assert list((tmp_path / "temp").iterdir()) == []


@pytest.fixture
def bind_mount(mounts):
    """Binds a folder onto another (both made if missing)."""

    def bind(source: Path, target: Path) -> Path:
        source.mkdir(parents=True, exist_ok=True)
        return mounts(target, "--bind", str(source))

    return bind


NEWER_PACKAGE = make_zip({"data/a.csv": b"date,value\n20240103,1.6\n", "data/b.bin": os.urandom(3000)})


# A bind mount of the same file system (a container given the store and its parent as two
# volumes of one disk) shows the same device as the folder beside it, yet a rename across it
# fails with EXDEV.
@pytest.mark.parametrize("bound", ["store", "temp"])
def test_download_where_the_store_or_temp_is_a_bind_mount(httpserver, api, tmp_path, bind_mount, bound):
    served = {}
    httpserver.expect_request("/pkg.zip").respond_with_handler(lambda r: range_handler(served["payload"])(r))
    httpserver.expect_request(ADDRESS_PATH).respond_with_json({"download_url": httpserver.url_for("/pkg.zip")})
    store_dir, temp = tmp_path / "bt" / "env", tmp_path / "bt" / "temp"
    mounted = bind_mount(tmp_path / "disk" / bound, {"store": store_dir, "temp": temp}[bound])
    assert os.stat(mounted).st_dev == os.stat(mounted.parent).st_dev
    for i, payload in enumerate([PACKAGE, NEWER_PACKAGE]):
        served["payload"] = payload
        parcel.download_benchmark_package(api, store_dir)
        # Every member, and nothing else: no staging folder is left, and the part file is gone.
        assert snapshot(store_dir) == snapshot_of(payload, tmp_path / "expected" / str(i))
        assert list(temp.iterdir()) == []


def dead_pid() -> int:
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    return proc.pid


LOCK_HOLDER = """
import fcntl, sys, time

marker = open(sys.argv[1], "rb")
fcntl.flock(marker, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(300)
"""


@pytest.fixture
def lock_holder():
    """Holds a marker's lock in a child process that sleeps, as a call still staging does."""
    children = []

    def hold(marker: Path):
        children.append(subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(marker)], stdout=subprocess.PIPE))
        assert children[-1].stdout.readline() == b"locked\n"

    yield hold
    for child in children:
        child.kill()
        child.wait()
        child.stdout.close()


def folder_with(path: Path, marker=None):
    """A folder holding a file and a subfolder with a file, and what `marker` makes of its marker."""
    (path / "sub").mkdir(parents=True)
    (path / "notes.txt").write_bytes(b"mine")
    (path / "sub" / "f").write_bytes(b"staged")
    if marker is not None:
        marker(path / STAGING_MARKER)


def plain_marker(marker: Path):
    marker.write_bytes(b"")


def entry_state(path: Path):
    """What is at path, links not followed: a link's target, a file's bytes, a folder's tree."""
    if path.is_symlink():
        return ("link", os.readlink(path))
    if path.is_dir():
        return ("folder", snapshot(path))
    return ("file", path.read_bytes()) if path.exists() else None


# name (in temp/ or the store), how it is made from (path, outside folder, lock holder), and
# whether a successful call removes it. `outside` holds a folder with the marker that only a
# followed link would reach.
STAGING_LOOKALIKES = [
    ("user-settings", ".unpack-settings", lambda p, o, hold: folder_with(p), False),
    ("old-naming", ".unpack-12345678", lambda p, o, hold: folder_with(p), False),
    ("dead-pid-no-marker", ".unpack-{dead}-abcdefgh", lambda p, o, hold: folder_with(p), False),
    ("link", ".unpack-{dead}-alink001", lambda p, o, hold: p.symlink_to(o / "marked", target_is_directory=True), False),
    ("file", ".unpack-{dead}-afile001", lambda p, o, hold: p.write_bytes(b"a file of mine"), False),
    ("marker-is-a-link", ".unpack-{dead}-mlink001",
     lambda p, o, hold: folder_with(p, lambda m: m.symlink_to(o / "marked" / STAGING_MARKER)), False),
    ("marker-is-a-folder", ".unpack-{dead}-mfold001", lambda p, o, hold: folder_with(p, Path.mkdir), False),
    ("marker-is-a-fifo", ".unpack-{dead}-mfifo001", lambda p, o, hold: folder_with(p, os.mkfifo), False),
    ("maker-holds-the-lock", ".unpack-{dead}-locked01",
     lambda p, o, hold: folder_with(p, lambda m: (plain_marker(m), hold(m))), False),
    ("abandoned", ".unpack-{dead}-abandon1", lambda p, o, hold: folder_with(p, plain_marker), True),
    ("abandoned-holding-a-link", ".unpack-{dead}-abandon2",
     lambda p, o, hold: (folder_with(p, plain_marker), (p / "sub" / "out").symlink_to(o, target_is_directory=True)), True),
]


@pytest.mark.parametrize("where", ["temp", "store"])
@pytest.mark.parametrize(
    "name, make, removed", [case[1:] for case in STAGING_LOOKALIKES], ids=[case[0] for case in STAGING_LOOKALIKES]
)
def test_download_removes_only_abandoned_staging_folders(httpserver, api, tmp_path, lock_holder, where, name, make, removed):
    serve_package(httpserver)
    store_dir, temp, outside = tmp_path / "bt" / "env", tmp_path / "bt" / "temp", tmp_path / "outside"
    folder_with(outside / "marked", plain_marker)
    path = {"temp": temp, "store": store_dir}[where] / name.format(dead=dead_pid())
    path.parent.mkdir(parents=True)
    make(path, outside, lock_holder)
    before, outside_before = entry_state(path), snapshot(outside)
    parcel.download_benchmark_package(api, store_dir)
    assert entry_state(path) == (None if removed else before)
    assert snapshot(outside) == outside_before
    assert (store_dir / "data" / "a.csv").read_bytes() == b"date,value\n20240102,1.5\n"
    assert sorted(temp.iterdir()) == ([path] if where == "temp" and not removed else [])


@pytest.mark.parametrize("where", ["temp", "store"])
@pytest.mark.parametrize("mounted", ["the-folder", "inside-it"])
def test_download_leaves_mounted_file_systems_alone(httpserver, api, tmp_path, tmpfs, where, mounted):
    # An unlocked marker, so that only the mount keeps the folder's content.
    serve_package(httpserver)
    store_dir, temp = tmp_path / "bt" / "env", tmp_path / "bt" / "temp"
    folder = {"temp": temp, "store": store_dir}[where] / f".unpack-{dead_pid()}-mounted1"
    folder.mkdir(parents=True)
    (folder / STAGING_MARKER).write_bytes(b"")
    on_mount = tmpfs(folder if mounted == "the-folder" else folder / "sub")
    (on_mount / STAGING_MARKER).write_bytes(b"")
    (on_mount / "f").write_bytes(b"on another file system")
    parcel.download_benchmark_package(api, store_dir)
    assert (on_mount / "f").read_bytes() == b"on another file system"
    assert (store_dir / "data" / "a.csv").read_bytes() == b"date,value\n20240102,1.5\n"


def test_concurrent_unpacks_sharing_a_temp_folder_leave_each_other_alone(tmp_path):
    # Each call clears temp/ while the others stage there: none may take another's folder.
    archive = write_zip(tmp_path / "pkg.part", {f"m{i}/f": os.urandom(64 * 1024) for i in range(8)})
    errors = []

    def unpack_repeatedly(store_dir):
        try:
            for _ in range(15):
                parcel._extract_zip(archive, store_dir)
        except BaseException as e:  # reported below, with the thread's store
            errors.append((store_dir.name, e))

    threads = [threading.Thread(target=unpack_repeatedly, args=(tmp_path / "bt" / f"env{i}",)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert list((tmp_path / "bt" / "temp").iterdir()) == []
    expected = snapshot_of(archive.read_bytes(), tmp_path / "expected")
    assert all(snapshot(tmp_path / "bt" / f"env{i}") == expected for i in range(4))


def test_download_spares_staging_like_names_that_the_archive_holds(httpserver, api, tmp_path):
    # Even with the marker in it, a name that the archive itself puts into the store is the
    # package's, not a staging folder.
    name = f".unpack-{dead_pid()}-inarchiv"
    serve_package(httpserver, make_zip({f"{name}/x": b"x", f"{name}/{STAGING_MARKER}": b"", "data/a": b"a"}))
    store_dir = tmp_path / "bt" / "env"
    parcel.download_benchmark_package(api, store_dir)
    (store_dir / name / "mine").write_bytes(b"mine")
    parcel.download_benchmark_package(api, store_dir)
    assert snapshot(store_dir) == {
        "data": None, "data/a": b"a", name: None, f"{name}/x": b"x", f"{name}/{STAGING_MARKER}": b"",
        f"{name}/mine": b"mine",
    }


def readme_package_snippets() -> list[str]:
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    section = readme.split("\n## Benchmark data package\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_readme_package_snippets_run_as_pasted(httpserver, api, tmp_path, monkeypatch):
    # Each snippet on its own, with nothing but the client it says to bring.
    serve_package(httpserver, make_zip({"pkg/metadata.pkl": b"m", "pkg/data/a.csv": b"a"}))
    monkeypatch.setenv("HOME", str(tmp_path))
    snippets = readme_package_snippets()
    assert len(snippets) == 2
    store = tmp_path / ".kelvora" / "backtest_data" / "enviroment_data"
    for code in snippets:
        exec(code, {"client": api})
        assert snapshot(store) == {"metadata.pkl": b"m", "data": None, "data/a.csv": b"a"}


def test_download_with_the_package_client_sends_no_credentials_to_the_package_host(httpserver, tmp_path):
    from kelvora._http import HttpClient

    seen = {}

    def package(request):
        seen["package"] = dict(request.headers)
        return range_handler(PACKAGE)(request)

    def address(request):
        seen["address"] = dict(request.headers)
        return Response(f'{{"download_url": "{httpserver.url_for("/pkg.zip")}"}}', content_type="application/json")

    httpserver.expect_request(ADDRESS_PATH).respond_with_handler(address)
    httpserver.expect_request("/pkg.zip").respond_with_handler(package)
    with HttpClient(httpserver.url_for("/").rstrip("/"), "key-123", "secret-456") as client:
        parcel.download_benchmark_package(client, tmp_path / "env")
    assert (tmp_path / "env" / "data" / "a.csv").exists()
    assert seen["address"]["X-Api-Key"] == "key-123" and "X-Signature" in seen["address"]
    # The archive is fetched with a plain GET: neither the key nor a signature goes along.
    assert not {"X-Api-Key", "X-Signature", "X-Timestamp", "X-Nonce"} & set(seen["package"])
