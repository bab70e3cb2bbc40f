"""The package's signed HTTP client against a local server that checks every signature."""

import logging
import re

import httpx
import pyarrow as pa
import pytest

from kelvora._http import API_PREFIX, HttpClient


def test_api_prefix():
    assert API_PREFIX == "/api/v1"


@pytest.mark.parametrize("params, wire_query", [
    (None, ""),
    ({}, ""),
    ({"date": "2024-01-02", "n": "1"}, "date=2024-01-02&n=1"),
    ({"n": "3", "date": "2024-01-02"}, "date=2024-01-02&n=3"),
    ({"q": "a b/c+d", "z": "中文"}, "q=a+b%2Fc%2Bd&z=%E4%B8%AD%E6%96%87"),
])
def test_get_signs_and_decodes(api_server, params, wire_query):
    expected = {str(k): v for k, v in (params or {}).items()} or None
    api_server.expect_json("/calendar/next", {"date": "2024-01-03"}, query=expected)
    with api_server.client() as client:
        assert client.get(API_PREFIX + "/calendar/next", params=params) == {"date": "2024-01-03"}
    (seen,) = api_server.requests
    assert seen.query == wire_query
    assert seen.headers["X-Api-Key"] == api_server.api_key


def test_get_params_join_a_query_in_the_path(api_server):
    api_server.expect_json("/stocks", [], query={"market": "SZ", "b": "2", "a": "1"})
    with api_server.client() as client:
        assert client.get(API_PREFIX + "/stocks?market=SZ", params={"b": "2", "a": "1"}) == []
    assert api_server.requests[0].query == "market=SZ&a=1&b=2"


@pytest.mark.parametrize("answer", [[1, "a", None], {"items": []}, "2024-01-02", True, None, 3.5])
def test_get_returns_any_json(api_server, answer):
    api_server.expect_json("/x", answer)
    with api_server.client() as client:
        assert client.get(API_PREFIX + "/x") == answer


def test_get_under_base_url_path_prefix(api_server):
    api_server.expect_json("/gateway" + API_PREFIX + "/quota", {"ok": 1}, prefixed=False)
    with HttpClient(api_server.base_url + "/gateway", api_server.api_key, api_server.sign_secret) as client:
        assert client.get(API_PREFIX + "/quota") == {"ok": 1}


@pytest.mark.parametrize("status", [400, 404, 500, 503])
def test_error_status_raises_without_credentials(api_server, status):
    api_server.expect_json("/quota", {"detail": "no"}, status=status)
    with api_server.client() as client:
        with pytest.raises(httpx.HTTPStatusError) as info:
            client.get(API_PREFIX + "/quota")
    assert info.value.response.status_code == status
    text = str(info.value) + repr(info.value) + repr(info.value.request)
    assert api_server.api_key not in text and api_server.sign_secret not in text


@pytest.mark.parametrize("wrong, reason", [("sign_secret", "bad signature"), ("api_key", "bad access key")])
def test_server_refuses_wrong_credentials(api_server, wrong, reason):
    api_server.allow_rejections()
    api_server.expect_json("/quota", {})
    credentials = {"api_key": api_server.api_key, "sign_secret": api_server.sign_secret, wrong: "wrong"}
    with HttpClient(api_server.base_url, **credentials) as client:
        with pytest.raises(httpx.HTTPStatusError) as info:
            client.get(API_PREFIX + "/quota")
    assert info.value.response.status_code == 401
    assert api_server.rejections == [f"GET {API_PREFIX}/quota: {reason}"]


def test_stream_post_iter_sends_signed_json_and_yields_chunks(api_server):
    payload = api_server.stream_bytes(pa.table({"ukey": ["000001.SZ"] * 5000, "value": [1.5] * 5000}))
    body = {"factor": ["pe"], "ukeys": ["000001.SZ"], "start_date": "2024-01-02", "名": "值"}
    api_server.expect_stream("/factors/stream", payload, chunk_size=1000, json_body=body)
    with api_server.client() as client:
        with client.stream_post_iter(API_PREFIX + "/factors/stream", body) as chunks:
            received = list(chunks)
    assert b"".join(received) == payload
    assert len(received) > 1
    (seen,) = api_server.requests
    assert seen.method == "POST" and seen.json == body
    assert seen.headers["Content-Type"] == "application/json"


def test_stream_post_iter_error_status_raises_on_enter(api_server):
    api_server.expect_json("/factors/stream", {"detail": "no"}, method="POST", status=422)
    with api_server.client() as client:
        exchange = client.stream_post_iter(API_PREFIX + "/factors/stream", {})
        with pytest.raises(httpx.HTTPStatusError):
            with exchange:
                pytest.fail("entered despite an error status")


def test_stream_exit_closes_response_and_passes_error_on(api_server):
    api_server.expect_stream("/factors/stream", b"x" * 100_000, chunk_size=10)
    with api_server.client() as client:
        exchange = client.stream_post_iter(API_PREFIX + "/factors/stream", {})
        with pytest.raises(KeyError):
            with exchange as chunks:
                next(chunks)
                raise KeyError("inside")
        assert exchange._response is None
        # the client stays usable after an abandoned exchange
        api_server.expect_json("/quota", {"ok": True})
        assert client.get(API_PREFIX + "/quota") == {"ok": True}


def test_credentials_never_shown(api_server, caplog):
    caplog.set_level(logging.DEBUG)
    api_server.expect_json("/quota", {})
    client = api_server.client()
    with client:
        client.get(API_PREFIX + "/quota")
    shown = repr(client) + str(client) + caplog.text
    assert api_server.base_url in repr(client)
    assert api_server.api_key not in shown and api_server.sign_secret not in shown


@pytest.mark.parametrize("base_url", [
    "https://user:pw-secret@api.example.com/",
    "http://us%3Aer:pw:with:colons@127.0.0.1:8080/gateway",
    "https://:pw-secret@api.example.com",
    "https://user:@api.example.com",
    "https://user@api.example.com",
    "https://u:pw-secret@[::1]:8443/a?x=u:pw-secret@",
])
def test_repr_masks_a_password_as_httpx_does(base_url):
    with HttpClient(base_url, "ak", "sk") as client:
        shown = repr(client)
    url_repr = repr(client._client.base_url)  # URL('...'), the password masked by httpx
    assert shown == f"HttpClient(base_url={url_repr.removeprefix('URL(')[:-1]})"
    assert "pw-secret" not in shown.split("?")[0]


@pytest.mark.parametrize("args", [
    (None, "ak", "sk"),
    ("http://127.0.0.1:9", "ak-from-file\n", "sk"),
    ("http://[::1", "ak", "sk"),  # refused by httpx itself
])
def test_repr_of_a_client_whose_init_failed(args):
    # Debuggers and loggers that show a traceback's locals call repr on such a client.
    client = HttpClient.__new__(HttpClient)
    with pytest.raises((TypeError, ValueError, httpx.InvalidURL)):
        client.__init__(*args)
    assert repr(client) == object.__repr__(client)


def test_close_and_context_manager():
    client = HttpClient("http://127.0.0.1:9", "ak", "sk", timeout=1.5)
    with client as entered:
        assert entered is client
    assert client._client.is_closed
    with pytest.raises(RuntimeError):
        client.get("/x")


def test_transport_error_passes_through():
    # Nothing listens on port 9 of the loopback address.
    with HttpClient("http://127.0.0.1:9", "ak-transport", "sk-transport", timeout=2) as client:
        with pytest.raises(httpx.TransportError) as info:
            client.get(API_PREFIX + "/quota")
    assert "ak-transport" not in str(info.value) and "sk-transport" not in str(info.value)


def _msg(name, got):
    return re.escape(f"Argument '{name}' has incorrect type (expected str, got {got})")


@pytest.mark.parametrize("args, message", [
    ((None, "ak", "sk"), _msg("base_url", "NoneType")),
    (("http://127.0.0.1", b"ak", "sk"), _msg("api_key", "bytes")),
    (("http://127.0.0.1", "ak", None), _msg("sign_secret", "NoneType")),
])
def test_constructor_refuses_wrong_types(args, message):
    with pytest.raises(TypeError, match=message):
        HttpClient(*args)


def test_constructor_needs_credentials():
    with pytest.raises(TypeError):
        HttpClient("http://127.0.0.1")


BLANKS_OR_CONTROLS = "must not contain control characters (line feeds included) or begin or end with blanks"


@pytest.mark.parametrize("api_key, secret, message", [
    ("ak-密", "sk", "api_key must be ASCII text"),
    ("ak", "sk-\ud800-secret", "sign_secret must be encodable as UTF-8"),
    # A key read from a file with its line feed, or copied with a blank around it.
    ("ak-from-file\n", "sk", "api_key " + BLANKS_OR_CONTROLS),
    ("ak-line\r\nX-Injected: 1", "sk", "api_key " + BLANKS_OR_CONTROLS),
    (" ak-pasted", "sk", "api_key " + BLANKS_OR_CONTROLS),
    ("ak-pasted\t", "sk", "api_key " + BLANKS_OR_CONTROLS),
    ("ak-nul\x00", "sk", "api_key " + BLANKS_OR_CONTROLS),
    ("ak-del\x7f", "sk", "api_key " + BLANKS_OR_CONTROLS),
    ("ak", "sk-from-file\n", "sign_secret " + BLANKS_OR_CONTROLS),
    ("ak", "sk-密钥 ", "sign_secret " + BLANKS_OR_CONTROLS),
])
def test_unusable_credentials_refused_without_echo(api_key, secret, message):
    with pytest.raises(ValueError) as info:
        HttpClient("http://127.0.0.1:9", api_key, secret)
    assert str(info.value) == message
    held = reachable_values(info.value)
    # The offending credential is held by no exception reachable from the one raised, not
    # even by a suppressed context (a UnicodeEncodeError's `object` is the whole text).
    for credential in (api_key, secret):
        if len(credential) > 2:  # "ak" and "sk" are too short to tell apart from other text
            assert not any(credential in v for v in held)


def reachable_values(error: BaseException) -> list:
    """Every text and bytes value held by an exception reachable from `error`.

    Walks __cause__, __context__, args and every other attribute (a C-level one such as
    UnicodeError.object included), recursing into exceptions and containers found there.
    The traceback is left out: its frames hold the caller's own locals.
    """
    values, seen, todo = [], set(), [error]
    while todo:
        item = todo.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        if isinstance(item, (str, bytes, bytearray)):
            values.append(item if isinstance(item, str) else bytes(item).decode("utf-8", "surrogateescape"))
        elif isinstance(item, (list, tuple, set, frozenset)):
            todo.extend(item)
        elif isinstance(item, dict):
            todo.extend(item.keys())
            todo.extend(item.values())
        elif isinstance(item, BaseException):
            todo.extend([item.__cause__, item.__context__, item.args, getattr(item, "__notes__", None)])
            todo.extend(vars(item).values())
            for name in dir(item):
                if not name.startswith("__") and not callable(getattr(type(item), name, None)):
                    todo.append(getattr(item, name))
    return values


def test_reachable_values_finds_a_suppressed_context():
    # The walker itself: what `raise ... from None` inside the handler used to leave behind.
    try:
        try:
            "sk-\ud800-secret".encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError("refused") from None
    except ValueError as e:
        error = e
    assert error.__suppress_context__
    assert any("sk-\ud800-secret" in v for v in reachable_values(error))


def test_inner_blanks_and_non_ascii_secret_accepted(api_server):
    api_server.api_key, api_server.sign_secret = "ak with inner blanks", "sk 密钥 inner"
    api_server.expect_json("/quota", {"ok": True})
    with api_server.client() as client:
        assert client.get(API_PREFIX + "/quota") == {"ok": True}
