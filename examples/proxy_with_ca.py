"""A request through an authenticated proxy to a server signed by our own CA.
Usage: proxy_with_ca.py URL PROXY_URL CA_FILE   (PROXY_URL as http://user:pass@host:port)"""
import sys

import vesper

url, proxy, ca_file = sys.argv[1:4]
with vesper.Client(proxy=proxy, verify=ca_file) as client:
    response = client.get(url)
print(response.status_code, response.http_version, "via", proxy.split("@")[-1])
