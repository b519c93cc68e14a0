"""HTTP/3 through the real Core against hypercorn + aioquic on loopback:
what goes over QUIC, what falls back to TCP, and that the answer always
names the protocol that carried it."""
import hashlib
import json
import os
import socket
import subprocess
import sys
import time

import pytest

from conftest import fetch, native
from servers.app import pattern
from servers.fixtures import h3, h3_alt_server, h3_server, h3_untrusted_server  # noqa: F401
from memory import rss_bytes

MIB = 1024 * 1024


def status_line(answer):
    return answer.head.split(b"\r\n", 1)[0].decode().strip()


@pytest.fixture(scope="module", autouse=True)
def quic_answers(h3, ca_pem):
    """The server's first QUIC handshakes (Python's, cold) can pass the
    Core's 1 s handshake deadline on a busy machine, and the hop then goes
    over TCP as it should: the tests start once one has come back over
    QUIC, each try on a fresh engine (a fallback marks the origin broken)."""
    deadline = time.monotonic() + 60
    while True:
        answer = fetch(native.PyEngine(ca_pem=ca_pem, http_version="h3"), "GET", f"{h3}/echo")
        if status_line(answer) == "HTTP/3 200" or time.monotonic() > deadline:
            return
        time.sleep(0.5)


@pytest.fixture
def h3_engine(ca_pem):
    return native.PyEngine(ca_pem=ca_pem, http_version="h3")


@pytest.mark.parametrize("method, body", [("GET", None), ("POST", b"x" * 100_000), ("PUT", b"")])
def test_requests_go_over_http3(h3_engine, h3, method, body):
    kwargs = {"body": body} if body is not None else {}
    answer = fetch(h3_engine, method, f"{h3}/echo", **kwargs)
    seen = answer.json()
    assert status_line(answer) == "HTTP/3 200"
    assert seen["http_version"] == "3"
    assert seen["method"] == method
    assert seen["body_len"] == len(body or b"")
    assert seen["body_sha256"] == hashlib.sha256(body or b"").hexdigest()


def test_large_download_keeps_every_byte(h3_engine, h3):
    n = 64 * MIB
    request = h3_engine.request("GET", f"{h3}/bytes?n={n}&chunk=262144")
    request.start()
    response = request.await_response()
    assert response.headers.startswith(b"HTTP/3 200")
    digest, length = hashlib.sha256(), 0
    while (chunk := request.next_body()) is not None:
        data = bytes(chunk)
        digest.update(data)
        length += len(data)
    assert length == n
    assert digest.hexdigest() == hashlib.sha256(pattern(n)).hexdigest()


def test_streamed_upload_over_http3(h3_engine, h3):
    request = h3_engine.request("POST", f"{h3}/upload", chunked=True)
    request.start()
    digest, length = hashlib.sha256(), 0
    for i in range(48):
        piece = bytes([i % 256]) * 65536
        request.upload_write(piece, False)
        digest.update(piece)
        length += len(piece)
    request.upload_finish()
    response = request.await_response()
    seen = json.loads(bytes(request.read_body()))
    assert response.headers.startswith(b"HTTP/3 200")
    assert (seen["http_version"], seen["body_len"], seen["body_sha256"]) == ("3", length, digest.hexdigest())


def test_redirects_and_cookies_stay_on_http3(h3_engine, h3):
    fetch(h3_engine, "GET", f"{h3}/cookies/set?flavour=quic")
    answer = fetch(h3_engine, "GET", f"{h3}/redirect?to=/cookies")
    seen = answer.json()
    assert status_line(answer) == "HTTP/3 200"
    assert seen["path"] == "/cookies"
    assert ["cookie", "flavour=quic"] in seen["headers"]


def test_alt_svc_from_http2_moves_the_origin_to_quic(ca_pem, h3_alt_server):
    url = f"https://127.0.0.1:{h3_alt_server.port}/echo"
    engine = native.PyEngine(ca_pem=ca_pem, http_version="h3")
    first = fetch(engine, "GET", f"https://127.0.0.1:{h3_alt_server.port}/cookies/set?seen=tcp")
    assert status_line(first) == "HTTP/2 200"
    assert any(value.startswith("h3=") for value in first.header("alt-svc"))
    second = fetch(engine, "GET", url)
    assert status_line(second) == "HTTP/3 200"
    # The cookie set over TCP is sent over QUIC: one jar for both.
    assert ["cookie", "seen=tcp"] in second.json()["headers"]
    # Another engine has its own memory and starts over TCP again.
    other = native.PyEngine(ca_pem=ca_pem, http_version="h3")
    assert status_line(fetch(other, "GET", url)) == "HTTP/2 200"


def timed_fetch(engine, url):
    start = time.monotonic()
    answer = fetch(engine, "GET", url)
    return answer, time.monotonic() - start


def test_fallback_to_tcp_when_udp_is_closed_or_silent(ca_pem, h3, https):
    # The QUIC library is loaded and warm, so only the fallback is timed.
    fetch(native.PyEngine(ca_pem=ca_pem, http_version="h3"), "GET", f"{h3}/echo")
    refused, refused_time = timed_fetch(native.PyEngine(ca_pem=ca_pem, http_version="h3"), f"{https}/echo")
    port = int(https.rsplit(":", 1)[1])
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        silent.bind(("127.0.0.1", port))  # swallows every QUIC packet
        engine = native.PyEngine(ca_pem=ca_pem, http_version="h3")
        dropped, dropped_time = timed_fetch(engine, f"{https}/echo")
        # The alternative is marked broken: the next request goes straight to TCP.
        again, again_time = timed_fetch(engine, f"{https}/echo")
    finally:
        silent.close()
    print(f"fallback: refused UDP {refused_time * 1000:.0f} ms, silent UDP {dropped_time * 1000:.0f} ms, "
          f"then {again_time * 1000:.0f} ms")
    for answer in (refused, dropped, again):
        assert status_line(answer) == "HTTP/2 200"
        assert answer.json()["http_version"] == "2"
    # Refused UDP is known at once; silent UDP waits out the 1 s handshake.
    assert dropped_time >= 0.9
    assert refused_time < dropped_time
    assert again_time < dropped_time


def test_unknown_ca_fails_over_quic_without_fallback(ca_pem, h3_untrusted_server):
    engine = native.PyEngine(ca_pem=ca_pem, http_version="h3")
    request = engine.request("GET", f"https://127.0.0.1:{h3_untrusted_server.port}/echo")
    request.start()
    with pytest.raises(RuntimeError, match=r"^Tls \(Chromium net error -202\)$"):
        request.await_response()


def test_unverified_engine_accepts_the_unknown_ca(h3_untrusted_server):
    engine = native.PyEngine(verify=False, http_version="h3")
    answer = fetch(engine, "GET", f"https://127.0.0.1:{h3_untrusted_server.port}/echo")
    assert status_line(answer) == "HTTP/3 200"


def test_cancel_mid_body_then_the_engine_goes_on(h3_engine, h3):
    request = h3_engine.request("GET", f"{h3}/bytes?n={256 * MIB}")
    request.start()
    assert request.await_response().headers.startswith(b"HTTP/3 200")
    received = len(request.next_body())
    request.cancel()
    with pytest.raises(RuntimeError, match=r"^Canceled \(Chromium net error -3\)$"):
        for _ in range(100_000):
            chunk = request.next_body()
            assert chunk is not None, "the body ended instead of the cancel"
            received += len(chunk)
    assert received < 256 * MIB
    assert status_line(fetch(h3_engine, "GET", f"{h3}/echo")) == "HTTP/3 200"


def test_a_proxy_means_tcp(ca_pem, h3, http_proxy):
    engine = native.PyEngine(ca_pem=ca_pem, http_version="h3", proxy=f"http://user:secret@127.0.0.1:{http_proxy.port}")
    answer = fetch(engine, "GET", f"{h3}/echo")
    assert status_line(answer) in ("HTTP/2 200", "HTTP/1.1 200")
    assert answer.json()["http_version"] != "3"


def test_plain_http_stays_on_tcp(h3_engine, http):
    answer = fetch(h3_engine, "GET", f"{http}/echo")
    assert status_line(answer) == "HTTP/1.1 200"


def test_without_the_quic_library_the_answer_says_tcp(h3, certs):
    script = (
        "import pathlib, sys, vesper_native36 as native\n"
        f"engine = native.PyEngine(ca_pem=pathlib.Path({certs['ca']!r}).read_bytes(), http_version='h3')\n"
        f"r = engine.request('GET', {h3 + '/echo'!r}); r.start(); resp = r.await_response()\n"
        "print(bytes(resp.headers).split(b'\\r\\n')[0].decode(), bytes(r.read_body()).count(b'\"http_version\": \"2\"'))\n"
    )
    env = dict(os.environ, VESPER_QUIC_LIBCURL="/nonexistent/libcurl-gnutls.so.4")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["HTTP/2", "200", "1"]


def test_package_reports_http3(ca_pem, h3):
    import vesper
    with vesper.Client(verify=ca_pem, http_version="3") as client:
        response = client.get(f"{h3}/echo")
    assert response.http_version == "HTTP/3"
    assert response.json()["http_version"] == "3"


def test_a_reader_that_does_not_read_holds_the_server_back(h3_engine, h3):
    n = 64 * MIB
    request = h3_engine.request("GET", f"{h3}/bytes?n={n}&chunk=262144")
    request.start()
    assert request.await_response().headers.startswith(b"HTTP/3 200")
    before = rss_bytes() // 1024
    time.sleep(4)  # nothing is read: the paused QUIC stream must stop the server
    grown = rss_bytes() // 1024 - before
    digest, length = hashlib.sha256(), 0
    while (chunk := request.next_body()) is not None:
        data = bytes(chunk)
        digest.update(data)
        length += len(data)
    assert grown < 12 * 1024, f"grew {grown} KiB while nothing was read"
    assert (length, digest.hexdigest()) == (n, hashlib.sha256(pattern(n)).hexdigest())


@pytest.mark.parametrize("path", ["/stall?delay=10", "/drip?n=100&interval=0.2"])
def test_timeouts_over_http3(h3_engine, h3, path):
    request = h3_engine.request("GET", f"{h3}{path}", timeout=0.8)
    request.start()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^Timeout \(Chromium net error -7\)$"):
        request.await_response()
        request.read_body()
    assert time.monotonic() - start < 8


def test_async_client_over_http3(ca_pem, h3):
    import asyncio

    import vesper

    async def main():
        async with vesper.AsyncClient(verify=ca_pem, http_version="3") as client:
            return await asyncio.wait_for(asyncio.gather(*(client.get(f"{h3}/bytes?n={i * 1000}")
                                                           for i in range(20))), 30)

    responses = asyncio.run(main())
    assert [r.http_version for r in responses] == ["HTTP/3"] * 20
    assert [r.content for r in responses] == [pattern(i * 1000) for i in range(20)]


def test_alt_svc_memory_is_shared_by_a_namespace(ca_pem, h3_alt_server):
    url = f"https://127.0.0.1:{h3_alt_server.port}/echo"
    namespace = f"h3-{os.getpid()}-{time.monotonic_ns()}"

    def engine():
        return native.PyEngine(ca_pem=ca_pem, http_version="h3", impersonate="chrome_120",
                               profile_namespace=namespace)

    first, second = engine(), engine()
    assert status_line(fetch(first, "GET", url)) == "HTTP/2 200"
    # The namespace's hub learnt the alternative: its other engine uses it at once.
    answer = fetch(second, "GET", url)
    assert status_line(answer) == "HTTP/3 200"
    # The profile's headers go over QUIC as over TCP.
    assert "Chrome/120" in dict(answer.json()["headers"])["user-agent"]


def test_cancel_races_over_quic(ca_pem, h3):
    """Cancels at every stage (handshake, head, body) on one engine; each
    ends as cancelled or complete, none hangs, and the engine goes on."""
    import random
    rng = random.Random(18)
    engine = native.PyEngine(ca_pem=ca_pem, http_version="h3")
    outcomes = {"canceled": 0, "complete": 0}
    deadline = time.monotonic() + 60
    for i in range(150):
        assert time.monotonic() < deadline, f"stopped at {i}"
        # The Core's own deadline bounds every wait below.
        request = engine.request("GET", f"{h3}/bytes?n={rng.choice([10, 100_000, 2 * MIB])}", timeout=10)
        request.start()
        time.sleep(rng.random() * 0.01)
        request.cancel()
        try:
            request.await_response()
            request.read_body()
            outcomes["complete"] += 1
        except RuntimeError as error:
            # A cancel right after start is reported by the module as "not
            # started" (the same over TCP); any other failure is a fault.
            assert str(error) in ("Canceled (Chromium net error -3)", "request is not started")
            outcomes["canceled"] += 1
    assert outcomes["canceled"] > 0
    # Pinned to one CPU, a new handshake with the busy server may pass the
    # 1 s deadline and go over TCP: whichever carried it, the answer says so.
    answer = fetch(engine, "GET", f"{h3}/echo")
    assert status_line(answer) == f"HTTP/{answer.json()['http_version']} 200"


@pytest.mark.skipif("hy_request_set_timeouts" not in native.core_extensions,
                    reason="the Core lacks hy_request_set_timeouts")
@pytest.mark.parametrize("method, path, content, expected", [
    ("GET", "/stall?delay=10", None, "ReadTimeout"),
    ("POST", "/echo", b"x" * 300_000, None),          # connect, write and read phases pass over QUIC
    ("GET", "/drip?n=10&interval=0.1", None, None),    # slower in all than the read limit, never silent as long
])
def test_phase_limits_over_http3(ca_pem, h3, method, path, content, expected):
    import vesper
    with vesper.Client(verify=ca_pem, http_version="3") as client:
        start = time.monotonic()
        try:
            response = client.request(method, f"{h3}{path}", content=content, timeout=vesper.Timeout(0.6))
        except vesper.TimeoutError as exc:
            assert type(exc).__name__ == expected and exc.kind == "Timeout", exc
            assert time.monotonic() - start < 8
            return
    assert expected is None and response.http_version == "HTTP/3"
    if method == "POST":
        assert response.json()["body_sha256"] == hashlib.sha256(content).hexdigest()
