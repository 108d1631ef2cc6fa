"""A minimal client for aws-chunked streaming uploads. It frames a payload the way signing
clients do, with fake signatures (the gateway re-signs and never checks them), and sends it
with a Content-Length or with Transfer-Encoding: chunked. Payloads come from generators so
large bodies are never held in memory."""

import base64
import hashlib
import http.client
import urllib.parse
import zlib

HMAC = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
HMAC_TRAILER = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"
ECDSA = "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD"
ECDSA_TRAILER = "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER"

AUTH = ("AWS4-HMAC-SHA256 Credential=e2e-client-key/20260101/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + "0" * 64)


def fake_sig(marker):
    # ECDSA signatures are DER, hex-encoded up to 144 characters.
    return ("ab" * 72) if "ECDSA" in marker else ("cd" * 32)


def pattern(size, seed=0):
    """Yields `size` deterministic pseudo-random bytes in pieces of at most 1 MiB."""
    block = hashlib.sha256(b"seed%d" % seed).digest() * 32768  # 1 MiB
    left = size
    while left > 0:
        n = min(left, len(block))
        yield block[:n]
        left -= n


def rechunk(pieces, chunk):
    """Regroups a byte stream into pieces of exactly `chunk` bytes (the last one shorter)."""
    buf = bytearray()
    for p in pieces:
        buf += p
        while len(buf) >= chunk:
            yield bytes(buf[:chunk])
            del buf[:chunk]
    if buf:
        yield bytes(buf)


def trailer_lines(marker, crc):
    if not marker.endswith("-TRAILER"):
        return b""
    value = base64.b64encode((crc & 0xFFFFFFFF).to_bytes(4, "big")).decode()
    return ("x-amz-checksum-crc32:%s\r\nx-amz-trailer-signature:%s\r\n"
            % (value, fake_sig(marker))).encode()


def framed(pieces, chunk, marker):
    """Yields the aws-chunked body of the payload given as byte pieces."""
    sig = fake_sig(marker)
    crc = 0
    for data in rechunk(pieces, chunk):
        crc = zlib.crc32(data, crc)
        yield b"%x;chunk-signature=%s\r\n" % (len(data), sig.encode()) + data + b"\r\n"
    yield b"0;chunk-signature=%s\r\n" % sig.encode() + trailer_lines(marker, crc) + b"\r\n"


def framed_length(size, chunk, marker):
    """Length of framed(...) for a payload of `size` bytes, without building it."""
    sig = len(fake_sig(marker))
    full, rest = divmod(size, chunk)
    n = full * (len("%x" % chunk) + 17 + sig + 4 + chunk)
    if rest:
        n += len("%x" % rest) + 17 + sig + 4 + rest
    n += 1 + 17 + sig + 2 + 2
    if marker.endswith("-TRAILER"):
        n += len(trailer_lines(marker, 0))
    return n


def put(url, bucket, key, pieces, size, chunk=65536, marker=HMAC, transfer="length",
        decoded_length=None, timeout=300, extra_headers=None, query="", cut_after=None):
    """Uploads the payload (byte pieces totalling `size`) framed as aws-chunked.
    transfer: "length" (Content-Length) or "chunked" (Transfer-Encoding: chunked).
    decoded_length: X-Amz-Decoded-Content-Length value; None means str(size), False omits it.
    cut_after: drop the connection after sending this many body bytes (returns (None, b"")).
    Returns (status, body bytes)."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        headers = {
            "Authorization": AUTH,
            "X-Amz-Date": "20260101T000000Z",
            "X-Amz-Content-Sha256": marker,
            "Content-Encoding": "aws-chunked",
        }
        if decoded_length is None:
            headers["X-Amz-Decoded-Content-Length"] = str(size)
        elif decoded_length is not False:
            headers["X-Amz-Decoded-Content-Length"] = str(decoded_length)
        if marker.endswith("-TRAILER"):
            headers["X-Amz-Trailer"] = "x-amz-checksum-crc32"
        headers.update(extra_headers or {})
        path = "/%s/%s" % (bucket, urllib.parse.quote(key)) + ("?" + query if query else "")
        body = framed(pieces, chunk, marker)
        if cut_after is not None:
            body = _cut(body, cut_after)
        conn.putrequest("PUT", path, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        if transfer == "length":
            conn.putheader("Content-Length", str(framed_length(size, chunk, marker)))
            conn.endheaders()
            for piece in body:
                conn.send(piece)
        elif transfer == "chunked":
            conn.putheader("Transfer-Encoding", "chunked")
            conn.endheaders()
            for piece in body:
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
            conn.send(b"0\r\n\r\n")
        else:
            raise ValueError(transfer)
        if cut_after is not None:
            return None, b""
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def _cut(pieces, n):
    for p in pieces:
        if n <= 0:
            return
        yield p[:n]
        n -= len(p)


def put_raw(url, bucket, key, body, headers, timeout=60):
    """PUTs an already framed body with the given headers (Content-Length from the body)."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        h = {"Authorization": AUTH, "X-Amz-Date": "20260101T000000Z",
             "Content-Encoding": "aws-chunked"}
        h.update(headers)
        conn.request("PUT", "/%s/%s" % (bucket, urllib.parse.quote(key)), body=body, headers=h)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def get_sha256(url, bucket, key, timeout=300):
    """(status, sha256 hex, length) of a GET, hashed as it streams in."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        conn.request("GET", "/%s/%s" % (bucket, urllib.parse.quote(key)),
                     headers={"Authorization": AUTH, "X-Amz-Date": "20260101T000000Z",
                              "X-Amz-Content-Sha256": "UNSIGNED-PAYLOAD"})
        r = conn.getresponse()
        h = hashlib.sha256()
        n = 0
        while True:
            b = r.read(1 << 20)
            if not b:
                break
            h.update(b)
            n += len(b)
        return r.status, h.hexdigest(), n
    finally:
        conn.close()


def sha256_of(pieces):
    h = hashlib.sha256()
    for p in pieces:
        h.update(p)
    return h.hexdigest()
