"""What a request's method, headers, URL and proxy must be before anything
is sent: refused input raises the package's own class naming the argument
and showing the offending value (secrets elided); URLs are percent-encoded
as browsers do (the WHATWG URL standard's percent-encode sets)."""

from __future__ import annotations

import functools
import re
import urllib.parse
from typing import Any, Iterable, Optional, Tuple

from ._exceptions import InvalidHeader, InvalidURL

__all__ = ["check_method", "check_headers", "browser_url", "shown_url", "proxy_text", "check_framing_headers",
           "check_subprotocols", "check_origin"]

# RFC 9110 token characters: header names and methods.
_TOKEN = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_TOKEN_RULE = "letters, digits and !#$%&'*+-.^_`|~ only"
# A header value may hold anything but these (as Chromium's check).
_VALUE_FORBIDDEN = re.compile(r"[\r\n\x00]")
# Header values shown as "<elided>" in messages.
_SECRET_HEADERS = frozenset(("authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key",
                             "api-key", "x-auth-token"))
# The WHATWG URL standard's percent-encode sets (C0 controls, space and
# everything above U+007E are in all of them); '%' is never encoded, so
# escapes already present stay as they are.
_PRINTABLE = "".join(chr(c) for c in range(0x21, 0x7F))
_FRAGMENT_SAFE = "".join(c for c in _PRINTABLE if c not in "\"<>`")
_QUERY_SAFE = "".join(c for c in _PRINTABLE if c not in "\"#<>'")       # special schemes' query set
_PATH_SAFE = "".join(c for c in _PRINTABLE if c not in "\"#<>?`{}^")
_USERINFO_SAFE = "".join(c for c in _PATH_SAFE if c not in "/:;=@[\\]|")
# Characters a host may never hold (the forbidden host code points, and
# C0 controls, space and DEL).
_HOST_FORBIDDEN = re.compile(r"[\x00-\x20\x7f#%/:<>?@\[\\\]^|]")


def _shown(value: str, limit: int = 80) -> str:
    """A value as it appears in a message: its repr, cut when long."""
    text = repr(value)
    return text if len(text) <= limit else text[:limit - 4] + "...'"


# The methods the verbs send: tokens already in upper case, which
# check_method hands back as they are without matching them again.
_CHECKED_METHODS = frozenset({"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "CONNECT"})


def check_method(method: Any) -> str:
    """The method in upper case, or ValueError/TypeError naming it."""
    if type(method) is str and method in _CHECKED_METHODS:
        return method
    if not isinstance(method, str):
        raise TypeError(f"method must be a str such as 'GET', not {type(method).__name__}")
    if not _TOKEN.fullmatch(method):
        raise ValueError(f"method {_shown(method)} is not an HTTP method name: a non-empty token ({_TOKEN_RULE})")
    return method.upper()


def check_headers(items: Iterable[Tuple[str, str]], argument: str = "headers") -> None:
    """InvalidHeader for a name that is not a token or a value holding CR,
    LF or NUL; secret values (credentials, cookies) are not shown."""
    for name, value in items:
        if not _TOKEN.fullmatch(name):
            raise InvalidHeader(f"{argument}: header name {_shown(name)} is not a token ({_TOKEN_RULE})")
        bad = _VALUE_FORBIDDEN.search(value)
        if bad is not None:
            what = {"\r": "a CR", "\n": "an LF", "\x00": "a NUL"}[bad.group()]
            shown = "<elided>" if name.lower() in _SECRET_HEADERS else _shown(value)
            raise InvalidHeader(f"{argument}: the value of header {name!r} holds {what} at position "
                                f"{bad.start()} (header values are one line): {shown}")


def shown_url(url: str) -> str:
    """The URL with its password (if any) elided, for messages."""
    scheme, sep, rest = url.partition("://")
    if not sep:
        return url
    end = len(rest)
    for mark in "/?#":
        at = rest.find(mark)
        if at != -1:
            end = min(end, at)
    authority = rest[:end]
    userinfo, at_sign, host = authority.rpartition("@")
    if not at_sign or ":" not in userinfo:
        return url
    user = userinfo.split(":", 1)[0]
    return f"{scheme}://{user}:***@{host}{rest[end:]}"


@functools.lru_cache(maxsize=1024)
def browser_url(url: str, argument: str = "url") -> str:
    """The URL as a browser sends it: leading and trailing C0 controls and
    spaces dropped, tabs and line breaks removed, and in the user info,
    path, query and fragment every character of the standard's
    percent-encode sets (space, '"', '<', '>', '`', '{', '}', '^', non-ASCII
    as UTF-8 ...) percent-encoded.  A host with a forbidden character
    raises InvalidURL naming ``argument``."""
    text = url.strip("".join(chr(c) for c in range(0x21)))
    text = text.replace("\t", "").replace("\n", "").replace("\r", "")
    scheme, sep, rest = text.partition("://")
    if not sep or not scheme:
        return text
    rest, hash_sign, fragment = rest.partition("#")
    end = len(rest)
    for mark in "/?":
        at = rest.find(mark)
        if at != -1:
            end = min(end, at)
    authority, tail = rest[:end], rest[end:]
    path, question, query = tail.partition("?")
    userinfo, at_sign, hostport = authority.rpartition("@")
    host = hostport
    if host.startswith("["):
        host = host[:host.find("]") + 1] if "]" in host else host
        inner = host[1:-1]
        if not host.endswith("]") or not re.fullmatch(r"[0-9A-Fa-f:.]+(%25[^\]]+)?", inner):
            raise InvalidURL(f"{argument} {_shown(shown_url(url))} has an invalid IPv6 host {host!r}")
    else:
        host = host.rsplit(":", 1)[0] if ":" in host else host
        bad = _HOST_FORBIDDEN.search(host)
        if bad is not None:
            raise InvalidURL(f"{argument} {_shown(shown_url(url))} has a host with a forbidden character "
                             f"{bad.group()!r}: {host!r}")
    out = [scheme, "://"]
    if at_sign:
        out += [urllib.parse.quote(userinfo, safe=_USERINFO_SAFE + ":%"), "@"]
    out += [hostport, urllib.parse.quote(path, safe=_PATH_SAFE + "%")]
    if question:
        out += ["?", urllib.parse.quote(query, safe=_QUERY_SAFE + "%")]
    if hash_sign:
        out += ["#", urllib.parse.quote(fragment, safe=_FRAGMENT_SAFE + "%#")]
    return "".join(out)


def proxy_text(proxy: Any) -> Optional[str]:
    """A proxy URL as str (bytes are decoded); TypeError for anything else."""
    if proxy is None or isinstance(proxy, str):
        return proxy
    if isinstance(proxy, (bytes, bytearray)):
        try:
            return bytes(proxy).decode("ascii")
        except UnicodeDecodeError:
            raise InvalidURL("proxy must be an ASCII URL such as 'http://host:3128'") from None
    raise TypeError(f"proxy must be a str (or bytes) URL such as 'http://user:pass@host:3128', "
                    f"not {type(proxy).__name__}")


_HOST_VALUE = re.compile(r"(\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\]|[A-Za-z0-9\-._~]+)(:[0-9]{1,5})?")


def check_framing_headers(items: Iterable[Tuple[str, str]], streamed: bool) -> None:
    """InvalidHeader for the headers that frame the message and that the
    client writes itself: a ``Transfer-Encoding`` other than one
    ``chunked`` on a streamed body, and a ``Host`` that is not a host name
    or address with an optional port."""
    for name, value in items:
        lower = name.lower()
        if lower == "transfer-encoding" and (not streamed or value.strip().lower() != "chunked"):
            raise InvalidHeader(f"headers: Transfer-Encoding {value!r} cannot be sent with this body (the client "
                                "frames the body itself: leave it out)")
        if lower == "host":
            match = _HOST_VALUE.fullmatch(value.strip())
            if match is None or (match.group(2) and not 1 <= int(match.group(2)[1:]) <= 65535):
                raise InvalidHeader(f"headers: Host {_shown(value)} is not a host name or address with an "
                                    "optional port")


def check_subprotocols(subprotocols: Iterable[str]) -> None:
    """ValueError naming ``subprotocols`` for one that is not a token or repeats."""
    seen = set()
    for protocol in subprotocols:
        if not isinstance(protocol, str) or not _TOKEN.fullmatch(protocol):
            raise ValueError(f"subprotocols: {protocol!r} is not a token ({_TOKEN_RULE})")
        if protocol in seen:
            raise ValueError(f"subprotocols: {protocol!r} is given twice")
        seen.add(protocol)


def check_origin(origin: str) -> None:
    """ValueError naming ``origin`` unless it is "null" or scheme://host[:port]."""
    scheme, sep, rest = origin.partition("://")
    if origin == "null":
        return
    if not sep or not re.fullmatch(r"[A-Za-z][A-Za-z0-9+\-.]*", scheme) or not _HOST_VALUE.fullmatch(rest):
        raise ValueError(f"origin {_shown(origin)} is not an origin such as 'https://example.org' (scheme, "
                         "host and optional port only)")
