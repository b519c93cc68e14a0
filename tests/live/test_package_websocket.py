"""vesper's WebSocket wrappers against the local WebSocket servers."""
import asyncio

import pytest

import vesper

pytestmark = pytest.mark.timeout(60)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def test_blocking_echo_iteration_and_close(ws_server):
    url = f"ws://127.0.0.1:{ws_server.port}"
    with vesper.Client(trust_env=False) as client:
        with client.websocket(url + "/echo") as ws:
            ws.send("héllo")
            ws.send(b"\x00\xff")
            assert ws.recv(timeout=5) == "héllo"
            assert ws.recv(timeout=5) == b"\x00\xff"
            ws.close(1000, "bye")
            assert ws.close_code is not None
        with client.websocket(url + "/close?code=4001&reason=gone") as ws:
            with pytest.raises(vesper.WebSocketClosed) as info:
                list(ws)
        assert (info.value.code, info.value.reason) == (4001, "gone")
        with client.websocket(url + "/close?code=1000&reason=done") as ws:
            assert list(ws) == []
            with pytest.raises(vesper.WebSocketClosed):
                ws.send("late")


def test_subprotocol_and_refusal(ws_server):
    url = f"ws://127.0.0.1:{ws_server.port}"
    with vesper.Client(trust_env=False) as client:
        with client.websocket(url + "/protocol?pick=chat", subprotocols=["chat", "x"]) as ws:
            assert ws.subprotocol == "chat"
        with pytest.raises(vesper.WebSocketHandshakeError) as info:
            client.websocket(url + "/refuse?status=403")
        assert info.value.status_code == 403
        with pytest.raises(vesper.ConnectError):
            client.websocket("ws://127.0.0.1:1/")
        with pytest.raises(vesper.UnsupportedProtocol):
            client.websocket("http://127.0.0.1:1/")


def test_recv_timeout(ws_server):
    with vesper.Client(trust_env=False) as client:
        with client.websocket(f"ws://127.0.0.1:{ws_server.port}/echo") as ws:
            with pytest.raises(vesper.ReadTimeout):
                ws.recv(timeout=0.2)


def test_asyncio_chat_over_tls_and_a_proxy(wss_server, ws_server, ca_pem, http_proxy):
    async def chat(client, url):
        async with await client.websocket(url) as ws:
            for i in range(20):
                await ws.send(f"m{i}")
            got = [await ws.recv(timeout=5) for _ in range(20)]
        return got, ws.close_code

    async def main():
        async with vesper.AsyncClient(verify=ca_pem, trust_env=False) as client:
            secure = await chat(client, f"wss://127.0.0.1:{wss_server.port}/echo")
        proxied_client = vesper.AsyncClient(proxy=f"http://user:secret@127.0.0.1:{http_proxy.port}", trust_env=False)
        async with proxied_client:
            proxied = await chat(proxied_client, f"ws://127.0.0.1:{ws_server.port}/echo")
        return secure, proxied

    for got, code in run(main()):
        assert got == [f"m{i}" for i in range(20)] and code is not None


def test_asyncio_iteration_ends_at_a_normal_close(ws_server):
    async def main():
        async with vesper.AsyncClient(trust_env=False) as client:
            burst = await client.websocket(f"ws://127.0.0.1:{ws_server.port}/burst?count=5&size=10")
            first = [await burst.recv(timeout=5) for _ in range(5)]
            await burst.close()
            closing = await client.websocket(f"ws://127.0.0.1:{ws_server.port}/close?code=1000&reason=ok")
            rest = [m async for m in closing]
            return first, rest, closing.close_code, closing.close_reason
    assert run(main()) == ([bytes(10)] * 5, [], 1000, "ok")


def test_asyncio_messages_around_the_hub_threshold_keep_order_and_bytes(ws_server):
    # From 4 KiB the hub hands messages out unmade; a window of them in
    # flight crosses that size both ways, text and binary interleaved.
    sizes = [1, 4095, 4096, 4097, 65536, 1 << 20, 3000, 70000] * 3

    def message(i, size):
        if i % 2:
            return bytes((i + k) % 251 for k in range(size))
        return ("é" + chr(0x41 + i % 26) * size)[:size]

    async def main():
        expected = [message(i, size) for i, size in enumerate(sizes)]
        async with vesper.AsyncClient(trust_env=False) as client:
            async with await client.websocket(f"ws://127.0.0.1:{ws_server.port}/echo") as ws:
                got = []
                for i, sent in enumerate(expected):
                    await ws.send(sent)
                    if i >= 8:  # eight in flight
                        got.append(await ws.recv(timeout=10))
                while len(got) < len(expected):
                    got.append(await ws.recv(timeout=10))
        return expected, got

    expected, got = run(main())
    assert [type(m) for m in got] == [type(m) for m in expected]
    assert got == expected
