"""Client: the blocking HTTP client."""

from __future__ import annotations

import contextlib
import time
from typing import Any, Iterator, List, Mapping, Optional, Sequence, Union

from . import _native
from ._base import (AuthTypes, BaseClient, CookieTypes, HopHeads, Prepared, RedirectHop, WalkSteps,
                    final_response, redirect_step, upload_guard)
from ._config import UNSET, Timeout, TimeoutTypes
from ._content import ContentTypes, DataTypes, FilesTypes, ParamTypes
from ._exceptions import ConnectError, ConnectTimeout, Error, ReadTimeout, from_native
from ._headers import HeaderTypes
from ._models import Request, Response, read_to_end
from ._mock import send_mock
from ._native import RedirectRecord
from ._retry import RetryRun

__all__ = ["Client", "RedirectHop", "RedirectWalk"]

class _SyncBody:
    """Reads one native request's body with the read timeout per wait."""

    def __init__(self, native_request: Any, timeout: Timeout, request: Request) -> None:
        self._native = native_request
        self._timeout = timeout.read
        self._request = request

    def _guard(self, exc: BaseException) -> Error:
        self._native.cancel()
        if isinstance(exc, TimeoutError) and not isinstance(exc, Error):
            return ReadTimeout(f"no body bytes within {self._timeout} s ({self._request.method} "
                               f"{self._request.url})", request=self._request)
        return from_native(exc, self._request)

    def read_chunk(self) -> bytes:
        try:
            return _native.read_chunk(self._native, self._timeout)
        except (RuntimeError, TimeoutError) as exc:
            raise self._guard(exc) from None

    def readinto(self, buffer: Any) -> int:
        try:
            return _native.readinto(self._native, buffer, self._timeout)
        except (RuntimeError, TimeoutError) as exc:
            raise self._guard(exc) from None

    def read_exact(self, size: int) -> bytes:
        try:
            return _native.read_exact(self._native, size, self._timeout)
        except (RuntimeError, TimeoutError) as exc:
            raise self._guard(exc) from None

    def read_some(self, size: int) -> bytes:
        try:
            return _native.read_some(self._native, size, self._timeout)
        except (RuntimeError, TimeoutError) as exc:
            raise self._guard(exc) from None

    def read_all(self) -> bytes:
        if self._timeout is None:
            try:
                return _native.read_all(self._native, None)
            except RuntimeError as exc:
                raise self._guard(exc) from None
        # With a read timeout the limit applies per chunk, not to the whole body.
        return read_to_end(self.read_chunk)

    def close(self) -> None:
        if not self._native.is_finished():
            self._native.cancel()

    abort = close


def _head_failure(exc: BaseException, native_request: Any, prepared: Prepared) -> Error:
    native_request.cancel()
    if isinstance(exc, TimeoutError) and not isinstance(exc, Error):
        return ReadTimeout(f"no response within {prepared.waits.head} s ({prepared.request.method} "
                           f"{prepared.request.url})", request=prepared.request)
    return from_native(exc, prepared.request)


class Client(BaseClient):
    """A blocking HTTP client with its own engine(s): connections, cookie
    jar, TLS session cache and HTTP cache live as long as the client.

    Options (all keyword-only; every request may override the per-request ones):

    - ``impersonate``: a browser profile ("chrome_120", "firefox_153", ...)
      whose TLS and HTTP/2 fingerprint and default headers are presented.
    - ``proxy``: "http://user:pass@host:port", "https://...", "socks5://...";
      ``proxy_auth=(user, password)`` gives the credentials separately.
    - ``verify``: True (system roots), False, a CA file path, or PEM bytes.
    - ``cert``: a client certificate presented to servers that ask for one
      (mutual TLS): one PEM with the certificate chain and its key,
      ``(certificate, key)`` or ``(certificate, key, password)``; each PEM a
      file path or bytes.  A key that cannot be read, a wrong password or a
      key of another certificate raises ``ValueError`` naming it when the
      first request makes the engine.
    - ``http_version``: "auto" (default), "1.1", "2" or "3".  "3" tries
      HTTP/3 over QUIC for https URLs without a proxy and falls back to TCP
      when QUIC fails or gets no answer; ``Response.http_version`` always
      tells which protocol carried the answer ("HTTP/3", "HTTP/2", ...).
    - ``cache``: off by default (every request reaches the server, as with
      requests and httpx).  ``cache=True`` keeps answers in an in-memory
      HTTP cache and serves fresh ones from it, as a browser does;
      ``cache="<mode>"`` (or ``cache_mode=``) turns it on with that default
      per-request mode ("default", "validate", "bypass", "no_store",
      "force", "only_if_cached").  ``Response.from_cache`` tells whether
      the cache answered.  A per-request ``cache_mode`` only matters on a
      client with the cache on ("only_if_cached" always misses without it).
    - ``user_agent``: without a browser profile the client sends
      ``User-Agent: vesper/<version>`` unless this (or a header) says otherwise.
    - ``timeout``: seconds, a ``Timeout``, or None for no limit.  The default
      is ``Timeout(30)``: 30 s without a response head or body bytes ends
      the request (``ReadTimeout``); long transfers that keep moving are
      never cut.  See ``Timeout`` for which parts the Core honours.
    - ``follow_redirects`` (True) and ``max_redirects`` (20).
    - ``headers``, ``cookies``, ``auth``, ``params``: defaults sent with
      every request (request values win).  Cookies set by servers are kept
      in the engine's jar and sent back by domain and path, as browsers do;
      ``cookies`` may also be the path of a cookies.txt file loaded into
      that jar, and ``client.cookies`` (a ``vesper.Cookies``) shows and
      changes it.
    - ``base_url``: prefix of relative URLs.
    - ``profile_namespace``, ``accept_language``: engine texts.
    - ``trust_env``: read HTTP_PROXY/HTTPS_PROXY/ALL_PROXY/NO_PROXY (True).
    - ``retries``: a ``vesper.Retry`` (failed connections and answers such
      as 503 tried again, with backoff and ``Retry-After``), or an int: how
      many times a request whose connection could not be made
      (``ConnectError``, ``ConnectTimeout``) is tried again (0).
    - ``event_hooks``: {"request": [fn(request)], "response": [fn(response)]}.
    - ``record_sent_heads``: keep the request heads exactly as the Core sent
      them, in ``Response.sent_heads`` (False: nothing is kept).
    - ``limits``: a ``vesper.Limits`` (connections at once, overall and per
      host, idle connections kept and for how long); the browser's 6 per
      host otherwise.
    - ``resolve``: {"host:port": "address"} pins names to addresses (as
      curl's ``--resolve``); ``ip_version``: 4 or 6 to use only that IP
      version (None: both); ``dns_over_https``: an https:// URL of a DoH
      resolver to resolve names with.  For requests and WebSockets.
    - ``transport``: a ``vesper.MockTransport`` that answers the requests
      instead of the network, for tests (see its help).
    """

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Cancels the responses and WebSockets still open and releases the
        engines, whose network threads then end."""
        self._release_engines()

    # --- requests -----------------------------------------------------
    def request(self, method: str, url: str, *, params: ParamTypes = None, headers: HeaderTypes = None,
                cookies: CookieTypes = None, content: Optional[ContentTypes] = None,
                data: Optional[DataTypes] = None, files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None, timeout: TimeoutTypes = UNSET,
                follow_redirects: Optional[bool] = None, max_redirects: Optional[int] = None,
                cache_mode: Optional[str] = None, priority: Optional[str] = None,
                proxy: Optional[str] = None) -> Response:
        """Sends one request and reads the whole response.

        Args:
            method: the HTTP method, a token such as "GET" (upper-cased).
            url: an absolute http:// or https:// URL, or a path relative to
                ``base_url``; characters browsers percent-encode (space,
                quotes, non-ASCII ...) are encoded the same way.
            params: a mapping or (key, value) pairs added to the query;
                list values repeat the key.
            headers: a mapping, (name, value) pairs or ``Headers`` (order and
                duplicates kept); replaces the client's headers of the same
                names.  A ``Content-Length`` must match the body's size.
            cookies: sent in a ``Cookie`` header besides the client's.
            content: the body as is: str (UTF-8), bytes-like, a binary file
                object or an (async) iterable of bytes.  Bytes and files
                whose size is known go out with ``Content-Length``; other
                streams go out chunked.
            data: a mapping sent as a form (urlencoded, or multipart with
                ``files``), or a raw body as ``content``.
            files: {field: file or (filename, file[, content_type[,
                headers]])} sent as multipart/form-data, streamed.
            json: a value sent as application/json.
            auth: (user, password) for Basic authentication.
            timeout: seconds, a ``Timeout``, or None; the client's by default.
            follow_redirects: whether redirects are followed (the client's
                setting by default).
            max_redirects: how many redirects may be followed (the client's,
                20 by default).
            cache_mode: how the HTTP cache is used for this request, on a
                client with ``cache`` on ("default", "validate", "bypass",
                "no_store", "force", "only_if_cached").
            priority: "highest", "medium", "low", "lowest", "idle" or "default".
            proxy: a proxy URL for this request instead of the client's
                (credentials in the URL); the client keeps one engine per
                proxy, at most 64, and closes them with itself.

        Returns:
            The ``Response``, its body read.

        Raises:
            InvalidURL, InvalidHeader, ValueError, TypeError: refused input,
                before anything is sent.
            TransportError: the exchange failed (see ``Error``).
        """
        prepared = self.build_request(method, url, params=params, headers=headers, cookies=cookies,
                                      content=content, data=data, files=files, json=json, auth=auth,
                                      timeout=timeout, follow_redirects=follow_redirects,
                                      max_redirects=max_redirects, cache_mode=cache_mode, priority=priority,
                                      proxy=proxy)
        return self.send(prepared)

    def send(self, prepared: Prepared, *, stream: bool = False) -> Response:
        """Sends a request made by ``build_request``."""
        if not self.retries.total:
            return self._send_once(prepared, stream)
        run = RetryRun(self.retries, prepared.request.method, prepared.replayable)
        while True:
            try:
                response = self._send_once(prepared, stream)
            except Error as exc:
                pause = run.after_error(exc)
                if pause is None:
                    raise
                time.sleep(pause)
                continue
            pause = run.after_response(response)
            if pause is None:
                return run.finish(response)
            response.close()
            time.sleep(pause)

    @contextlib.contextmanager
    def stream(
            self, method: str, url: str, *, params: ParamTypes = None, headers: HeaderTypes = None,
            cookies: CookieTypes = None, content: Optional[ContentTypes] = None, data: Optional[DataTypes] = None,
            files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None,
            timeout: TimeoutTypes = UNSET, follow_redirects: Optional[bool] = None,
            max_redirects: Optional[int] = None, cache_mode: Optional[str] = None,
            priority: Optional[str] = None, proxy: Optional[str] = None) -> Iterator[Response]:
        """As ``request``, but the body is left to read: use ``iter_bytes()``,
        ``iter_lines()``, ``read()`` or ``download_to()`` inside the block;
        leaving the block closes the response."""
        prepared = self.build_request(
            method, url, params=params, headers=headers, cookies=cookies, content=content, data=data,
            files=files, json=json, auth=auth, timeout=timeout, follow_redirects=follow_redirects,
            max_redirects=max_redirects, cache_mode=cache_mode, priority=priority, proxy=proxy)
        response = self.send(prepared, stream=True)
        try:
            yield response
        finally:
            response.close()

    def get(
            self, url: str, *, params: ParamTypes = None, headers: HeaderTypes = None, cookies: CookieTypes = None,
            content: Optional[ContentTypes] = None, data: Optional[DataTypes] = None,
            files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None,
            timeout: TimeoutTypes = UNSET, follow_redirects: Optional[bool] = None,
            max_redirects: Optional[int] = None, cache_mode: Optional[str] = None,
            priority: Optional[str] = None, proxy: Optional[str] = None) -> Response:
        """GET ``url``; the parameters are those of ``request``."""
        return self.send(self.build_request("GET", url, params=params, headers=headers, cookies=cookies, content=content,
            data=data, files=files, json=json, auth=auth, timeout=timeout, follow_redirects=follow_redirects,
            max_redirects=max_redirects, cache_mode=cache_mode, priority=priority, proxy=proxy))

    def head(
            self, url: str, *, params: ParamTypes = None, headers: HeaderTypes = None, cookies: CookieTypes = None,
            content: Optional[ContentTypes] = None, data: Optional[DataTypes] = None,
            files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None,
            timeout: TimeoutTypes = UNSET, follow_redirects: Optional[bool] = None,
            max_redirects: Optional[int] = None, cache_mode: Optional[str] = None,
            priority: Optional[str] = None, proxy: Optional[str] = None) -> Response:
        """HEAD ``url``; the parameters are those of ``request``."""
        return self.send(self.build_request("HEAD", url, params=params, headers=headers, cookies=cookies, content=content,
            data=data, files=files, json=json, auth=auth, timeout=timeout, follow_redirects=follow_redirects,
            max_redirects=max_redirects, cache_mode=cache_mode, priority=priority, proxy=proxy))

    def options(
            self, url: str, *, params: ParamTypes = None, headers: HeaderTypes = None, cookies: CookieTypes = None,
            content: Optional[ContentTypes] = None, data: Optional[DataTypes] = None,
            files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None,
            timeout: TimeoutTypes = UNSET, follow_redirects: Optional[bool] = None,
            max_redirects: Optional[int] = None, cache_mode: Optional[str] = None,
            priority: Optional[str] = None, proxy: Optional[str] = None) -> Response:
        """OPTIONS ``url``; the parameters are those of ``request``."""
        return self.send(self.build_request("OPTIONS", url, params=params, headers=headers, cookies=cookies, content=content,
            data=data, files=files, json=json, auth=auth, timeout=timeout, follow_redirects=follow_redirects,
            max_redirects=max_redirects, cache_mode=cache_mode, priority=priority, proxy=proxy))

    def post(
            self, url: str, *, params: ParamTypes = None, headers: HeaderTypes = None, cookies: CookieTypes = None,
            content: Optional[ContentTypes] = None, data: Optional[DataTypes] = None,
            files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None,
            timeout: TimeoutTypes = UNSET, follow_redirects: Optional[bool] = None,
            max_redirects: Optional[int] = None, cache_mode: Optional[str] = None,
            priority: Optional[str] = None, proxy: Optional[str] = None) -> Response:
        """POST ``url``; the parameters are those of ``request``."""
        return self.send(self.build_request("POST", url, params=params, headers=headers, cookies=cookies, content=content,
            data=data, files=files, json=json, auth=auth, timeout=timeout, follow_redirects=follow_redirects,
            max_redirects=max_redirects, cache_mode=cache_mode, priority=priority, proxy=proxy))

    def put(
            self, url: str, *, params: ParamTypes = None, headers: HeaderTypes = None, cookies: CookieTypes = None,
            content: Optional[ContentTypes] = None, data: Optional[DataTypes] = None,
            files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None,
            timeout: TimeoutTypes = UNSET, follow_redirects: Optional[bool] = None,
            max_redirects: Optional[int] = None, cache_mode: Optional[str] = None,
            priority: Optional[str] = None, proxy: Optional[str] = None) -> Response:
        """PUT ``url``; the parameters are those of ``request``."""
        return self.send(self.build_request("PUT", url, params=params, headers=headers, cookies=cookies, content=content,
            data=data, files=files, json=json, auth=auth, timeout=timeout, follow_redirects=follow_redirects,
            max_redirects=max_redirects, cache_mode=cache_mode, priority=priority, proxy=proxy))

    def patch(
            self, url: str, *, params: ParamTypes = None, headers: HeaderTypes = None, cookies: CookieTypes = None,
            content: Optional[ContentTypes] = None, data: Optional[DataTypes] = None,
            files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None,
            timeout: TimeoutTypes = UNSET, follow_redirects: Optional[bool] = None,
            max_redirects: Optional[int] = None, cache_mode: Optional[str] = None,
            priority: Optional[str] = None, proxy: Optional[str] = None) -> Response:
        """PATCH ``url``; the parameters are those of ``request``."""
        return self.send(self.build_request("PATCH", url, params=params, headers=headers, cookies=cookies, content=content,
            data=data, files=files, json=json, auth=auth, timeout=timeout, follow_redirects=follow_redirects,
            max_redirects=max_redirects, cache_mode=cache_mode, priority=priority, proxy=proxy))

    def delete(
            self, url: str, *, params: ParamTypes = None, headers: HeaderTypes = None, cookies: CookieTypes = None,
            content: Optional[ContentTypes] = None, data: Optional[DataTypes] = None,
            files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None,
            timeout: TimeoutTypes = UNSET, follow_redirects: Optional[bool] = None,
            max_redirects: Optional[int] = None, cache_mode: Optional[str] = None,
            priority: Optional[str] = None, proxy: Optional[str] = None) -> Response:
        """DELETE ``url``; the parameters are those of ``request``."""
        return self.send(self.build_request("DELETE", url, params=params, headers=headers, cookies=cookies, content=content,
            data=data, files=files, json=json, auth=auth, timeout=timeout, follow_redirects=follow_redirects,
            max_redirects=max_redirects, cache_mode=cache_mode, priority=priority, proxy=proxy))

    def walk_redirects(
            self, method: str, url: str, *, stream: bool = False,
            params: ParamTypes = None, headers: HeaderTypes = None,
            cookies: CookieTypes = None, content: Optional[ContentTypes] = None, data: Optional[DataTypes] = None,
            files: Optional[FilesTypes] = None, json: Any = None, auth: AuthTypes = None,
            timeout: TimeoutTypes = UNSET, follow_redirects: Optional[bool] = None,
            max_redirects: Optional[int] = None, cache_mode: Optional[str] = None,
            priority: Optional[str] = None, proxy: Optional[str] = None) -> "RedirectWalk":
        """Sends a request and hands each redirect hop to the caller:

            with client.walk_redirects("GET", url) as walk:
                for hop in walk:
                    print(hop.status_code, hop.location, hop.method)
                    if hop.location.startswith("https://"):
                        hop.follow()        # not following stops the walk
            print(walk.response)            # the final answer, or the last 3xx

        With ``stream=True`` the final body is left to read (``iter_bytes()``
        and friends) inside the ``with`` block, which closes it.
        """
        prepared = self.build_request(
            method, url, params=params, headers=headers, cookies=cookies, content=content, data=data,
            files=files, json=json, auth=auth, timeout=timeout, follow_redirects=follow_redirects,
            max_redirects=max_redirects, cache_mode=cache_mode, priority=priority, proxy=proxy)
        return RedirectWalk(self, prepared, stream=stream)

    def websocket(self, url: str, *, subprotocols: Optional[Sequence[str]] = None, headers: HeaderTypes = None,
                  origin: Optional[str] = None, timeout: TimeoutTypes = UNSET,
                  deflate: Union[bool, Mapping[str, Union[bool, int]]] = True,
                  proxy: Optional[str] = None) -> Any:
        """Opens a WebSocket (ws:// or wss://) with this client's proxy, TLS
        and impersonation and returns the connected ``WebSocket``.
        ``deflate``: True offers permessage-deflate as browsers do, False
        offers nothing, a mapping chooses the offer's parameters
        (``client_no_context_takeover``, ``server_no_context_takeover``,
        ``client_max_window_bits``, ``server_max_window_bits``).  ``proxy``:
        a proxy URL for this connection instead of the client's."""
        from ._websocket import connect_websocket
        return connect_websocket(self, url, subprotocols, headers, origin, timeout, deflate, proxy)

    # --- the exchange ---------------------------------------------------
    def _send_once(self, prepared: Prepared, stream: bool) -> Response:
        for hook in self.event_hooks["request"]:
            hook(prepared.request)
        if self._transport is not None:
            return self._finish(send_mock(self, self._transport, prepared), stream)
        started = time.monotonic()
        native_request = self._native_request(prepared)
        self._start(native_request, prepared, for_wait=True)
        records: List[RedirectRecord] = []
        heads = HopHeads(native_request, prepared) if prepared.record_heads else None
        if prepared.core_redirects:
            try:
                status, head = _native.wait_head(native_request, prepared.waits.head, records)
            except (RuntimeError, TimeoutError) as exc:
                raise _head_failure(exc, native_request, prepared) from None
        else:
            while True:
                try:
                    step = _native.wait_step(native_request, prepared.waits.head)
                except (RuntimeError, TimeoutError) as exc:
                    raise _head_failure(exc, native_request, prepared) from None
                if step[0] == "head":
                    status, head = step[1], step[2]
                    break
                records.append(step[1])
                answered = redirect_step(native_request, prepared, records, started, heads)
                if answered is not None:
                    return answered
        response = final_response(prepared, records, status, head, started, heads, native_request)
        body = _SyncBody(native_request, prepared.waits, response.request)
        if stream or self.event_hooks["response"]:
            response._attach_sync(self._track(body))
            return self._finish(response, stream)
        # Read whole before this call returns, with no hook to run; listed
        # meanwhile, so that close() from another thread cancels the read.
        self._reading.add(body)
        try:
            response._content = body.read_all()
        finally:
            self._reading.discard(body)
        response._closed = True
        return response

    def _finish(self, response: Response, stream: bool) -> Response:
        """The response hooks, then the whole body unless streaming."""
        for hook in self.event_hooks["response"]:
            hook(response)
        if not stream:
            response.read()
        return response

    def _start(self, native_request: Any, prepared: Prepared, for_wait: bool = False) -> None:
        # for_wait: this thread waits for the head next, so the wait sends
        # the request (start_for_wait); a streamed body is written first.
        try:
            if for_wait and not prepared.streamed:
                native_request.start_for_wait()
            else:
                native_request.start()
        except RuntimeError as exc:
            raise from_native(exc, prepared.request) from None
        if prepared.streamed:
            self._upload(native_request, prepared)

    @staticmethod
    def _upload(native_request: Any, prepared: Prepared) -> None:
        body = prepared.body
        if hasattr(body, "__aiter__"):
            native_request.cancel()
            raise TypeError("an async iterable body needs AsyncClient")
        with upload_guard(native_request, prepared):
            for piece in body:  # type: ignore[union-attr]
                _native.upload_write(native_request, piece, False)
            native_request.upload_finish()


class RedirectWalk(WalkSteps):
    """The redirect hops of one request, one at a time (see
    ``Client.walk_redirects``).  ``response`` is the final Response once the
    walk ended: the answer after the last hop followed, or the last 3xx
    when the walk was stopped."""

    def __init__(self, client: Client, prepared: Prepared, stream: bool) -> None:
        super().__init__(prepared)
        self._client = client
        self._stream = stream
        self._native = client._native_request(prepared, manual=True)
        client._start(self._native, prepared)

    def __iter__(self) -> "RedirectWalk":
        return self

    def __next__(self) -> RedirectHop:
        if self.response is not None:
            raise StopIteration
        if self._pending is not None and not self._pending.followed:
            self.stop()
            raise StopIteration
        try:
            step = _native.wait_step(self._native, self._prepared.waits.head)
        except (RuntimeError, TimeoutError) as exc:
            raise _head_failure(exc, self._native, self._prepared) from None
        if step[0] == "head":
            final, response = self._final_response(step[1], step[2])
            response._attach_sync(self._client._track(_SyncBody(self._native, self._prepared.waits, final)))
            if not self._stream:
                response.read()
            self.response = response
            raise StopIteration
        return self._hop(step[1])

    def close(self) -> None:
        """Stops the walk and closes the final response."""
        self.stop()
        if self.response is not None:
            self.response.close()

    def __enter__(self) -> "RedirectWalk":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
