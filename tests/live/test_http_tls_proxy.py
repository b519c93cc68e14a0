"""TLS verification modes, HTTP versions and proxies."""
import pytest

from conftest import fetch, native


def test_trusted_ca(engine, https):
    answer = fetch(engine, "GET", f"{https}/echo")
    assert answer.status == 200
    assert answer.json()["scheme"] == "https"


@pytest.mark.parametrize("version, expected", [("h1", "1.1"), ("h2", "2"), (None, "2"), ("h3", "2")])
def test_http_versions(ca_pem, https, version, expected):
    engine = native.PyEngine(ca_pem=ca_pem, http_version=version)
    assert fetch(engine, "GET", f"{https}/echo").json()["http_version"] == expected


def test_clear_text_defaults_to_http1(http):
    assert fetch(native.PyEngine(), "GET", f"{http}/echo").json()["http_version"] == "1.1"


@pytest.mark.parametrize("server, net_error", [("other_ca", -202), ("expired", -201), ("wrong_host", -200)])
def test_verification_failures(ca_pem, bad_tls_servers, server, net_error):
    engine = native.PyEngine(ca_pem=ca_pem)
    request = engine.request("GET", f"https://127.0.0.1:{bad_tls_servers[server].port}/echo")
    request.start()
    with pytest.raises(RuntimeError) as info:
        request.await_response()
    assert str(info.value) == f"Tls (Chromium net error {net_error})"


def test_no_verification(bad_tls_servers):
    engine = native.PyEngine(verify=False)
    for server in bad_tls_servers.values():
        assert fetch(engine, "GET", f"https://127.0.0.1:{server.port}/echo").status == 200


def test_system_roots_do_not_trust_the_test_ca(https):
    request = native.PyEngine().request("GET", f"{https}/echo")
    request.start()
    with pytest.raises(RuntimeError, match=r"^Tls \(Chromium net error -202\)$"):
        request.await_response()


def test_empty_bundle_trusts_nothing(https):
    request = native.PyEngine(ca_pem=b"").request("GET", f"{https}/echo")
    request.start()
    with pytest.raises(RuntimeError, match=r"^Tls \(Chromium net error -202\)$"):
        request.await_response()


def test_unparsable_bundle_is_refused():
    with pytest.raises(RuntimeError, match="^InvalidArgument$"):
        native.PyEngine(ca_pem=b"not a certificate")


@pytest.mark.parametrize("kwargs_of", [
    lambda port: {"proxy": f"http://user:secret@127.0.0.1:{port}"},
    lambda port: {"proxy": f"http://127.0.0.1:{port}", "proxy_username": "user", "proxy_password": "secret"},
])
@pytest.mark.parametrize("target", ["http", "https"])
def test_http_proxy(ca_pem, http_proxy, http, https, kwargs_of, target):
    engine = native.PyEngine(ca_pem=ca_pem, **kwargs_of(http_proxy.port))
    url = {"http": http, "https": https}[target]
    assert fetch(engine, "GET", f"{url}/echo").status == 200


@pytest.mark.parametrize("target", ["http", "https"])
def test_http_proxy_bad_credentials(ca_pem, http_proxy, http, https, target):
    engine = native.PyEngine(ca_pem=ca_pem, proxy=f"http://user:wrong@127.0.0.1:{http_proxy.port}")
    url = {"http": http, "https": https}[target]
    request = engine.request("GET", f"{url}/echo")
    request.start()
    # A 407 fails the request, whether it answers a forwarded request or
    # the tunnel's CONNECT.
    with pytest.raises(RuntimeError) as info:
        request.await_response()
    assert str(info.value) == "Proxy (Chromium net error -127)"


@pytest.mark.parametrize("scheme", ["socks5", "socks5h"])
def test_socks_proxy(ca_pem, socks_proxy, https, scheme):
    engine = native.PyEngine(ca_pem=ca_pem, proxy=f"{scheme}://user:secret@127.0.0.1:{socks_proxy.port}")
    assert fetch(engine, "GET", f"{https}/echo").status == 200


def test_socks_proxy_bad_credentials(ca_pem, socks_proxy, http):
    engine = native.PyEngine(ca_pem=ca_pem, proxy=f"socks5://user:wrong@127.0.0.1:{socks_proxy.port}")
    request = engine.request("GET", f"{http}/echo")
    request.start()
    with pytest.raises(RuntimeError, match=r"^Proxy \(Chromium net error -1\d\d\)$"):
        request.await_response()


def test_proxy_refused(ca_pem, http):
    engine = native.PyEngine(proxy="http://127.0.0.1:9")
    request = engine.request("GET", f"{http}/echo")
    request.start()
    with pytest.raises(RuntimeError, match=r"^Proxy \(Chromium net error -130\)$"):
        request.await_response()
