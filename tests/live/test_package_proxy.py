"""Per-request proxies against local HTTP and SOCKS5 proxies: each request
goes through the proxy it names, whatever the client's, WebSockets too."""
import asyncio

import pytest

import vesper

pytestmark = pytest.mark.timeout(60)


def test_per_request_proxies_beside_the_clients(ca_pem, http_proxy, socks_proxy, http, https):
    good = f"http://user:secret@127.0.0.1:{http_proxy.port}"
    socks = f"socks5://user:secret@127.0.0.1:{socks_proxy.port}"
    # The client's own proxy refuses connections: only the named ones work.
    with vesper.Client(verify=ca_pem, trust_env=False, timeout=10, proxy="http://127.0.0.1:1",
                       record_sent_heads=True) as client:
        with pytest.raises(vesper.ProxyError):
            client.get(http + "/echo")
        r = client.get(https + "/echo", proxy=good)
        assert r.status_code == 200 and r.sent_heads[0].startswith(b"CONNECT 127.0.0.1:")
        r = client.get(http + "/echo", proxy=good)
        assert r.sent_heads[0].startswith(f"GET {http}/echo HTTP/1.1\r\n".encode())
        assert client.post(https + "/echo", proxy=socks, json={"a": 1}).json()["method"] == "POST"
        with pytest.raises(vesper.ProxyAuthError):
            client.get(http + "/echo", proxy=f"http://127.0.0.1:{http_proxy.port}")
        with client.stream("GET", https + "/bytes?n=100000", proxy=good) as r:
            assert sum(len(c) for c in r.iter_bytes()) == 100000
        assert len(client._engines) == 4   # the client's and three proxies


def test_websocket_and_asyncio_through_a_per_request_proxy(ws_server, http_proxy, http):
    good = f"http://user:secret@127.0.0.1:{http_proxy.port}"
    with vesper.Client(trust_env=False, timeout=10, proxy="http://127.0.0.1:1") as client:
        with client.websocket(f"ws://127.0.0.1:{ws_server.port}/echo", proxy=good) as ws:
            ws.send("through")
            assert ws.recv(timeout=5) == "through"

    async def main():
        async with vesper.AsyncClient(trust_env=False, timeout=10, proxy="http://127.0.0.1:1") as client:
            r = await client.get(http + "/echo", proxy=good)
            async with await client.websocket(f"ws://127.0.0.1:{ws_server.port}/echo", proxy=good) as ws:
                await ws.send("async")
                return r.status_code, await ws.recv(timeout=5)
    assert asyncio.run(asyncio.wait_for(main(), 30)) == (200, "async")
