"""WebSocket connections through the module and the real Core: subprotocols,
refused handshakes, TLS, proxies, cookies, cancel, timeouts and many
connections on one engine."""
import time

import pytest

from conftest import fetch, native
from websocket_helpers import close_cleanly, events_until_end, next_event, opened


@pytest.mark.parametrize("query, protocols, expected", [
    ("", ["chat", "superchat"], "chat"),
    ("?pick=superchat", ["chat", "superchat"], "superchat"),
    ("", [], ""),
])
def test_subprotocol_selection(engine, ws_server, query, protocols, expected):
    ws, event = opened(engine, f"ws://127.0.0.1:{ws_server.port}/protocol{query}", protocols=protocols)
    assert event == ("open", list(expected.encode()), None, None)
    close_cleanly(ws)


def test_subprotocol_not_offered_fails(engine, ws_server):
    ws = engine.websocket(f"ws://127.0.0.1:{ws_server.port}/protocol?pick=other", protocols=["chat"])
    ws.connect()
    assert next_event(ws) == ("error", [], None, "Protocol (Chromium net error -320, response 101)")


@pytest.mark.parametrize("status", [400, 403, 404, 500])
def test_refused_handshake_reports_the_status(engine, ws_server, status):
    ws = engine.websocket(f"ws://127.0.0.1:{ws_server.port}/refuse?status={status}")
    ws.connect()
    assert events_until_end(ws) == [("error", [], None, f"Protocol (Chromium net error -320, response {status})")]


def test_tls_verification(ca_pem, wss_server):
    url = f"wss://127.0.0.1:{wss_server.port}/echo"
    ws, _ = opened(native.PyEngine(ca_pem=ca_pem), url)
    close_cleanly(ws)
    # System roots do not know the test CA; no verification accepts it.
    ws = native.PyEngine().websocket(url)
    ws.connect()
    assert next_event(ws) == ("error", [], None, "Tls (Chromium net error -202, response 0)")
    ws, _ = opened(native.PyEngine(verify=False), url)
    close_cleanly(ws)


def test_connection_refused():
    ws = native.PyEngine().websocket("ws://127.0.0.1:9/")
    ws.connect()
    assert next_event(ws) == ("error", [], None, "Network (Chromium net error -102, response 0)")


def test_bad_urls_are_refused_at_creation(engine):
    for url in ["http://127.0.0.1/", "ws://", "ws://h/#fragment", "not a url"]:
        with pytest.raises(RuntimeError, match="^InvalidArgument$"):
            engine.websocket(url)
    with pytest.raises(RuntimeError, match="^InvalidArgument$"):
        engine.websocket("ws://h/", protocols=["a", "a"])
    with pytest.raises(RuntimeError, match="^InvalidArgument$"):
        engine.websocket("ws://h/", headers=[("Sec-WebSocket-Key", "x")])


def test_handshake_timeout(engine, ws_server):
    ws = engine.websocket(f"ws://127.0.0.1:{ws_server.port}/stall", timeout=0.3)
    started = time.monotonic()
    ws.connect()
    assert next_event(ws) == ("error", [], None, "Timeout (Chromium net error -7, response 0)")
    assert time.monotonic() - started >= 0.29


def test_cancel_mid_message(engine, ws_server):
    ws, _ = opened(engine, f"ws://127.0.0.1:{ws_server.port}/digest")
    ws.send_bytes(bytes(16 * 1024 * 1024))
    ws.cancel()
    assert events_until_end(ws) == [("error", [], None, "Canceled (Chromium net error -3, response 0)")]
    ws.cancel()  # nothing more happens
    assert ws.poll_event() is None


def test_dropping_a_running_connection(engine, ws_server):
    # The Core still ends it and reports to the module's state, which then
    # goes away; nothing must crash or leak into the next connection.
    for _ in range(20):
        ws, _ = opened(engine, f"ws://127.0.0.1:{ws_server.port}/echo")
        ws.send_text("in flight")
        del ws
    ws, _ = opened(engine, f"ws://127.0.0.1:{ws_server.port}/echo")
    close_cleanly(ws)


def test_hundred_connections_on_one_engine(engine, ws_server):
    sockets = [engine.websocket(f"ws://127.0.0.1:{ws_server.port}/echo") for _ in range(100)]
    for ws in sockets:
        ws.connect()
    for ws in sockets:
        assert next_event(ws, 30)[0] == "open"
    for i, ws in enumerate(sockets):
        ws.send_text(f"connection {i}")
    for i, ws in enumerate(sockets):
        assert bytes(next_event(ws, 30)[1]).decode() == f"connection {i}"
    for ws in sockets:
        ws.close(1000, "")
    for ws in sockets:
        assert events_until_end(ws, 30)[-1] == ("closed", [], 1000, "")


@pytest.mark.parametrize("proxy_kind", ["http", "socks5"])
@pytest.mark.parametrize("tls", [False, True])
def test_through_proxies(ca_pem, request, ws_server, wss_server, proxy_kind, tls):
    proxy = request.getfixturevalue({"http": "http_proxy", "socks5": "socks_proxy"}[proxy_kind])
    engine = native.PyEngine(ca_pem=ca_pem, proxy=f"{proxy_kind}://127.0.0.1:{proxy.port}",
                             proxy_username="user", proxy_password="secret")
    server = wss_server if tls else ws_server
    ws, _ = opened(engine, f"{'wss' if tls else 'ws'}://127.0.0.1:{server.port}/echo")
    ws.send_bytes(b"through the proxy")
    assert bytes(next_event(ws)[1]) == b"through the proxy"
    close_cleanly(ws)


def test_proxy_refuses_bad_credentials(ca_pem, http_proxy, ws_server):
    engine = native.PyEngine(proxy=f"http://user:wrong@127.0.0.1:{http_proxy.port}")
    ws = engine.websocket(f"ws://127.0.0.1:{ws_server.port}/echo")
    ws.connect()
    assert next_event(ws) == ("error", [], None, "Proxy (Chromium net error -127, response 0)")


def test_cookies_shared_with_requests(engine, http, ws_server):
    fetch(engine, "GET", f"{http}/cookies/set?flavour=oat")
    ws, _ = opened(engine, f"ws://127.0.0.1:{ws_server.port}/headers")
    headers = dict((k.lower(), v) for k, v in __import__("json").loads(bytes(next_event(ws)[1])))
    assert headers["cookie"] == "flavour=oat"
    close_cleanly(ws)
    # A cookie set by the 101 answer reaches later requests (same host).
    ws, _ = opened(engine, f"ws://127.0.0.1:{ws_server.port}/cookie?value=fromws")
    close_cleanly(ws)
    sent = [v for k, v in fetch(engine, "GET", f"{http}/cookies").json()["headers"] if k == "cookie"]
    assert "ws=fromws" in "; ".join(sent) and "flavour=oat" in "; ".join(sent)
    # Another engine has its own jar.
    ws, _ = opened(native.PyEngine(), f"ws://127.0.0.1:{ws_server.port}/headers")
    assert "cookie" not in dict((k.lower(), v) for k, v in __import__("json").loads(bytes(next_event(ws)[1])))
    close_cleanly(ws)
