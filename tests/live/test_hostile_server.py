"""The Core against a hostile server, and against callers' input that would
change what goes on the wire.  Every request carries a Core timeout, so no
wait can outlive it."""
import socket
import threading
import time

import pytest

from conftest import fetch, native
from servers.process import python_server
from memory import SANITIZED, rss_bytes

MIB = 1024 * 1024
LIMIT = 20  # seconds: the Core's own bound on every request here


@pytest.fixture(scope="module")
def hostile_server():
    server = python_server("run_hostile.py")
    yield server
    server.stop()


@pytest.fixture(scope="module")
def hostile_tls_server(certs):
    server = python_server("run_hostile.py", "--cert", certs["good"][0], "--key", certs["good"][1])
    yield server
    server.stop()


@pytest.fixture
def hostile(hostile_server):
    return f"http://127.0.0.1:{hostile_server.port}"


def failure(engine, url, **kwargs):
    """The text the request fails with, whether at the head or in the body."""
    request = engine.request("GET", url, timeout=LIMIT, **kwargs)
    request.start()
    with pytest.raises(RuntimeError) as info:
        request.await_response()
        request.read_body()
    return str(info.value)


# ------------------------------------------------------------ caller input

@pytest.mark.parametrize("method, url, headers", [
    ("GET", "{base}/echo-head?tag={tag}", [("X", "a\r\nInjected: 1")]),
    ("GET", "{base}/echo-head?tag={tag}", [("X", "a\nInjected: 1")]),
    ("GET", "{base}/echo-head?tag={tag}", [("X: a\r\nInjected", "1")]),
    ("GET", "{base}/echo-head?tag={tag} HTTP/1.1\r\nInjected: 1\r\nX:", []),
    ("GET /x HTTP/1.1\r\nInjected: 1\r\nX:", "{base}/echo-head?tag={tag}", []),
    ("GET", "{base}/echo-head?tag={tag}", [("Host", "a.test\r\nInjected: 1")]),
    ("POST", "{base}/echo-head?tag={tag}", [("Content-Length", "0")]),  # the body below is longer
])
def test_injection_is_refused_at_creation_and_never_sent(engine, hostile, method, url, headers):
    tag = f"t{abs(hash((method, url, tuple(headers))))}"
    with pytest.raises(RuntimeError, match="^InvalidArgument$"):
        engine.request(method, url.format(base=hostile, tag=tag), headers=headers, body=b"smuggled")
    assert fetch(engine, "GET", f"{hostile}/seen?tag={tag}", timeout=LIMIT).body == b"0"


def test_headers_reach_the_server_as_single_lines(engine, hostile):
    headers = [("X-Padded", "  value\t"), ("X-Empty", "   "), ("Host", "example.test:8080")]
    raw = fetch(engine, "GET", f"{hostile}/echo-head", headers=headers, timeout=LIMIT).body
    lines = raw.split(b"\r\n")
    assert b"X-Padded: value" in lines
    assert b"X-Empty:" in lines
    assert [line for line in lines if line.lower().startswith(b"host:")] == [b"Host: example.test:8080"]


# ---------------------------------------------------------------- the head

@pytest.mark.parametrize("path, expected", [
    ("/head-size?bytes=262144&lines=80", None),                   # exactly 256 KiB
    ("/head-size?bytes=262145&lines=80", "Protocol (Chromium net error -325)"),
    ("/many-lines?n=100", None),
    ("/many-lines?n=101", "Protocol (Chromium net error -325)"),
    ("/long-line?kb=200", "Protocol (Chromium net error -325)"),
    ("/endless-head", "Protocol (Chromium net error -325)"),
    ("/informational-flood", "Protocol (Chromium net error -325)"),
])
def test_head_limits(engine, hostile, path, expected):
    if expected is None:
        assert fetch(engine, "GET", hostile + path, timeout=LIMIT).status == 200
    else:
        assert failure(engine, hostile + path) == expected


# ---------------------------------------------------------------- the body

@pytest.mark.parametrize("path, expected", [
    ("/lying-length?claim=100&send=10", "Network (Chromium net error -354)"),
    ("/conflicting-length", "Protocol (Chromium net error -346)"),
    ("/bad-length", "Protocol (Chromium net error -370)"),
    ("/bad-chunk?kind=size", "Protocol (Chromium net error -321)"),
    ("/bad-chunk?kind=overflow", "Protocol (Chromium net error -321)"),
    ("/bad-chunk?kind=unfinished", "Network (Chromium net error -355)"),
])
def test_broken_bodies(engine, hostile, path, expected):
    assert failure(engine, hostile + path) == expected


def test_bytes_past_content_length_are_dropped_with_the_connection(engine, hostile):
    assert fetch(engine, "GET", f"{hostile}/excess", timeout=LIMIT).body == b"hello"
    # A reused connection would hand the forged answer to the next request.
    assert fetch(engine, "GET", f"{hostile}/echo-head", timeout=LIMIT).body.startswith(b"GET /echo-head ")


@pytest.mark.timeout(120)
def test_gzip_bomb_ends_in_bounded_memory(engine, hostile):
    request = engine.request("GET", f"{hostile}/bomb?mib=1024", timeout=60)
    request.start()
    assert request.await_response().status_code == 200
    base = peak = rss_bytes()
    received = 0
    with pytest.raises(RuntimeError, match=r"^Protocol \(Chromium net error -330\)$"):
        while (chunk := request.next_body()) is not None:
            received += len(chunk)
            peak = max(peak, rss_bytes())
    # Stopped long before the 1 GiB the zeros unpack to, holding no more
    # than curl's 64 MiB of decoded data kept while the reader lagged, plus
    # the allocator's slack for buffers of that size (up to 99 MiB in all
    # was measured on a loaded machine).
    assert received < 100 * MIB
    print(f"received {received / MIB:.1f} MiB, grew by {(peak - base) / MIB:.1f} MiB")
    if not SANITIZED:
        assert peak - base < 128 * MIB, f"grew by {(peak - base) / MIB:.1f} MiB"


def test_bomb_is_delivered_raw_when_the_caller_asked_for_the_encoding(engine, hostile):
    answer = fetch(engine, "GET", f"{hostile}/bomb?mib=1024", headers=[("Accept-Encoding", "gzip")], timeout=LIMIT)
    assert answer.body[:2] == b"\x1f\x8b" and len(answer.body) < 2 * MIB


@pytest.mark.parametrize("path", ["/trickle-head", "/trickle-body"])
def test_trickling_server_is_bounded_by_the_timeout(engine, hostile, path):
    started = time.monotonic()
    request = engine.request("GET", hostile + path, timeout=1.5)
    request.start()
    # The engine thread is not stuck meanwhile: another request completes.
    other = {}
    worker = threading.Thread(target=lambda: other.update(a=fetch(engine, "GET", f"{hostile}/echo-head", timeout=5)))
    worker.start()
    with pytest.raises(RuntimeError, match=r"^Timeout \(Chromium net error -7\)$"):
        request.await_response()
        request.read_body()
    worker.join(10)
    assert other["a"].status == 200
    assert time.monotonic() - started < 10


@pytest.mark.parametrize("where", ["head", "body"])
def test_reset_mid_answer(engine, hostile, where):
    assert failure(engine, f"{hostile}/reset?in={where}") == "Network (Chromium net error -101)"


def test_a_reset_leaves_no_fact_behind_for_the_next_failure(engine, hostile):
    # Easy handles are reused: the errno of one transfer's reset must not
    # turn the next transfer's broken chunk into a reset.
    for _ in range(3):
        assert failure(engine, f"{hostile}/reset?in=body") == "Network (Chromium net error -101)"
        assert failure(engine, f"{hostile}/bad-chunk?kind=size") == "Protocol (Chromium net error -321)"


def test_drip_without_a_timeout_completes_whole(hostile):
    engine = native.PyEngine()  # no timeout anywhere: the drip is slow, not dead
    answer = fetch(engine, "GET", f"{hostile}/drip?bytes=8&gap_ms=150")
    assert (answer.status, answer.body) == (200, b"d" * 8)


def test_drip_with_a_timeout_ends_at_it(engine, hostile):
    started = time.monotonic()
    request = engine.request("GET", f"{hostile}/drip?bytes=100&gap_ms=200", timeout=1.0)
    request.start()
    with pytest.raises(RuntimeError, match=r"^Timeout \(Chromium net error -7\)$"):
        request.await_response()
        request.read_body()
    assert time.monotonic() - started < 10


@pytest.fixture
def silent_listener():
    """A port whose listener never accepts: the kernel completes TCP, and
    the client's TLS hello is never answered."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(8)
    yield sock.getsockname()[1]
    sock.close()


def test_stalled_tls_handshake_is_one_timeout_for_https_and_wss(engine, silent_listener):
    request = engine.request("GET", f"https://127.0.0.1:{silent_listener}/", timeout=1.0)
    request.start()
    with pytest.raises(RuntimeError) as info:
        request.await_response()
    ws = engine.websocket(f"wss://127.0.0.1:{silent_listener}/", timeout=1.0)
    ws.connect()
    deadline = time.monotonic() + 10
    while (event := ws.poll_event()) is None and time.monotonic() < deadline:
        time.sleep(0.01)
    # The caller's timeout is -7 whatever phase it ends: TCP, TLS or HTTP.
    assert str(info.value) == "Timeout (Chromium net error -7)"
    assert event == ("error", [], None, "Timeout (Chromium net error -7, response 0)")


# -------------------------------------------------------------- secrets

@pytest.fixture
def loose_engine():
    """Trusts any certificate: 127.0.0.2 is not in the test certificate."""
    return native.PyEngine(verify=False)


def test_secure_cookies_never_travel_over_plain_http(loose_engine, hostile_server, hostile_tls_server):
    http = f"http://127.0.0.2:{hostile_server.port}"
    https = f"https://127.0.0.2:{hostile_tls_server.port}"
    fetch(loose_engine, "GET", f"{https}/set-cookies", timeout=LIMIT)
    over_tls = fetch(loose_engine, "GET", f"{https}/echo-head", timeout=LIMIT).body
    in_clear = fetch(loose_engine, "GET", f"{http}/echo-head", timeout=LIMIT).body
    assert b"sec=1" in over_tls and b"plain=1" in over_tls
    assert b"plain=1" in in_clear and b"sec=1" not in in_clear
    # A Secure cookie offered over plain http is not stored at all.
    fresh = native.PyEngine(verify=False)
    fetch(fresh, "GET", f"{http}/set-cookies", timeout=LIMIT)
    assert b"sec=1" not in fetch(fresh, "GET", f"{https}/echo-head", timeout=LIMIT).body


def test_https_to_http_redirect_drops_referer_secrets_and_secure_cookies(loose_engine, hostile_server,
                                                                         hostile_tls_server):
    http = f"http://127.0.0.2:{hostile_server.port}"
    https = f"https://127.0.0.2:{hostile_tls_server.port}"
    fetch(loose_engine, "GET", f"{https}/set-cookies", timeout=LIMIT)
    headers = [("Referer", f"{https}/page"), ("Authorization", "Bearer s3cret"),
               ("Proxy-Authorization", "Basic c2VjcmV0")]
    same = fetch(loose_engine, "GET", f"{https}/redirect?to=/echo-head", headers=headers, timeout=LIMIT).body
    assert b"Referer: " in same and b"Authorization: Bearer s3cret" in same
    down = fetch(loose_engine, "GET", f"{https}/redirect?to={http}/echo-head", headers=headers, timeout=LIMIT).body
    assert down.startswith(b"GET /echo-head ")
    for secret in (b"Referer", b"s3cret", b"c2VjcmV0", b"sec=1"):
        assert secret not in down
    assert b"plain=1" in down


def test_url_credentials_are_never_reported(engine, hostile):
    url = hostile.replace("http://", "http://user:pa55word@") + "/redirect?to=/echo-head"
    request = engine.request("GET", url, timeout=LIMIT, redirect="manual")
    request.start()
    redirect, _ = request.wait_manual(LIMIT)
    assert redirect[2] == f"{hostile}/echo-head"
    request.follow_redirect()
    request.await_response()
    # Within the origin the credentials still apply to the next hop.
    assert b"Authorization: Basic dXNlcjpwYTU1d29yZA==" in bytes(request.read_body())
