"""Request signing: the sign string byte for byte, and the HMAC against the standard library."""

import hashlib
import hmac
import re
import subprocess
import sys
import threading
import time

import pytest

from kelvora._signer import _body_hash, sign_request

HEX64 = re.compile(r"[0-9a-f]{64}")
SECRET = "sk-unit-secret"


def reference_signature(secret: str, sign_string: str) -> str:
    return hmac.new(secret.encode("utf-8"), sign_string.encode("utf-8"), hashlib.sha256).hexdigest()


def signed_with(headers: dict, secret: str, method: str, path: str, query: str, body_hash: str) -> bool:
    """Whether the headers carry the signature of exactly these sign-string fields."""
    sign_string = "\n".join([method, path, query, headers["X-Timestamp"], headers["X-Nonce"], body_hash])
    return hmac.compare_digest(headers["X-Signature"], reference_signature(secret, sign_string))


SHA256_OF_JSON = hashlib.sha256(b'{"a":1}').hexdigest()

# (method, path, body, params) -> the method, path, query and body-hash fields the server rebuilds
SIGN_STRING_CASES = [
    pytest.param("GET", "/api/v1/quota", None, None, ("GET", "/api/v1/quota", "", ""), id="plain-get"),
    pytest.param("get", "/api/v1/quota", None, None, ("GET", "/api/v1/quota", "", ""), id="method-upper-cased"),
    pytest.param("pAtCh", "/x", None, None, ("PATCH", "/x", "", ""), id="mixed-case-method"),
    pytest.param("GET", "", None, None, ("GET", "/", "", ""), id="empty-path-is-root"),
    pytest.param("GET", "?a=1", None, None, ("GET", "/", "a=1", ""), id="query-only-path"),
    pytest.param("GET", "https://api.example.com:8443/api/v1/x;v=2?b=2&a=1#frag", None, None,
                 ("GET", "/api/v1/x", "b=2&a=1", ""), id="full-url-path-and-query-only"),
    pytest.param("GET", "http://api.example.com", None, None, ("GET", "/", "", ""), id="url-without-path"),
    pytest.param("GET", "/p?z=%2F&a=x+y", None, None, ("GET", "/p", "z=%2F&a=x+y", ""),
                 id="url-query-kept-verbatim"),
    pytest.param("GET", "/p?z=1&a=2", None, {}, ("GET", "/p", "z=1&a=2", ""), id="empty-params-keep-url-query"),
    pytest.param("GET", "/p?z=1&a=2", None, {"b": "2", "a": "1"}, ("GET", "/p", "a=1&b=2", ""),
                 id="params-replace-url-query-sorted"),
    pytest.param("GET", "/p", None, {"q": "a b/c+d"}, ("GET", "/p", "q=a+b%2Fc%2Bd", ""),
                 id="space-plus-slash-encoded"),
    pytest.param("GET", "/p", None, {"k": "-_.~", "z": "中文"}, ("GET", "/p", "k=-_.~&z=%E4%B8%AD%E6%96%87", ""),
                 id="unreserved-kept-utf8-percent-encoded"),
    pytest.param("GET", "/p", None, {"B": "1", "a": "2", "_": "3"}, ("GET", "/p", "B=1&_=3&a=2", ""),
                 id="keys-sorted-by-code-point"),
    pytest.param("GET", "/p", None, {"n": 3, "flag": True}, ("GET", "/p", "flag=True&n=3", ""),
                 id="non-text-values-by-text-form"),
    pytest.param("POST", "/api/v1/factors/stream", b'{"a":1}', None,
                 ("POST", "/api/v1/factors/stream", "", SHA256_OF_JSON), id="body-hashed"),
    pytest.param("POST", "/p", b"", None, ("POST", "/p", "", ""), id="empty-body-no-hash"),
    pytest.param("post", "/p?x=1", b'{"a":1}', {"y": "2"}, ("POST", "/p", "y=2", SHA256_OF_JSON),
                 id="body-and-params"),
]


@pytest.mark.parametrize("method, path, body, params, fields", SIGN_STRING_CASES)
def test_sign_string_fields(method, path, body, params, fields):
    headers = sign_request(SECRET, method, path, body, params=params)
    assert signed_with(headers, SECRET, *fields)


def test_request_without_query_or_body_signs_exact_string():
    headers = sign_request(SECRET, "GET", "/")
    # Empty query: two adjacent line feeds; empty body hash: the string ends in a line feed.
    sign_string = f"GET\n/\n\n{headers['X-Timestamp']}\n{headers['X-Nonce']}\n"
    assert headers["X-Signature"] == reference_signature(SECRET, sign_string)


def test_headers_shape_and_clock():
    before = int(time.time())
    headers = sign_request(SECRET, "GET", "/api/v1/quota")
    after = int(time.time())
    assert list(headers) == ["X-Timestamp", "X-Nonce", "X-Signature"]
    assert type(headers) is dict and all(type(v) is str for v in headers.values())
    assert before <= int(headers["X-Timestamp"]) <= after
    assert headers["X-Timestamp"] == str(int(headers["X-Timestamp"]))
    assert HEX64.fullmatch(headers["X-Nonce"])
    assert HEX64.fullmatch(headers["X-Signature"])
    assert SECRET not in "".join(headers.values())


def test_none_and_empty_body_sign_alike():
    for body in (None, b""):
        headers = sign_request(SECRET, "POST", "/p", body)
        assert signed_with(headers, SECRET, "POST", "/p", "", "")


def test_calls_in_one_second_differ_in_nonce_and_signature():
    results = [sign_request(SECRET, "GET", "/p") for _ in range(50)]
    assert len({h["X-Nonce"] for h in results}) == 50
    assert len({h["X-Signature"] for h in results}) == 50


STAND_IN_SCRIPT = """
import secrets
secrets.token_bytes = lambda n: {stand_in}
from kelvora._signer import sign_request
try:
    print(sign_request("sk", "GET", "/p")["X-Nonce"])
except TypeError as error:
    print("TypeError:", error)
"""


@pytest.mark.parametrize("stand_in, printed", [
    ("bytearray(range(n))", bytes(range(32)).hex()),
    ("memoryview(bytes(range(100, 100 + n)))", bytes(range(100, 132)).hex()),
    ("'not bytes'", "TypeError: token_bytes() must return a bytes-like object, not 'str'"),
    ("None", "TypeError: token_bytes() must return a bytes-like object, not 'NoneType'"),
])
def test_nonce_from_a_random_source_stand_in(stand_in, printed):
    """A deterministic token_bytes installed before the import, as a user's tests might."""
    result = subprocess.run([sys.executable, "-c", STAND_IN_SCRIPT.format(stand_in=stand_in)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == printed


def test_concurrent_calls_each_sign_correctly():
    failures = []

    def worker(i):
        for _ in range(200):
            headers = sign_request(SECRET, "GET", f"/p{i}", params={"i": str(i)})
            if not signed_with(headers, SECRET, "GET", f"/p{i}", f"i={i}", ""):
                failures.append(i)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# RFC 4231 HMAC-SHA256 test vectors: (key, data, expected MAC). The message of sign_request is
# always a sign string, so through the API only the keys can be pushed (those that are UTF-8
# text); the vectors first prove that the reference used to check the API is itself right.
RFC4231 = [
    (b"\x0b" * 20, b"Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"),
    (b"Jefe", b"what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"),
    (b"\xaa" * 20, b"\xdd" * 50,
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"),
    (bytes(range(1, 26)), b"\xcd" * 50,
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"),
    (b"\xaa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"),
    (b"\xaa" * 131,
     b"This is a test using a larger than block-size key and a larger than block-size data. "
     b"The key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"),
]


@pytest.mark.parametrize("key, data, expected", RFC4231)
def test_reference_hmac_meets_rfc4231(key, data, expected):
    assert hmac.new(key, data, hashlib.sha256).hexdigest() == expected


@pytest.mark.parametrize("secret", [
    pytest.param("\x0b" * 20, id="rfc4231-case1-key"),
    pytest.param("Jefe", id="rfc4231-case2-key"),
    pytest.param(bytes(range(1, 26)).decode("ascii"), id="rfc4231-case4-key"),
    pytest.param("\xaa" * 131, id="longer-than-block-key"),
    pytest.param("密钥" * 40, id="multibyte-utf8-key"),
    pytest.param("", id="empty-key"),
])
def test_signature_matches_stdlib_hmac_for_rfc4231_style_keys(secret):
    headers = sign_request(secret, "POST", "/api/v1/factors/stream?x=1", b"Hi There")
    assert signed_with(headers, secret, "POST", "/api/v1/factors/stream", "x=1",
                       hashlib.sha256(b"Hi There").hexdigest())


@pytest.mark.parametrize("body, expected", [
    (None, ""),
    (b"", ""),
    (b"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    (b"\x00" * 1000, hashlib.sha256(b"\x00" * 1000).hexdigest()),
])
def test_body_hash(body, expected):
    assert _body_hash(body) == expected
    assert _body_hash(body=body) == expected


def _msg(name, expected, got):
    return re.escape(f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


class Text(str):
    pass


@pytest.mark.parametrize("args, kwargs, message", [
    ((None, "GET", "/"), {}, _msg("sign_secret", "str", "NoneType")),
    ((b"k", "GET", "/"), {}, _msg("sign_secret", "str", "bytes")),
    ((SECRET, b"GET", "/"), {}, _msg("method", "str", "bytes")),
    ((SECRET, "GET", Text("/")), {}, _msg("path", "str", "Text")),
    ((SECRET, "GET", None), {}, _msg("path", "str", "NoneType")),
    ((SECRET, "POST", "/", "text"), {}, _msg("body", "bytes", "str")),
    ((SECRET, "POST", "/", bytearray(b"x")), {}, _msg("body", "bytes", "bytearray")),
    ((SECRET, "GET", "/"), {"params": [("a", "b")]}, _msg("params", "dict", "list")),
    # checked in parameter order: the first wrong one is named
    ((1, 2, 3, 4), {"params": 5}, _msg("sign_secret", "str", "int")),
    ((SECRET, 2, 3, 4), {"params": 5}, _msg("method", "str", "int")),
])
def test_wrong_argument_types(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        sign_request(*args, **kwargs)


@pytest.mark.parametrize("call", [
    lambda: sign_request(SECRET, "GET"),
    lambda: sign_request(SECRET, "GET", "/", None, {}),
    lambda: sign_request(SECRET, "GET", "/", bogus=1),
    lambda: _body_hash(),
])
def test_wrong_argument_counts(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("value", ["text", bytearray(b"x"), memoryview(b"x"), 1])
def test_body_hash_refuses_non_bytes(value):
    with pytest.raises(TypeError, match=_msg("body", "bytes", type(value).__name__)):
        _body_hash(value)


def test_mixed_kind_param_keys_fail_in_sort():
    with pytest.raises(TypeError, match="not supported between"):
        sign_request(SECRET, "GET", "/", params={"a": "1", 2: "b"})


# The error is the one encoding the failing text as a whole gives: the secret before the sign
# string, and a sign-string fault at its position in the whole string.
@pytest.mark.parametrize("args, kwargs, failing_text", [
    (("\ud800", "GET", "/"), {}, "\ud800"),
    (("\ud800", "GET", "/\udcff"), {}, "\ud800"),
    ((SECRET, "GET", "/\udcff"), {}, "GET\n/\udcff\n\n"),
    ((SECRET, "G\ud800T", "/"), {}, "G\ud800T\n/\n\n"),
    ((SECRET, "GET", "/"), {"params": {"a": "\ud800"}}, "\ud800"),
])
def test_unencodable_text_fails(args, kwargs, failing_text):
    with pytest.raises(UnicodeEncodeError) as info:
        sign_request(*args, **kwargs)
    assert info.value.object.startswith(failing_text)
    assert info.value.object[info.value.start] in "\ud800\udcff"
