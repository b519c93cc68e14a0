"""Runs every example against local servers started here (HTTP, HTTPS with a
test CA, an untrusted HTTPS server, an authenticated proxy, WebSocket), then
stops them by process id.  Run with `make demo`; DEMO_DOWNLOAD_MB sets the
size of the download (default 64; the example takes 1024 just as well)."""
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
HERE = ROOT / "examples"
sys.path.insert(0, str(ROOT / "tests" / "live"))

from servers.certs import make_certs  # noqa: E402
from servers.process import python_server  # noqa: E402


def example(name, *args, env=None):
    print(f"\n== {name} {' '.join(map(str, args))}", flush=True)
    subprocess.run([sys.executable, str(HERE / name), *map(str, args)], check=True, timeout=300, env=env)


def main():
    size = int(os.environ.get("DEMO_DOWNLOAD_MB", "64")) * 2**20
    with tempfile.TemporaryDirectory() as folder:
        certs = make_certs(folder)
        servers = []
        try:
            http = python_server("run_http.py")
            servers.append(http)
            https = python_server("run_http.py", "--cert", certs["good"][0], "--key", certs["good"][1])
            servers.append(https)
            untrusted = python_server("run_http.py", "--cert", certs["other_ca"][0], "--key", certs["other_ca"][1])
            servers.append(untrusted)
            proxy = python_server("run_proxy.py", "http", "user:secret")
            servers.append(proxy)
            ws = python_server("run_websocket.py")
            servers.append(ws)
            base = f"http://127.0.0.1:{http.port}"
            env = dict(os.environ)
            for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
                env.pop(name, None)
            example("json_get.py", f"{base}/echo", env=env)
            example("post_json_and_form.py", f"{base}/echo", env=env)
            example("download.py", f"{base}/bytes?n={size}", pathlib.Path(folder) / "download.bin", env=env)
            csv = pathlib.Path(folder) / "report.csv"
            csv.write_text("a,b\n1,2\n")
            example("multipart_upload.py", f"{base}/upload", csv, env=env)
            example("concurrent_gets.py", f"{base}/echo", env=env)
            example("redirect_walk.py", f"{base}/redirect-chain?n=3", env=env)
            example("websocket_chat.py", f"ws://127.0.0.1:{ws.port}/echo", env=env)
            example("proxy_with_ca.py", f"https://127.0.0.1:{https.port}/echo",
                    f"http://user:secret@127.0.0.1:{proxy.port}", certs["ca"], env=env)
            example("errors_by_class.py", f"{base}/slow?delay=3", f"https://127.0.0.1:{untrusted.port}/echo", env=env)
        finally:
            for server in servers:
                server.stop()
    print("\nall examples ran")


if __name__ == "__main__":
    main()
