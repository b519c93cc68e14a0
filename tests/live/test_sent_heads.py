"""Client(record_sent_heads=True): the request heads the Core sent, byte for
byte as the server received them, handed to the right hop."""
import asyncio

import pytest

import vesper
from servers.head_recorder import HeadRecorder


@pytest.fixture
def recorder():
    server = HeadRecorder()
    yield server
    server.stop()


def _sync(url, **options):
    with vesper.Client(record_sent_heads=True, timeout=10, **options) as client:
        response = client.get(url)
        return response, [hop.sent_heads for hop in response.history]


def _async(url, **options):
    async def main():
        async with vesper.AsyncClient(record_sent_heads=True, timeout=10, **options) as client:
            response = await client.get(url)
            return response, [hop.sent_heads for hop in response.history]
    return asyncio.run(asyncio.wait_for(main(), 30))


@pytest.mark.parametrize("send", [_sync, _async], ids=["blocking", "asyncio"])
def test_hops_walked_by_the_package_get_their_own_head(recorder, send):
    response, per_hop = send(f"{recorder.url}/chain/3", max_redirects=5)
    received = recorder.heads
    assert len(received) == 4
    assert per_hop == [[head] for head in received[:3]]
    assert response.sent_heads == [received[3]]
    assert response.text == "done"


@pytest.mark.parametrize("send", [_sync, _async], ids=["blocking", "asyncio"])
def test_hops_the_core_follows_all_go_to_the_final_response(recorder, send):
    response, per_hop = send(f"{recorder.url}/chain/2")
    assert per_hop == [[], []]
    assert response.sent_heads == recorder.heads and len(recorder.heads) == 3


def test_a_redirect_walk_hands_each_hop_its_head(recorder):
    with vesper.Client(record_sent_heads=True, timeout=10) as client:
        with client.walk_redirects("GET", f"{recorder.url}/chain/2", stream=True) as walk:
            seen = []
            for hop in walk:
                seen.append(hop.response.sent_heads)
                hop.follow()
            assert walk.response is not None
            assert b"".join(walk.response.iter_bytes()) == b"done"
            assert [h.sent_heads for h in walk.response.history] == seen
            final = walk.response.sent_heads
    assert seen + [final] == [[head] for head in recorder.heads]


def test_a_cached_answer_sends_nothing(recorder):
    with vesper.Client(record_sent_heads=True, timeout=10, cache=True) as client:
        first = client.get(f"{recorder.url}/cached")
        second = client.get(f"{recorder.url}/cached")
    assert first.sent_heads == recorder.heads and len(recorder.heads) == 1
    assert second.text == "kept" and second.sent_heads == []


def test_not_recorded_unless_asked(recorder):
    with vesper.Client(timeout=10) as client:
        response = client.get(f"{recorder.url}/chain/1")
    assert len(recorder.heads) == 2
    assert response.sent_heads == [] and response.history[0].sent_heads == []


def test_a_proxy_connect_is_kept_before_the_request(ca_pem, http_proxy, https):
    proxy = f"http://user:secret@127.0.0.1:{http_proxy.port}"
    with vesper.Client(record_sent_heads=True, timeout=10, proxy=proxy, verify=ca_pem,
                       http_version="1.1") as client:
        response = client.get(f"{https}/echo")
    assert response.status_code == 200
    connect, request = response.sent_heads
    assert connect.startswith(b"CONNECT 127.0.0.1:") and connect.endswith(b"\r\n\r\n")
    assert request.startswith(b"GET /echo HTTP/1.1\r\n")


def test_an_http2_head_is_curls_account_of_the_headers_frame(ca_pem, https):
    with vesper.Client(record_sent_heads=True, timeout=10, verify=ca_pem, http_version="2") as client:
        response = client.get(f"{https}/echo", headers={"X-Probe": "h2"})
    assert response.http_version == "HTTP/2"
    (head,) = response.sent_heads
    assert head.startswith(b"GET /echo HTTP/2\r\n") and head.endswith(b"\r\n\r\n")
    # Names as HTTP/2 sends them, lower case; :authority shown as Host.
    assert b"\r\nx-probe: h2\r\n" in head and b"\r\nHost: 127.0.0.1:" in head


def test_concurrent_requests_each_keep_their_own_head(recorder):
    async def main():
        async with vesper.AsyncClient(record_sent_heads=True, timeout=20) as client:
            async def one(i):
                response = await client.get(f"{recorder.url}/plain", headers={"X-Id": str(i)})
                return i, response.sent_heads
            return await asyncio.gather(*(one(i) for i in range(64)))
    results = asyncio.run(asyncio.wait_for(main(), 60))
    for i, heads in results:
        assert len(heads) == 1 and f"\r\nX-Id: {i}\r\n".encode() in heads[0]
    assert sorted(heads[0] for _, heads in results) == sorted(recorder.heads)


@pytest.mark.parametrize("size", [1, 255, 256, 257, 4000])
def test_long_request_lines_and_header_values_reach_the_server_whole(recorder, size):
    # The head is printed by curl; lines across its 256-byte output runs
    # must arrive byte for byte, in order.
    path = "/p" + "a" * size
    query = "q=" + "b" * size
    values = {f"X-Long-{n}": chr(ord("c") + n) * (size + n) for n in range(3)}
    with vesper.Client(record_sent_heads=True, timeout=10) as client:
        response = client.get(f"{recorder.url}{path}?{query}", headers=values)
    assert response.text == "ok"
    (received,) = recorder.heads
    assert response.sent_heads == [received]
    lines = received.decode("ascii").split("\r\n")
    assert lines[0] == f"GET {path}?{query} HTTP/1.1"
    for name, value in values.items():
        assert f"{name}: {value}" in lines
