"""Signed HTTP client of the platform's API."""

from __future__ import annotations

import json
import re
from collections.abc import Iterator, Mapping
from types import TracebackType
from typing import Any
from urllib.parse import urlencode

import httpx

from kelvora._signer import sign_request

__all__ = ["API_PREFIX", "HttpClient"]

API_PREFIX = "/api/v1"

_DEFAULT_TIMEOUT = 30.0

# What a header value may not hold: C0 controls and DEL (CR and LF among them).
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")

# The only text that UTF-8 cannot encode: lone surrogates.
_SURROGATE = re.compile(r"[\ud800-\udfff]")


def _require_str(value: object, name: str) -> None:
    if type(value) is not str:
        raise TypeError(
            f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})"
        )


def _masked_url(url: httpx.URL) -> str:
    """``url`` as text with the password of its userinfo masked, as httpx's URL repr masks it."""
    text = str(url)
    userinfo = url.userinfo.decode("ascii")
    if ":" not in userinfo:
        return text
    # The userinfo is the first thing after the scheme, so its first occurrence is the one.
    return text.replace(f"{userinfo}@", f"{userinfo.split(':')[0]}:[secure]@", 1)


class _StreamExchange:
    """One streamed POST: entering sends it and gives the body's chunks; leaving ends it."""

    def __init__(self, client: httpx.Client, request: httpx.Request) -> None:
        self._client = client
        self._request = request
        self._response: httpx.Response | None = None

    def __enter__(self) -> Iterator[bytes]:
        response = self._client.send(self._request, stream=True)
        try:
            response.raise_for_status()
        except BaseException:
            response.close()
            raise
        self._response = response
        return response.iter_bytes()

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> bool:
        response, self._response = self._response, None
        if response is not None:
            response.close()
        return False


class HttpClient:
    """Client of the platform's API that signs every request.

    ``base_url`` is the server's address (scheme, host and port, optionally a path prefix);
    ``api_key`` travels in the "X-Api-Key" header and ``sign_secret`` keys the HMAC of every
    request. Neither credential is ever logged, shown in a repr or put into an error text.
    ``timeout`` is in seconds, or an ``httpx.Timeout``.
    """

    def __init__(
        self,
        base_url: str,
        api_key: str,
        sign_secret: str,
        *,
        timeout: float | httpx.Timeout = _DEFAULT_TIMEOUT,
    ) -> None:
        _require_str(base_url, "base_url")
        _require_str(api_key, "api_key")
        _require_str(sign_secret, "sign_secret")
        # Fail here, with a message that does not quote the offending text, rather than
        # later inside httpx or the signer, whose errors (and httpcore's debug log) would show
        # the credential. A key read from a file usually brings its line feed along. The text
        # is tested, not encoded: a UnicodeEncodeError holds the whole text, and would stay
        # reachable from the ValueError as its __context__ even when raised "from None".
        if not api_key.isascii():
            raise ValueError("api_key must be ASCII text")
        if _SURROGATE.search(sign_secret):
            raise ValueError("sign_secret must be encodable as UTF-8")
        for name, value in (("api_key", api_key), ("sign_secret", sign_secret)):
            if _CONTROL.search(value) or value != value.strip(" \t"):
                raise ValueError(
                    f"{name} must not contain control characters (line feeds included) "
                    "or begin or end with blanks"
                )
        self._api_key = api_key
        self._sign_secret = sign_secret
        self._client = httpx.Client(base_url=base_url, timeout=timeout)

    @property
    def base_url(self) -> str:
        return str(self._client.base_url)

    def __repr__(self) -> str:
        # Tools that show a traceback's locals call this on a client whose __init__ failed.
        client = getattr(self, "_client", None)
        if client is None:
            return object.__repr__(self)
        return f"{type(self).__name__}(base_url={_masked_url(client.base_url)!r})"

    def _signed_request(
        self,
        method: str,
        path: str,
        params: Mapping[str, Any] | None = None,
        body: bytes | None = None,
    ) -> httpx.Request:
        _require_str(path, "path")
        if params:
            # The query goes on the wire in exactly the canonical form that is signed, so the
            # server may check it either from the raw text or by re-encoding the parameters.
            separator = "&" if "?" in path else "?"
            path = f"{path}{separator}{urlencode(sorted(dict(params).items()))}"
        headers = {"X-Api-Key": self._api_key}
        if body is not None:
            headers["Content-Type"] = "application/json"
        request = self._client.build_request(method, path, content=body, headers=headers)
        # Sign the path as sent, including a path prefix of base_url.
        signed_path = request.url.raw_path.decode("ascii")
        request.headers.update(sign_request(self._sign_secret, method, signed_path, body))
        return request

    def get(self, path: str, params: Mapping[str, Any] | None = None) -> Any:
        """GET ``path`` (with the query ``params``) and return the decoded JSON answer.

        An error status raises ``httpx.HTTPStatusError``; transport failures raise httpx's
        own errors.
        """
        request = self._signed_request("GET", path, params=params)
        response = self._client.send(request)
        try:
            response.raise_for_status()
            return response.json()
        finally:
            response.close()

    def stream_post_iter(self, path: str, body: Mapping[str, Any]) -> _StreamExchange:
        """POST ``body`` as JSON to ``path`` and stream the answer.

        Returns a context manager; entering it sends the request and gives an iterator over the
        answer body's byte chunks in arrival order, leaving it ends the exchange. An error status
        raises ``httpx.HTTPStatusError`` on entering.
        """
        content = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        request = self._signed_request("POST", path, body=content)
        return _StreamExchange(self._client, request)

    def close(self) -> None:
        self._client.close()

    def __enter__(self) -> HttpClient:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()
