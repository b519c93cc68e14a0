"""Exit statuses and error lines."""
import re

import pytest


@pytest.mark.parametrize("path, extra, code", [
    ("/status?code=200", ["--check-status"], 0),
    ("/status?code=404", [], 0),
    ("/status?code=404", ["--check-status"], 4),
    ("/status?code=503", ["--check-status"], 5),
    ("/redirect", ["--check-status"], 3),
    ("/redirect", ["--check-status", "--follow"], 0),
    ("/redirect-chain?n=3", ["--follow", "--max-redirects", "2"], 6),
    ("/redirect-chain?n=3", ["--step", "--max-redirects", "2"], 6),
    ("/slow?delay=5", ["--timeout", "0.5"], 8),
])
def test_exit_status(cli, http, path, extra, code):
    run = cli(http + path, *extra)
    assert run.code == code, run
    if code >= 6:
        assert run.err.splitlines()[-1].startswith("vesper: error: "), run
    elif code:
        status = {3: "302 Found", 4: "404 Not Found", 5: "503 Service Unavailable"}[code]
        assert run.err.strip() == f"vesper: warning: HTTP {status}", run


def test_refused_connection_names_the_chromium_error(cli):
    run = cli("http://127.0.0.1:1/")
    assert run.code == 7, run
    assert re.search(r"the server refused the connection \(net::ERR_CONNECTION_REFUSED, "
                     r"Chromium net error -102\)", run.err), run


@pytest.mark.parametrize("server, number", [("expired", -201), ("wrong_host", -200), ("other_ca", -202)])
def test_certificate_failures_exit_9_with_their_number(cli, certs, bad_tls_servers, server, number):
    url = f"https://127.0.0.1:{bad_tls_servers[server].port}/echo"
    run = cli(url, "--cacert", certs["ca"])
    assert run.code == 9, run
    assert f"Chromium net error {number})" in run.err


def test_insecure_accepts_any_certificate(cli, bad_tls_servers):
    run = cli(f"https://127.0.0.1:{bad_tls_servers['other_ca'].port}/echo", "--insecure")
    assert run.code == 0, run


def test_proxy_refusing_credentials_is_a_network_error(cli, http, http_proxy):
    run = cli(f"{http}/echo", "--proxy", f"http://user:wrong@127.0.0.1:{http_proxy.port}")
    assert run.code == 7, run
    assert "Chromium net error" in run.err


def test_only_if_cached_without_an_entry(cli, http):
    run = cli(f"{http}/cache", "id==cli", "--cache", "only_if_cached")
    assert run.code != 0, run
    assert "CACHE_MISS" in run.err and "-400" in run.err


@pytest.mark.parametrize("args", [
    [],
    ["{url}/echo", "nonsense"],
    ["{url}/echo", "n:=not-json"],
    ["{url}/echo", "f@/no/such/file"],
    ["{url}/echo", "--upload", "/no/such/file"],
    ["{url}/echo", "-H", "no colon"],
    ["{url}/echo", "a=1", "--data", "x"],
    ["{url}/echo", "--cache", "sometimes"],
    ["{url}/echo", "-o", "x", "--download"],
    ["{url}/echo", "--http2", "--http1.1"],
])
def test_usage_errors_exit_2(cli, http, args):
    run = cli(*[a.format(url=http) for a in args])
    assert run.code == 2, run
    assert run.out == b""
    assert "error" in run.err
