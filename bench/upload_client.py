#!/usr/bin/env python3
"""Streaming PUT client for the gateway benchmark.

  upload_client.py put URL MODE SIZE REPS   uploads SIZE bytes REPS times; one line per upload:
                                            "bytes=SIZE us=ELAPSED status=CODE"
  upload_client.py check FILE MODE SIZE     exits 0 if FILE, as the upstream stored it, holds
                                            the payload (MODE chunked: re-framed and re-signed)

MODE hex: x-amz-content-sha256 is the hex SHA-256 of the body.
MODE chunked: a signed aws-chunked body (64 KiB chunks, fake signatures: the gateway never
checks them), with X-Amz-Decoded-Content-Length and the framed Content-Length.
MODE unsigned: UNSIGNED-PAYLOAD, the plain body (what SDKs send over TLS without checksums).
MODE crc32-trailer: an unsigned aws-chunked body with the payload's CRC32 in its trailer, as
SDKs send by default over TLS.

The payload is one pseudo-random 64 KiB block repeated, and every framed chunk is built once,
so the client stays cheap beside the server and never holds the body.
"""
import base64
import hashlib
import http.client
import random
import re
import socket
import sys
import time
import urllib.parse
import zlib

BLOCK = random.Random(7).randbytes(65536)
CHUNK = len(BLOCK)
FAKE_SIG = b"cd" * 32
STREAMING = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
CHUNK_HEAD = re.compile(rb"([0-9a-fA-F]+);chunk-signature=([0-9a-f]{64})\r\n")
AUTH = ("AWS4-HMAC-SHA256 Credential=bench-client/20260101/us-east-1/s3/aws4_request, "
        "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + "0" * 64)


def pieces(size):
    """The payload as (piece, count) runs: `count` times `piece`."""
    full, rest = divmod(size, CHUNK)
    runs = [(BLOCK, full)] if full else []
    if rest:
        runs.append((BLOCK[:rest], 1))
    return runs


def payload_sha256(size):
    h = hashlib.sha256()
    for piece, count in pieces(size):
        for _ in range(count):
            h.update(piece)
    return h.hexdigest()


def frame(piece, sig=FAKE_SIG):
    return b"%x;chunk-signature=%s\r\n%s\r\n" % (len(piece), sig, piece)


def framed_runs(size):
    return [(frame(p), n) for p, n in pieces(size)] + [(frame(b""), 1)]


def payload_crc32(size):
    crc = 0
    for piece, count in pieces(size):
        for _ in range(count):
            crc = zlib.crc32(piece, crc)
    return crc


def trailer_runs(size):
    value = base64.b64encode(payload_crc32(size).to_bytes(4, "big"))
    runs = [(b"%x\r\n%s\r\n" % (len(p), p), n) for p, n in pieces(size)]
    return runs + [(b"0\r\nx-amz-checksum-crc32:%s\r\n\r\n" % value, 1)]


def request_head(u, mode, size):
    headers = {"Host": u.netloc, "Authorization": AUTH, "X-Amz-Date": "20260101T000000Z"}
    if mode == "hex":
        headers["X-Amz-Content-Sha256"] = payload_sha256(size)
        headers["Content-Length"] = str(size)
    elif mode == "unsigned":
        headers["X-Amz-Content-Sha256"] = "UNSIGNED-PAYLOAD"
        headers["Content-Length"] = str(size)
    elif mode == "crc32-trailer":
        headers["X-Amz-Content-Sha256"] = "STREAMING-UNSIGNED-PAYLOAD-TRAILER"
        headers["Content-Encoding"] = "aws-chunked"
        headers["X-Amz-Decoded-Content-Length"] = str(size)
        headers["X-Amz-Trailer"] = "x-amz-checksum-crc32"
        headers["X-Amz-Sdk-Checksum-Algorithm"] = "CRC32"
        headers["Content-Length"] = str(sum(len(p) * n for p, n in trailer_runs(size)))
    else:
        headers["X-Amz-Content-Sha256"] = STREAMING
        headers["Content-Encoding"] = "aws-chunked"
        headers["X-Amz-Decoded-Content-Length"] = str(size)
        headers["Content-Length"] = str(sum(len(p) * n for p, n in framed_runs(size)))
    lines = ["PUT %s HTTP/1.1" % (u.path or "/")] + ["%s: %s" % kv for kv in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def put_once(u, head, runs):
    start = time.perf_counter_ns()
    with socket.create_connection((u.hostname, u.port), timeout=300) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(head)
        for piece, count in runs:
            for _ in range(count):
                s.sendall(piece)
        r = http.client.HTTPResponse(s, method="PUT")
        r.begin()
        body = r.read()
    elapsed = (time.perf_counter_ns() - start) // 1000
    return r.status, elapsed, body


def put(url, mode, size, reps):
    u = urllib.parse.urlsplit(url)
    head = request_head(u, mode, size)  # the hex hash is computed here, before any timing
    runs = {"hex": pieces, "unsigned": pieces, "crc32-trailer": trailer_runs,
            "chunked": framed_runs}[mode](size)
    for _ in range(reps):
        status, us, body = put_once(u, head, runs)
        print(f"bytes={size} us={us} status={status}", flush=True)
        if not 200 <= status < 300:
            sys.exit(f"PUT {url}: status {status}: {body[:300]!r}")


def decode_framed(data):
    """Payload and chunk signatures of an aws-chunked body; raises ValueError if malformed."""
    out, sigs, pos = bytearray(), [], 0
    while True:
        m = CHUNK_HEAD.match(data, pos)
        if not m:
            raise ValueError(f"bad chunk header at offset {pos}")
        n = int(m.group(1), 16)
        sigs.append(m.group(2))
        start = m.end()
        if data[start + n:start + n + 2] != b"\r\n":
            raise ValueError(f"chunk at offset {pos} is not followed by CRLF")
        out += data[start:start + n]
        pos = start + n + 2
        if n == 0:
            break
    if pos != len(data):
        raise ValueError(f"{len(data) - pos} bytes after the final chunk")
    return bytes(out), sigs


def check(path, mode, size):
    with open(path, "rb") as f:
        data = f.read()
    if mode == "chunked":
        try:
            data, sigs = decode_framed(data)
        except ValueError as e:
            sys.exit(f"{path}: {e}")
        if FAKE_SIG in sigs or len(set(sigs)) != len(sigs):
            sys.exit(f"{path}: chunks were not signed anew")
    if hashlib.sha256(data).hexdigest() != payload_sha256(size) or len(data) != size:
        sys.exit(f"{path}: payload differs ({len(data)} bytes, expected {size})")


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "put" and len(args) == 4 and args[1] in ("hex", "chunked", "unsigned",
                                                       "crc32-trailer"):
        put(args[0], args[1], int(args[2]), int(args[3]))
    elif cmd == "check" and len(args) == 3 and args[1] in ("hex", "chunked"):
        check(args[0], args[1], int(args[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
