"""vesper [METHOD] URL [items]: requests built, answers printed, files written."""
import hashlib
import json
import re
import urllib.parse

import pytest

from servers.app import pattern
from vesper._native import core_has

ANSI = re.compile(rb"\x1b\[")


@pytest.mark.parametrize("args, method, content_type, body", [
    (["a=1", "n:=2", "ok:=true"], "POST", "application/json", {"a": "1", "n": 2, "ok": True}),
    (["PUT", "list:=[1,2]"], "PUT", "application/json", {"list": [1, 2]}),
    (["--form", "a=1", "b=two words"], "POST", "application/x-www-form-urlencoded",
     "a=1&b=two+words"),
    (["--data", "raw text"], "POST", None, "raw text"),
    (["PATCH", "--data", "x", "Content-Type:text/plain"], "PATCH", "text/plain", "x"),
    (["DELETE"], "DELETE", None, ""),
    ([], "GET", None, ""),
])
def test_items_make_the_request(cli, http, args, method, content_type, body):
    if args and args[0].isupper():
        run = cli(args[0], f"{http}/reflect", *args[1:], "-i")
    else:
        run = cli(f"{http}/reflect", *args, "-i")
    assert run.code == 0, run
    head, _, sent = run.out.partition(b"\r\n\r\n") if b"\r\n\r\n" in run.out else run.out.partition(b"\n\n")
    assert f"x-method: {method}".encode() in head
    if content_type:
        assert f"content-type: {content_type}".encode() in head
    if isinstance(body, dict):
        assert json.loads(sent) == body
    else:
        assert sent.decode() == body


def test_query_items_and_headers(cli, http):
    run = cli(f"{http}/echo", "q==a b", "q==2", "X-One:1", "-H", "X-Two: two: parts", "Empty:")
    assert run.code == 0, run
    answer = json.loads(run.out)
    assert urllib.parse.parse_qsl(answer["query"]) == [("q", "a b"), ("q", "2")]
    headers = {k: v for k, v in answer["headers"]}
    assert headers["x-one"] == "1" and headers["x-two"] == "two: parts"
    assert answer["method"] == "GET"


def test_file_field_sends_multipart(cli, http, tmp_path):
    upload = tmp_path / "notes.txt"
    upload.write_bytes(b"file body \x00\x01")
    run = cli(f"{http}/reflect", "title=hello", f"doc@{upload}", "-i")
    assert run.code == 0, run
    assert b"content-type: multipart/form-data; boundary=" in run.out
    assert b'name="title"' in run.out and b'filename="notes.txt"' in run.out
    assert b"file body \x00\x01" in run.out


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_data_from_a_file_or_stdin(cli, http, tmp_path, source):
    data = pattern(5000)
    path = tmp_path / "data.bin"
    path.write_bytes(data)
    if source == "file":
        run = cli(f"{http}/reflect", "--data", f"@{path}")
    else:
        run = cli(f"{http}/reflect", "--data", "@-", stdin=data)
    assert run.code == 0, run
    assert run.out == data


def test_upload_streams_a_file(cli, http, tmp_path):
    data = pattern(3 * 1024 * 1024 + 7)
    path = tmp_path / "big.bin"
    path.write_bytes(data)
    run = cli(f"{http}/upload", "--upload", path)
    assert run.code == 0, run
    answer = json.loads(run.out)
    assert answer["body_len"] == len(data)
    assert answer["body_sha256"] == hashlib.sha256(data).hexdigest()
    # Read and sent piece by piece, never whole, with the file's size as
    # Content-Length (chunked by a Core that cannot take a declared length).
    headers = dict(answer["headers"])
    if core_has("hy_request_set_upload_length"):
        assert (headers.get("content-length"), headers.get("transfer-encoding")) == (str(len(data)), None)
    else:
        assert headers.get("transfer-encoding") == "chunked"


def test_piped_body_is_raw_and_uncoloured(cli, http):
    run = cli(f"{http}/bytes", "n==70000", "-i")
    assert run.code == 0, run
    head, body = run.out.split(b"\n\n", 1)
    assert head.startswith(b"HTTP/1.1 200 OK\n") and b"content-length: 70000" in head
    assert body == pattern(70000)
    assert not ANSI.search(head)
    assert run.err == ""


def test_pretty_always_indents_and_colours_json(cli, http):
    run = cli(f"{http}/echo", "--pretty", "always")
    assert run.code == 0, run
    assert ANSI.search(run.out)
    plain = re.sub(rb"\x1b\[[0-9;]*m", b"", run.out)
    assert b'\n  "method": "GET",\n' in plain
    assert json.loads(plain)["path"] == "/echo"


def test_pretty_always_replaces_a_binary_body_with_a_notice(cli, http):
    run = cli(f"{http}/bytes", "n==3000", "--pretty", "always")
    assert run.code == 0, run
    plain = re.sub(rb"\x1b\[[0-9;]*m", b"", run.out).strip()
    assert plain == b"[binary body not shown: 3000 bytes, application/octet-stream; use -o FILE or a pipe]"


@pytest.mark.parametrize("flag", ["-o", "--output"])
def test_output_file_gets_the_body_and_stdout_nothing(cli, http, tmp_path, flag):
    target = tmp_path / "body.bin"
    run = cli(f"{http}/bytes", "n==1000000", "chunk==10000", flag, target)
    assert run.code == 0, run
    assert run.out == b""
    assert target.read_bytes() == pattern(1000000)
    assert f"saved 1000000 bytes to {target}" in run.err


def test_download_names_the_file_after_the_url_and_never_overwrites(cli, http, tmp_path):
    first = cli(f"{http}/bytes", "n==10", "--download", cwd=tmp_path)
    second = cli(f"{http}/bytes", "n==20", "--download", cwd=tmp_path)
    assert first.code == second.code == 0, (first, second)
    assert (tmp_path / "bytes").read_bytes() == pattern(10)
    assert (tmp_path / "bytes.1").read_bytes() == pattern(20)


def test_head_request_prints_the_head_only(cli, http):
    run = cli("HEAD", f"{http}/bytes", "n==500", "-i")
    assert run.code == 0, run
    assert run.out.startswith(b"HTTP/1.1 200 OK\n") and run.out.endswith(b"\n\n")


def test_verbose_prints_the_request_and_every_hop(cli, http):
    run = cli(f"{http}/redirect-chain", "n==2", "--follow", "-v")
    assert run.code == 0, run
    text = run.text
    # The request heads are printed as sent, CRLF line ends included.
    assert re.findall(r"^GET (\S+) HTTP/1.1\r$", text, re.M) == [
        "/redirect-chain?n=2", "/redirect-chain?n=1", "/redirect-chain?n=0"]
    assert text.count("HTTP/1.1 302 Found") == 2
    assert text.endswith("end of chain")


def test_redirect_not_followed_by_default(cli, http):
    run = cli(f"{http}/redirect", "to==/echo", "-i")
    assert run.code == 0, run
    assert run.out.startswith(b"HTTP/1.1 302 Found\n") and b"location: /echo" in run.out


def test_step_off_a_terminal_prints_every_hop_and_follows(cli, http):
    run = cli(f"{http}/redirect-chain", "n==3", "--step")
    assert run.code == 0, run
    hops = re.findall(r"^redirect (\d): 302 \S+n=(\d) -> GET \S+n=(\d)$", run.err, re.M)
    assert hops == [("1", "3", "2"), ("2", "2", "1"), ("3", "1", "0")]
    assert run.out == b"end of chain"


def test_step_rewrites_a_303_post_to_get(cli, http):
    run = cli("POST", f"{http}/redirect", "status==303", "to==/reflect", "a=1", "--step", "-i")
    assert run.code == 0, run
    assert "-> GET " in run.err
    assert b"x-method: GET" in run.out


def test_impersonation_sends_the_browser_headers(cli, https, certs):
    run = cli(f"{https}/echo", "--impersonate", "chrome_146", "--cacert", certs["ca"], "--http2")
    assert run.code == 0, run
    answer = json.loads(run.out)
    assert answer["http_version"] == "2"
    agent = dict(answer["headers"])["user-agent"]
    assert "Chrome/146" in agent


def test_http1_1_is_kept_over_tls(cli, https, certs):
    run = cli(f"{https}/echo", "--http1.1", "--cacert", certs["ca"])
    assert run.code == 0, run
    assert json.loads(run.out)["http_version"] == "1.1"


@pytest.mark.parametrize("server, carried", [("h3", "3"), ("https", "2")])
def test_http3_is_tried_and_the_head_says_what_carried_it(cli, certs, request, server, carried):
    base = request.getfixturevalue(server)  # "https" has no QUIC: the request falls back to TCP
    run = cli(f"{base}/echo", "--http3", "--cacert", certs["ca"], "-i")
    assert run.code == 0, run
    status, _, body = run.out.partition(b"\r\n\r\n") if b"\r\n\r\n" in run.out else run.out.partition(b"\n\n")
    assert status.startswith(f"HTTP/{carried} 200".encode()), run.out[:200]
    assert json.loads(body)["http_version"] == carried


def test_proxy_with_credentials(cli, http, http_proxy):
    run = cli(f"{http}/echo", "--proxy", f"http://user:secret@127.0.0.1:{http_proxy.port}")
    assert run.code == 0, run
    assert json.loads(run.out)["path"] == "/echo"


def test_version_names_package_module_core_and_tls(cli):
    run = cli("--version")
    assert run.code == 0, run
    lines = run.text.splitlines()
    assert re.match(r"vesper \S+", lines[0])
    assert "interface 8" in lines[1]
    assert lines[2].startswith("Core halyard/") and "libcurl/" in lines[2]
    assert re.match(r"TLS (OpenSSL|BoringSSL|LibreSSL|GnuTLS|wolfSSL)/\S+", lines[3])
