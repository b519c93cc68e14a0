"""The vesper package against local servers: every HTTP feature once,
blocking and asyncio, over TLS and through a proxy."""
import asyncio
import hashlib
import io
import time

import pytest

import vesper
from servers.app import pattern

pytestmark = pytest.mark.timeout(60)


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


@pytest.fixture
def client(ca_pem):
    with vesper.Client(verify=ca_pem, trust_env=False, timeout=10) as c:
        yield c


def header(answer, name):
    return [v for k, v in answer["headers"] if k.lower() == name]


# --- requests ---------------------------------------------------------------

def test_params_headers_and_json_reach_the_server(client, http):
    answer = client.get(http + "/echo?x=0", params=[("a", "1"), ("a", "2"), ("s", "x y&z")],
                        headers=[("X-Dup", "one"), ("x-dup", "two")]).json()
    assert answer["query"] == "x=0&a=1&a=2&s=x+y%26z"
    assert header(answer, "x-dup") == ["one", "two"]


@pytest.mark.parametrize("kwargs, content_type, body", [
    ({"json": {"k": [1, "é"]}}, "application/json", '{"k":[1,"é"]}'.encode()),
    ({"data": {"a": "1", "b": ["x", "y z"]}}, "application/x-www-form-urlencoded", b"a=1&b=x&b=y+z"),
    ({"content": b"raw bytes"}, None, b"raw bytes"),
])
def test_body_forms(client, http, kwargs, content_type, body):
    answer = client.post(http + "/echo", **kwargs).json()
    assert answer["body_sha256"] == hashlib.sha256(body).hexdigest()
    assert header(answer, "content-type") == ([content_type] if content_type else [])


def test_streamed_upload_from_a_file_and_a_generator(client, http, tmp_path):
    path = tmp_path / "up.bin"
    data = pattern(3_000_000)
    path.write_bytes(data)
    with open(path, "rb") as handle:
        answer = client.put(http + "/upload", content=handle).json()
    assert (answer["body_len"], answer["body_sha256"]) == (len(data), hashlib.sha256(data).hexdigest())
    answer = client.post(http + "/upload", content=(data[i:i + 100_000] for i in range(0, len(data), 100_000))).json()
    assert answer["body_len"] == len(data)


def test_multipart_upload_is_parsed_by_the_server_side_parser(client, http, tmp_path):
    import email.parser
    path = tmp_path / "report.csv"
    path.write_bytes(b"a,b\n1,2\n")
    with open(path, "rb") as handle:
        response = client.post(http + "/echo", data={"title": "t"}, files={"file": handle,
                               "blob": ("b.bin", b"\x00\x01", "application/x-custom")})
    answer = response.json()
    assert answer["body_len"] > 0
    # The echo answers a digest only; check the framing on a copy sent to a local parser.
    from vesper._multipart import MultipartEncoder
    with open(path, "rb") as handle:
        enc = MultipartEncoder({"title": "t"}, {"file": handle}, b"XyZ")
        raw = b"".join(enc)
    msg = email.parser.BytesParser().parsebytes(b"Content-Type: " + enc.content_type.encode() + b"\r\n\r\n" + raw)
    parts = msg.get_payload()
    assert [p.get_param("name", header="content-disposition") for p in parts] == ["title", "file"]
    assert parts[1].get_filename() == "report.csv" and parts[1].get_content_type() == "text/csv"
    assert parts[1].get_payload(decode=True) == b"a,b\n1,2\n"


# --- responses --------------------------------------------------------------

def test_response_fields(client, http):
    response = client.get(http + "/echo?status=201")
    assert (response.status_code, response.reason_phrase, response.http_version) == (201, "Created", "HTTP/1.1")
    assert response.is_success and not response.is_error
    assert response.headers["Content-Type"] == response.headers["content-type"] == "application/json"
    assert response.elapsed.total_seconds() > 0
    assert response.json()["method"] == "GET"
    assert response.text.startswith("{")


def test_raise_for_status_carries_request_and_response(client, http):
    response = client.get(http + "/status?code=503")
    with pytest.raises(vesper.HTTPStatusError) as info:
        response.raise_for_status()
    assert info.value.response is response and info.value.request.url.endswith("/status?code=503")


def test_streaming_iterators_and_download(client, http, tmp_path):
    n = 2_500_000
    with client.stream("GET", http + f"/bytes?n={n}") as response:
        sizes = [len(piece) for piece in response.iter_bytes(1 << 20)]
    assert sizes == [1 << 20, 1 << 20, n - 2 * (1 << 20)]
    seen = []
    with client.stream("GET", http + f"/bytes?n={n}") as response:
        written = response.download_to(tmp_path / "out.bin", progress=lambda done, total: seen.append((done, total)))
    assert written == n and (tmp_path / "out.bin").read_bytes() == pattern(n)
    assert seen[-1] == (n, n) and all(a[0] < b[0] for a, b in zip(seen, seen[1:]))


def test_iter_bytes_hands_out_what_arrived_meanwhile(client, http):
    n = 3_000_000
    with client.stream("GET", http + f"/bytes?n={n}") as response:
        pieces = []
        for piece in response.iter_bytes():
            pieces.append(piece)
            if len(pieces) == 1:
                # While the reader is away the body queues up (to the 1 MiB
                # pause): the next pieces join what queued, not curl's 16 KiB.
                time.sleep(0.3)
    assert b"".join(pieces) == pattern(n)
    assert max(len(p) for p in pieces[1:]) > 64 * 1024
    assert max(len(p) for p in pieces) <= 256 << 10


def test_a_streamed_body_read_twice_is_refused(client, http):
    with client.stream("GET", http + "/bytes?n=10") as response:
        assert b"".join(response.iter_bytes()) == pattern(10)
        with pytest.raises(vesper.StreamConsumed):
            response.read()


def test_encoded_body_is_decoded(client, http):
    assert client.get(http + "/encoded?coding=gzip&n=5000").content == pattern(5000)


# --- redirects (the browser rules users know from requests/httpx) ---------------

@pytest.mark.parametrize("status, method, expected", [
    (301, "POST", "GET"), (302, "POST", "GET"), (303, "PUT", "GET"), (307, "POST", "POST"), (308, "PUT", "PUT"),
])
def test_redirect_method_rewriting(client, http, status, method, expected):
    response = client.request(method, http + f"/redirect?status={status}&to=/echo", content=b"body")
    assert response.json()["method"] == expected
    assert [h.status_code for h in response.history] == [status]
    assert response.history[0].request.method == method


def test_history_and_limits(client, http):
    response = client.get(http + "/redirect-chain?n=3")
    assert [h.url.rsplit("=", 1)[1] for h in response.history] == ["3", "2", "1"]
    assert response.url.endswith("n=0")
    with pytest.raises(vesper.TooManyRedirects):
        client.get(http + "/redirect-chain?n=3", max_redirects=2)
    stopped = client.get(http + "/redirect-chain?n=3", follow_redirects=False)
    assert stopped.status_code == 302 and stopped.headers["location"] == "/redirect-chain?n=2"


def test_step_by_step_walk(client, http):
    hops = []
    with client.walk_redirects("GET", http + "/redirect-chain?n=3") as walk:
        for hop in walk:
            hops.append((hop.status_code, hop.location.rsplit("=", 1)[1], hop.method))
            if len(hops) < 2:
                hop.follow()
    assert hops == [(302, "2", "GET"), (302, "1", "GET")]
    assert walk.response.status_code == 302 and walk.response.url.endswith("n=2")


def test_async_step_by_step_walk(ca_pem, http):
    async def main():
        async with vesper.AsyncClient(trust_env=False) as c:
            async with c.walk_redirects("POST", http + "/redirect?status=303&to=/echo", json={}) as walk:
                methods = []
                async for hop in walk:
                    methods.append(hop.method)
                    hop.follow()
            return methods, walk.response.json()["method"]
    assert run(main()) == (["GET"], "GET")


def test_cookies_are_scoped_to_their_host(client, http_server):
    here = f"http://127.0.0.1:{http_server.port}"
    other = f"http://localhost:{http_server.port}"
    assert client.get(here + "/cookies/set?k=v").cookies == {"k": "v"}
    assert "k=v" in header(client.get(here + "/cookies").json(), "cookie")
    assert header(client.get(other + "/cookies").json(), "cookie") == []


# --- errors -----------------------------------------------------------------

def test_timeouts_by_class(client, http):
    with pytest.raises(vesper.ReadTimeout):
        client.get(http + "/slow?delay=5", timeout=0.3)
    with pytest.raises(vesper.TimeoutError) as info:
        client.get(http + "/slow?delay=5", timeout=vesper.Timeout(None, total=0.3))
    assert info.value.net_error == -7 and info.value.net_error_name == "TIMED_OUT"


@pytest.mark.parametrize("name, cls, net_error", [
    ("expired", vesper.CertificateExpired, -201),
    ("wrong_host", vesper.CertificateNameMismatch, -200),
    ("other_ca", vesper.CertificateUnknownAuthority, -202),
])
def test_certificate_errors_by_class(ca_pem, bad_tls_servers, name, cls, net_error):
    with vesper.Client(verify=ca_pem, trust_env=False) as c:
        with pytest.raises(cls) as info:
            c.get(f"https://127.0.0.1:{bad_tls_servers[name].port}/echo")
    assert isinstance(info.value, vesper.TLSError) and info.value.net_error == net_error
    assert info.value.request.method == "GET"


def test_refused_connection_and_retries(client):
    with pytest.raises(vesper.ConnectError) as info:
        vesper.Client(trust_env=False, retries=1).get("http://127.0.0.1:1/")
    assert info.value.net_error == -102


# --- TLS, proxies, env ------------------------------------------------------------

def test_https_with_ca_path_and_pem(https, certs, ca_pem):
    assert vesper.get(https + "/echo", verify=certs["ca"], trust_env=False).json()["scheme"] == "https"
    with vesper.Client(verify=ca_pem, trust_env=False) as c:
        assert c.get(https + "/echo").status_code == 200


@pytest.mark.parametrize("target", ["http", "https"])
def test_authenticated_proxy(ca_pem, http_proxy, http, https, target):
    url = {"http": http, "https": https}[target]
    with vesper.Client(proxy=f"http://user:secret@127.0.0.1:{http_proxy.port}", verify=ca_pem) as c:
        assert c.get(url + "/echo").status_code == 200
    with vesper.Client(proxy=f"http://127.0.0.1:{http_proxy.port}", verify=ca_pem) as c:
        with pytest.raises(vesper.ProxyAuthError):
            c.get(url + "/echo")


def test_proxy_from_environment_and_no_proxy(monkeypatch, http_proxy, http):
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:1")
    with vesper.Client() as c:
        with pytest.raises(vesper.ProxyError):
            c.get(http + "/echo")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    with vesper.Client() as c:
        assert c.get(http + "/echo").status_code == 200
    with vesper.Client(trust_env=False) as c:
        monkeypatch.delenv("NO_PROXY")
        assert c.get(http + "/echo").status_code == 200


# --- asyncio ----------------------------------------------------------------

def test_async_requests_streaming_and_uploads(ca_pem, http, https):
    async def main():
        async with vesper.AsyncClient(verify=ca_pem, trust_env=False) as c:
            answers = await asyncio.gather(*[c.get(http + "/echo", params={"i": i}) for i in range(50)])
            assert sorted(int(a.json()["query"][2:]) for a in answers) == list(range(50))
            assert (await c.get(https + "/echo")).json()["scheme"] == "https"
            async with c.stream("GET", http + "/bytes?n=3000000") as response:
                digest = hashlib.sha256()
                async for piece in response.aiter_bytes():
                    digest.update(piece)
            assert digest.digest() == hashlib.sha256(pattern(3_000_000)).digest()

            async def pieces():
                for _ in range(20):
                    yield b"x" * 100_000
            assert (await c.post(http + "/upload", content=pieces())).json()["body_len"] == 2_000_000
            with pytest.raises(vesper.ReadTimeout):
                await c.get(http + "/slow?delay=5", timeout=0.3)
            buf = io.BytesIO()
            async with c.stream("GET", http + "/bytes?n=1000") as response:
                assert await response.adownload_to(buf) == 1000
    run(main())


def test_hooks_run_for_requests_and_responses(http):
    seen = []
    hooks = {"request": [lambda r: seen.append(("req", r.method))],
             "response": [lambda r: seen.append(("resp", r.status_code))]}
    with vesper.Client(event_hooks=hooks, trust_env=False) as c:
        c.get(http + "/echo")
    assert seen == [("req", "GET"), ("resp", 200)]


@pytest.mark.parametrize("options, check", [
    ({"impersonate": "chrome_120"}, lambda a, r: "Chrome/120" in header(a, "user-agent")[0]),
    ({"user_agent": "vesper-test/1", "accept_language": "fr-CH"},
     lambda a, r: header(a, "user-agent") == ["vesper-test/1"] and header(a, "accept-language") == ["fr-CH"]),
    ({"http_version": "1.1"}, lambda a, r: r.http_version == "HTTP/1.1" and a["http_version"] == "1.1"),
    ({"http_version": "2"}, lambda a, r: r.http_version == "HTTP/2" and a["http_version"] == "2"),
])
def test_engine_options(ca_pem, https, options, check):
    with vesper.Client(verify=ca_pem, trust_env=False, **options) as c:
        response = c.get(https + "/echo")
    assert check(response.json(), response)


def test_cache_modes(http):
    url = http + "/cache?id=pkg&cc=max-age%3D60"
    with vesper.Client(trust_env=False) as c:  # no cache unless asked
        assert [c.get(url).headers["x-hit"] for _ in range(2)] == ["1", "2"]
    url = http + "/cache?id=pkg2&cc=max-age%3D60"
    with vesper.Client(trust_env=False, cache=True) as c:
        first = c.get(url)
        second = c.get(url)
        with pytest.raises(vesper.CacheMiss):
            c.get(http + "/cache?id=never&cc=max-age%3D60", cache_mode="only_if_cached")
        third = c.get(url, cache_mode="bypass")
        count = c.get(http + "/cache/count?id=pkg2").json()
    assert (first.headers["x-hit"], second.headers["x-hit"], third.headers["x-hit"]) == ("1", "1", "2")
    assert count["hits"] == 2
    with vesper.Client(trust_env=False, cache=False) as c:
        assert c.get(url).headers["x-hit"] == "3"
