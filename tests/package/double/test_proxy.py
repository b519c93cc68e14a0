"""Per-request proxies: an engine per proxy, made once, with the client's
other settings and the credentials of the proxy URL; bounded in number and
released with the client."""
import asyncio

import pytest

import vesper
from vesper import _base, _websocket

from conftest import Driver, answer, text_of


def _engine_proxies(core):
    return [(text_of(r["proxy"]), text_of(r["proxy_username"]), text_of(r["proxy_password"]),
             text_of(r["user_agent"])) for r in core.records("engine")]


def _get(core, client, url, **kwargs):
    driver = Driver(core, answer(200, b"ok"))
    assert client.get(url, **kwargs).content == b"ok"
    driver.join()


def test_one_engine_per_proxy_beside_the_clients(core):
    with vesper.Client(trust_env=False, timeout=5, proxy="http://main:1", proxy_auth=("m", "pw"),
                       user_agent="ua/1") as client:
        _get(core, client, "http://x/")
        _get(core, client, "http://x/", proxy="http://u%40x:p%3A1@one:2")
        _get(core, client, "http://x/", proxy="socks5h://two:3")
        _get(core, client, "http://x/", proxy="http://u%40x:p%3A1@one:2")
        _get(core, client, "http://x/")
    assert _engine_proxies(core) == [
        (b"http://main:1", b"m", b"pw", b"ua/1"),
        (b"http://one:2", b"u@x", b"p:1", b"ua/1"),
        (b"socks5h://two:3", None, None, b"ua/1"),
    ]
    assert core.calls("hy_engine_create") == 3
    for ident in range(1, 4):
        assert core.released("engine", core.last_id("engine") - 3 + ident) == 1


def test_proxy_on_stream_asyncio_and_websocket(core, monkeypatch):
    # The double never times a WebSocket out: the package's own wait for the
    # open (its fallback) ends the attempt.
    monkeypatch.setattr(_websocket, "CORE_KEEPS_WEBSOCKET_PHASES", False)
    async def main():
        async with vesper.AsyncClient(trust_env=False, timeout=5) as client:
            await client.get("http://x/", proxy="http://a:1")
            async with client.stream("GET", "http://x/", proxy="http://b:1") as response:
                await response.aread()
    driver = Driver(core, answer(200, b"ok"), count=2)
    asyncio.run(asyncio.wait_for(main(), 20))
    driver.join()
    with vesper.Client(trust_env=False, timeout=0.5) as client:
        with pytest.raises(vesper.Error):
            client.websocket("ws://x/", proxy="http://c:1")
    assert [p[0] for p in _engine_proxies(core)] == [b"http://a:1", b"http://b:1", b"http://c:1"]


def test_proxy_engines_are_bounded(core, monkeypatch):
    monkeypatch.setattr(_base, "PROXY_ENGINES", 2)
    with vesper.Client(trust_env=False, timeout=5) as client:
        for name in ("a", "b", "c", "a"):
            _get(core, client, "http://x/", proxy=f"http://{name}:1")
        # "a" was let go when "c" came, and made again.
        assert [p[0] for p in _engine_proxies(core)] == [b"http://a:1", b"http://b:1", b"http://c:1", b"http://a:1"]
        assert list(client._proxies) == ["http://c:1", "http://a:1"]
        assert core.released("engine", core.last_id("engine") - 3) == 1


@pytest.mark.parametrize("proxy", ["", 3])
def test_bad_proxy_argument(core, client, proxy):
    with pytest.raises(TypeError, match="proxy"):
        client.get("http://x/", proxy=proxy)
    assert core.calls("hy_request_create") == 0
