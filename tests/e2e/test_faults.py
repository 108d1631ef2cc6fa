"""Faults around the built gateway: an upstream that dies, refuses, stalls or resets; clients
that send broken, oversized or cut-off requests (singly and 10,000 times in parallel); an STS
that is down, slow or talks nonsense; credentials and SSE-C key files that vanish or break
under SIGHUP storms. No fault may yield a success for data that was not stored, leak
descriptors or memory, or stop the gateway from serving the next request.

Fake upstreams and the fake STS are plain HTTP on loopback; the real store is used where what
gets stored matters."""

import collections
import datetime
import hashlib
import os
import re
import resource
import signal
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
from http.server import ThreadingHTTPServer

import boto3
import botocore.exceptions
from botocore.config import Config

import harness
from harness import write_atomically
from test_credentials import KEPT as CREDS_KEPT
from test_credentials import STS_NS, wait_for

MiB = 1 << 20
PROXY_ERROR = "http: proxy error: "
SIG = b"cd" * 32  # a chunk signature the gateway never checks
SSE_KEPT = re.compile(r"Failed to (reload|update) SSE-C key \(keeping existing\):")


def s3_client(url, keys=("e2e-client-key", "e2e-client-secret"), verify=None):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=keys[0],
                        aws_secret_access_key=keys[1], region_name="us-east-1", verify=verify,
                        config=Config(s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1},
                                      connect_timeout=5, read_timeout=30))


def store_client(https=False):
    e = harness.Store.env()
    if https:
        return s3_client(e["RGW_HTTPS_ENDPOINT"], (e["RGW_ACCESS_KEY"], e["RGW_SECRET_KEY"]),
                         verify=e["RGW_CA_FILE"])
    return s3_client(e["RGW_ENDPOINT"], (e["RGW_ACCESS_KEY"], e["RGW_SECRET_KEY"]))


def empty_and_delete(c, bucket):
    for page in c.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        keys = [{"Key": o["Key"]} for o in page.get("Contents", [])]
        if keys:
            c.delete_objects(Bucket=bucket, Delete={"Objects": keys, "Quiet": True})
    c.delete_bucket(Bucket=bucket)


def listing(c, bucket, prefix):
    """{key: size} of the objects under prefix."""
    out = {}
    for page in c.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        out.update({o["Key"]: o["Size"] for o in page.get("Contents", [])})
    return out


# Raw HTTP: the faults are in the bytes, so no client library stands in between.

Answer = collections.namedtuple("Answer", "status headers body complete rest")


def parse_answer(raw):
    """The first response in raw bytes; complete tells whether its body arrived whole."""
    if not raw.startswith(b"HTTP/1."):
        return Answer(None, {}, b"", False, raw)
    head, sep, rest = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.decode("latin-1").partition(":")
        headers[k.strip().lower()] = v.strip()
    if not sep:
        return Answer(status, headers, b"", False, b"")
    if "content-length" in headers:
        n = int(headers["content-length"])
        return Answer(status, headers, rest[:n], len(rest) >= n, rest[n:])
    if "chunked" in headers.get("transfer-encoding", ""):
        body = b""
        while True:
            line, sep, after = rest.partition(b"\r\n")
            if not sep:
                return Answer(status, headers, body, False, b"")
            size = int(line.split(b";")[0], 16)
            if size == 0:
                return Answer(status, headers, body, after.startswith(b"\r\n"), after[2:])
            if len(after) < size + 2:
                return Answer(status, headers, body + after[:size], False, b"")
            body += after[:size]
            rest = after[size + 2:]
    return Answer(status, headers, rest, True, b"")


def connect(port, timeout=30):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def read_all(s):
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                return out
            out += b
    except (ConnectionResetError, BrokenPipeError):
        return out


def exchange(port, data, half_close=True, timeout=30):
    """Sends data (from a thread, so a large send cannot hold up an early answer), ends the
    sending side unless told not to, and reads until the gateway closes."""
    s = connect(port, timeout)

    def send():
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the gateway may answer and close before taking everything

    sender = threading.Thread(target=send, daemon=True)
    try:
        sender.start()
        raw = read_all(s)
    finally:
        sender.join(timeout=timeout)
        s.close()
    return parse_answer(raw)


def put_head(path, length=None, extra=b"", sha=b"UNSIGNED-PAYLOAD"):
    h = b"PUT %s HTTP/1.1\r\nHost: gw\r\nX-Amz-Content-Sha256: %s\r\n" % (path.encode(), sha)
    h += b"Content-Length: %d\r\n" % length if length is not None else b""
    return h + extra + b"\r\n"


def get_request(path):
    return b"GET %s HTTP/1.1\r\nHost: gw\r\n\r\n" % path.encode()


STREAMING = b"Content-Encoding: aws-chunked\r\nX-Amz-Decoded-Content-Length: %d\r\n"


def aws_chunks(payload, chunk=65536):
    out = b""
    for i in range(0, len(payload), chunk):
        piece = payload[i:i + chunk]
        out += b"%x;chunk-signature=%s\r\n%s\r\n" % (len(piece), SIG, piece)
    return out + b"0;chunk-signature=" + SIG + b"\r\n\r\n"


def http_chunks(payload, chunk=65536):
    out = b""
    for i in range(0, len(payload), chunk):
        out += b"%x\r\n%s\r\n" % (len(payload[i:i + chunk]), payload[i:i + chunk])
    return out + b"0\r\n\r\n"


# What the gateway process holds.

def descriptor_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def upstream_sockets(pid, port):
    """How many of the process's sockets are connected to the given loopback port: the
    gateway's pool of upstream connections."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    n = 0
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[9] in inodes and int(fields[2].split(":")[1], 16) == port:
                n += 1
    return n


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def proxy_errors(gw):
    return gw.stderr().count(PROXY_ERROR)


class FakeUpstream(harness.Listener):
    """An S3 stand-in that misbehaves on request: the second path segment names what it does
    (/fake/<behaviour>/...). It can stop listening and start again on the same port."""

    SLOW = 2.0
    DOWNLOAD = 200000

    BIG = 64 * MiB  # more than the socket buffers between the store and a client hold

    def __init__(self):
        self.uploads = {}  # path -> (bytes received, whole body received)
        self.downloads = {}  # path -> whether a big answer went out whole
        self.slow_begun = threading.Event()  # a slow answer is being held back
        super().__init__()

    def handle(self, c):
        self._serve(c)

    def _record(self, path, n, whole):
        with self.lock:
            self.uploads[path] = (n, whole)

    def _serve(self, c):
        try:
            buf = b""
            while True:
                while b"\r\n" not in buf:
                    b = c.recv(65536)
                    if not b:
                        return
                    buf += b
                method, path, _ = buf.split(b"\r\n", 1)[0].decode("latin-1").split(" ", 2)
                parts = path.split("/")
                behaviour = parts[2] if len(parts) > 2 and parts[1] == "fake" else "ok"
                if behaviour == "refuse_head":
                    # Answers from the request line alone, as a store refusing a huge head.
                    c.sendall(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                              b"Connection: close\r\nContent-Length: 9\r\n\r\ntoo large")
                    return
                while b"\r\n\r\n" not in buf:
                    b = c.recv(65536)
                    if not b:
                        return
                    buf += b
                head, _, buf = buf.partition(b"\r\n\r\n")
                headers = {}
                for line in head.decode("latin-1").split("\r\n")[1:]:
                    k, _, v = line.partition(":")
                    headers[k.strip().lower()] = v.strip()
                length = int(headers.get("content-length", "0"))
                chunked = "chunked" in headers.get("transfer-encoding", "")
                if behaviour == "die_upload":
                    while len(buf) < 65536:
                        b = c.recv(65536)
                        if not b:
                            break
                        buf += b
                    self._record(path, len(buf), False)
                    return
                buf, body, whole = self._read_body(c, buf, length, chunked)
                if method == "PUT":
                    self._record(path, len(body), whole)
                if not whole:
                    return
                if not self._answer(c, behaviour, method, path):
                    return
        except OSError:
            pass
        finally:
            with self.lock:
                self.conns.discard(c)
            c.close()

    @staticmethod
    def _read_body(c, buf, length, chunked):
        """(what follows, body, whether it arrived whole)."""
        def more():
            b = c.recv(65536)
            if not b:
                raise EOFError
            return b
        try:
            if not chunked:
                while len(buf) < length:
                    buf += more()
                return buf[length:], buf[:length], True
            body = b""
            while True:
                while b"\r\n" not in buf:
                    buf += more()
                line, _, buf = buf.partition(b"\r\n")
                size = int(line.split(b";")[0], 16)
                while len(buf) < size + 2:
                    buf += more()
                body += buf[:size]
                buf = buf[size + 2:]
                if size == 0:
                    return buf, body, True  # no trailer lines are sent to it
        except EOFError:
            return b"", buf, False

    def _answer(self, c, behaviour, method, path):
        """Answers; False when the connection is to end."""
        if behaviour == "no_answer":
            return False
        if behaviour == "silent":  # keeps the connection and says nothing
            time.sleep(30)
            return False
        if behaviour == "garbage":
            c.sendall(b"SPDY/9 banana\r\n\r\n")
            return False
        if behaviour == "die_download":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.DOWNLOAD
                      + b"d" * (self.DOWNLOAD // 2))
            return False
        if behaviour == "die_download_chunked":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      + b"%x\r\n" % (self.DOWNLOAD // 2) + b"c" * (self.DOWNLOAD // 2) + b"\r\n")
            return False
        if behaviour in ("reset_after_head", "reset_mid_download"):
            body = b"r" * (self.DOWNLOAD // 2) if behaviour == "reset_mid_download" else b""
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.DOWNLOAD + body)
            time.sleep(0.05)  # the head goes out on its own before the reset
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if behaviour == "big":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.BIG)
            piece, whole = b"b" * MiB, False
            try:
                for _ in range(self.BIG // MiB):
                    c.sendall(piece)
                whole = True
            finally:
                with self.lock:
                    self.downloads[path] = whole
            return True
        if behaviour == "slow":
            self.slow_begun.set()
            time.sleep(self.SLOW)
        body = b"" if method == "HEAD" else b"fine"
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + body)
        return True


class UpstreamFaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = FakeUpstream()
        cls.gw = harness.Gateway(["--ombrix-endpoint", cls.up.url, "--access-key-id", "AKFAKE",
                                  "--secret-access-key", "fake-secret"])

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        cls.up.stop()

    def assertServes(self, n):
        """The next request, on a fresh connection, goes through."""
        a = exchange(self.gw.port, get_request("/fake/ok/after-%s" % n))
        self.assertEqual((a.status, a.body, a.complete), (200, b"fine", True), a)

    PAYLOAD = os.urandom(MiB)
    # (name, request bytes, what the client may see, upload path when the upstream takes only
    # part of the body). "502": that status; "cut": the answer breaks off or never starts.
    # Either way the gateway logs the failure.
    CASES = [
        ("dies mid-upload", put_head("/fake/die_upload/plain", MiB) + PAYLOAD, "502",
         "/fake/die_upload/plain"),
        ("dies mid-upload, chunked",
         put_head("/fake/die_upload/chunked", extra=b"Transfer-Encoding: chunked\r\n")
         + http_chunks(PAYLOAD), "502", "/fake/die_upload/chunked"),
        ("dies mid-upload, aws-chunked",
         put_head("/fake/die_upload/aws", len(aws_chunks(PAYLOAD)), STREAMING % MiB,
                  b"STREAMING-AWS4-HMAC-SHA256-PAYLOAD") + aws_chunks(PAYLOAD), "502",
         "/fake/die_upload/aws"),
        ("takes the upload, never answers", put_head("/fake/no_answer/put", 1000)
         + PAYLOAD[:1000], "502", None),
        ("answers garbage to an upload", put_head("/fake/garbage/put", 1000) + PAYLOAD[:1000],
         "502", None),
        ("resets after the head of its answer to an upload",
         put_head("/fake/reset_after_head/put", 1000) + PAYLOAD[:1000], "cut", None),
        ("never answers a download", get_request("/fake/no_answer/get"), "502", None),
        ("answers garbage to a download", get_request("/fake/garbage/get"), "502", None),
        ("dies mid-download", get_request("/fake/die_download/x"), "cut", None),
        ("dies mid-download, chunked", get_request("/fake/die_download_chunked/x"), "cut", None),
        ("resets after the head", get_request("/fake/reset_after_head/get"), "cut", None),
        ("resets mid-download", get_request("/fake/reset_mid_download/x"), "cut", None),
    ]

    def test_dying_upstream_never_yields_a_success(self):
        for i, (name, request, outcome, partial_upload) in enumerate(self.CASES):
            with self.subTest(name):
                errors = proxy_errors(self.gw)
                a = exchange(self.gw.port, request)
                if outcome == "502":
                    self.assertEqual(a.status, 502, a)
                else:
                    self.assertFalse(a.status is not None and a.complete, a)
                    self.assertIn(a.status, (None, 200), a)
                wait_for(self.gw, PROXY_ERROR, errors + 1, timeout=5)
                if partial_upload:
                    received, whole = self.up.uploads[partial_upload]
                    self.assertFalse(whole)
                    self.assertLess(received, MiB)
                self.assertServes(i)

    def test_healthy_upload_reaches_the_upstream_whole(self):
        # The fixture for the cases above: the same uploads arrive whole when nothing fails.
        for name, extra, body in (
                ("plain", b"", self.PAYLOAD),
                ("chunked", b"Transfer-Encoding: chunked\r\n", http_chunks(self.PAYLOAD)),
                ("aws", STREAMING % MiB, aws_chunks(self.PAYLOAD))):
            with self.subTest(name):
                path = "/fake/ok/" + name
                sha = b"STREAMING-AWS4-HMAC-SHA256-PAYLOAD" if name == "aws" else \
                    b"UNSIGNED-PAYLOAD"
                length = None if name == "chunked" else len(body)
                a = exchange(self.gw.port, put_head(path, length, extra, sha) + body)
                self.assertEqual(a.status, 200, a)
                received, whole = self.up.uploads[path]
                self.assertTrue(whole)
                self.assertGreaterEqual(received, MiB)

    def test_broken_uploads_never_complete_upstream(self):
        # The upstream here takes any body to its end, so what it saw shows what was sent.
        stream = b"STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
        chunked = b"Transfer-Encoding: chunked\r\n"
        frame = b"6;chunk-signature=" + SIG + b"\r\nabcdef\r\n"
        broken = frame + b"6;chunk-signature=zz\r\nghijkl\r\n0;chunk-signature=" + SIG + b"\r\n\r\n"
        cases = [
            ("body shorter than its Content-Length", put_head("/fake/ok/short", 1000)
             + self.PAYLOAD[:500], b"Bad request: partial message"),
            ("chunked body cut short", put_head("/fake/ok/chunk-cut", extra=chunked)
             + http_chunks(self.PAYLOAD)[:200000], b"Bad request: partial message"),
            ("chunked body with a broken chunk size", put_head("/fake/ok/chunk-bad", extra=chunked)
             + b"10000\r\n" + self.PAYLOAD[:65536] + b"\r\nzz\r\nhello\r\n0\r\n\r\n",
             b"Bad request: bad chunk"),
            ("aws-chunked frame with a broken chunk header",
             put_head("/fake/ok/frame-bad", len(broken), STREAMING % 12, stream) + broken,
             b"Bad request: aws-chunked: chunk signature"),
        ]
        for i, (name, request, reason) in enumerate(cases):
            with self.subTest(name):
                a = exchange(self.gw.port, request)
                self.assertEqual(a.status, 400, a)
                self.assertTrue(a.body.startswith(reason), a)
                path = request.split(b" ")[1].decode()
                self.assertFalse(self.up.uploads.get(path, (0, False))[1])
                self.assertServes("broken-%d" % i)

    def test_refused_connections_then_recovery(self):
        self.up.stop()
        try:
            errors = proxy_errors(self.gw)
            for request in (get_request("/fake/ok/refused"),
                            put_head("/fake/ok/refused", 300000) + self.PAYLOAD[:300000]):
                a = exchange(self.gw.port, request)
                self.assertEqual(a.status, 502, a)
            wait_for(self.gw, PROXY_ERROR, errors + 2, timeout=5)
            self.assertRegex(self.gw.stderr(), r"connecting to \S+: Connection refused")
        finally:
            self.up.start()
        # Back on the same address: served without restarting the gateway.
        self.assertServes("refused")
        a = exchange(self.gw.port, put_head("/fake/ok/back", 1000) + self.PAYLOAD[:1000])
        self.assertEqual(a.status, 200, a)

    def test_slow_answer_is_relayed_and_others_are_served_meanwhile(self):
        slow = {}

        def wait_slow():
            t0 = time.monotonic()
            slow["answer"] = exchange(self.gw.port, get_request("/fake/slow/x"), timeout=60)
            slow["took"] = time.monotonic() - t0

        self.up.slow_begun.clear()
        t = threading.Thread(target=wait_slow)
        t.start()
        self.assertTrue(self.up.slow_begun.wait(10), "the slow request never reached the store")
        self.assertServes("meanwhile")
        self.assertNotIn("answer", slow, "served only after the slow answer")
        t.join(timeout=60)
        self.assertEqual((slow["answer"].status, slow["answer"].body), (200, b"fine"))
        self.assertGreaterEqual(slow["took"], FakeUpstream.SLOW - 0.3)

    def test_client_gone_while_upstream_is_slow(self):
        # The gateway learns of it only when the answer comes; it then lets go of both ends.
        pid = self.gw.proc.pid
        self.assertServes("before")
        base = descriptor_count(pid) - upstream_sockets(pid, self.up.port)
        for i in range(20):
            s = connect(self.gw.port)
            s.sendall(get_request("/fake/slow/gone-%d" % i))
            s.close()
        deadline = time.monotonic() + FakeUpstream.SLOW + 5
        while time.monotonic() < deadline:
            now = descriptor_count(pid) - upstream_sockets(pid, self.up.port)
            if now <= base:
                break
            time.sleep(0.2)
        self.assertLessEqual(now, base)
        self.assertServes("gone")

    def test_upstream_answer_to_an_unsent_head_is_relayed(self):
        # An upstream that answers and closes before taking the whole request head: writing
        # the head fails, but its answer is already waiting and is what the client gets (the
        # store does this with a 400 for 10,000 header fields).
        big = b"X-Big: " + b"v" * (900 << 10) + b"\r\n"
        statuses = collections.Counter()
        for i in range(20):
            a = exchange(self.gw.port, b"GET /fake/refuse_head/%d HTTP/1.1\r\nHost: gw\r\n%s\r\n"
                         % (i, big))
            statuses[a.status] += 1
        many = b"".join(b"X-Field-%d: v\r\n" % i for i in range(10000))
        with harness.static_gateway() as gw:
            for i in range(50):
                a = exchange(gw.port, b"GET /no-such-bucket/k HTTP/1.1\r\nHost: gw\r\n%s\r\n"
                             % many)
                statuses[a.status] += 1
        self.assertTrue(all(s is not None and 400 <= s < 500 for s in statuses), statuses)


class ClientAbuseTest(unittest.TestCase):
    """Broken clients in front of the real store: nothing half-sent may be stored."""

    @classmethod
    def setUpClass(cls):
        cls.store = store_client()
        cls.bucket = harness.unique("faults")
        cls.store.create_bucket(Bucket=cls.bucket)
        cls.store.put_object(Bucket=cls.bucket, Key="fixed", Body=b"fixed body")
        cls.store_port = int(harness.Store.env()["RGW_ENDPOINT"].rsplit(":", 1)[1])
        cls.gw = harness.static_gateway()

    @classmethod
    def tearDownClass(cls):
        try:
            empty_and_delete(cls.store, cls.bucket)
        finally:
            cls.gw.stop()

    def path(self, key):
        return "/%s/%s" % (self.bucket, key)

    def assertAbsent(self, key):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.store.head_object(Bucket=self.bucket, Key=key)
        self.assertEqual(cm.exception.response["Error"]["Code"], "404")

    def assertServes(self):
        a = exchange(self.gw.port, get_request(self.path("fixed")))
        self.assertEqual((a.status, a.body), (200, b"fixed body"), a)

    def test_broken_requests_are_refused_and_store_nothing(self):
        stream = b"STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
        good_frame = b"6;chunk-signature=" + SIG + b"\r\nabcdef\r\n"
        broken = (good_frame + b"6;chunk-signature=zz\r\nghijkl\r\n0;chunk-signature=" + SIG
                  + b"\r\n\r\n")
        # The store refuses chunked uploads without a length at once, so broken chunked
        # bodies are tried on the fake upstream (UpstreamFaultTest). Ten thousand header
        # fields are left to UpstreamFaultTest.test_upstream_answer_to_an_unsent_head_is_relayed:
        # the store refuses them, but the refusal does not always come through.
        # (name, request bytes, status, start of the gateway's reason, key never stored)
        cases = [
            ("body shorter than its Content-Length",
             put_head(self.path("short"), 1000) + b"x" * 500, 400,
             b"Bad request: partial message", "short"),
            ("aws-chunked frame with a broken chunk header",
             put_head(self.path("frame-bad"), len(broken), STREAMING % 12, stream) + broken,
             400, b"Bad request: aws-chunked: ", "frame-bad"),
            ("aws-chunked body cut inside a frame",
             put_head(self.path("frame-cut"), 500, STREAMING % 12, stream) + good_frame
             + b"6;chunk-sig", 400, b"Bad request: ", "frame-cut"),
            ("header of 2 MiB", b"GET / HTTP/1.1\r\nHost: gw\r\nX-Big: " + b"a" * (2 * MiB)
             + b"\r\n\r\n", 431, b"431 Request Header Fields Too Large", None),
            ("request line of binary garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"
             + os.urandom(64) + b"\r\n\r\n", 400, b"400 Bad Request", None),
            ("request line of text garbage", b"HELLO THERE\r\n\r\n", 400, b"400 Bad Request",
             None),
            ("unknown HTTP version", b"GET / HTTP/9.9\r\nHost: gw\r\n\r\n", 400,
             b"400 Bad Request", None),
        ]
        for name, request, status, reason, key in cases:
            with self.subTest(name):
                a = exchange(self.gw.port, request)
                self.assertEqual(a.status, status, a)
                self.assertTrue(a.body.startswith(reason), a)
                if key:
                    self.assertAbsent(key)
                self.assertServes()

    def test_bytes_beyond_the_declared_length_are_not_stored(self):
        # They start the next request on the connection, here garbage, refused on its own.
        a = exchange(self.gw.port, put_head(self.path("extra"), 10) + b"0123456789"
                     + b"\x00 more than declared\r\n\r\n")
        self.assertEqual(a.status, 200, a)
        self.assertEqual(parse_answer(a.rest).status, 400, a)
        got = self.store.get_object(Bucket=self.bucket, Key="extra")["Body"].read()
        self.assertEqual(got, b"0123456789")

    def test_disconnects_at_every_stage(self):
        body = os.urandom(300000)
        request = put_head(self.path("gone"), len(body)) + body
        head_end = request.index(b"\r\n\r\n") + 4
        for name, sent in (("after connect", 0), ("mid-head", 20), ("after head", head_end),
                           ("mid-body", head_end + len(body) // 2),
                           ("one byte short", len(request) - 1)):
            with self.subTest(name):
                s = connect(self.gw.port)
                s.sendall(request[:sent])
                s.close()
                time.sleep(0.2)  # the gateway's side of it runs on
                self.assertAbsent("gone")
                self.assertServes()
        # While waiting for the answer: the request was whole, so storing it is fine, but the
        # gateway must carry on.
        s = connect(self.gw.port)
        s.sendall(get_request(self.path("fixed")))
        s.close()
        self.assertServes()

    def test_many_faults_in_parallel_leak_nothing(self):
        # TARVEL_FAULT_REQUESTS scales the run (about 40 s under the sanitizers at 10,000).
        total = int(os.environ.get("TARVEL_FAULT_REQUESTS", "10000"))
        threads, port, pid = 16, self.gw.port, self.gw.proc.pid
        big = b"GET / HTTP/1.1\r\nHost: gw\r\nX-Big: " + b"a" * (MiB + 1000) + b"\r\n\r\n"
        stream = b"STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
        bad_frame = (b"6;chunk-signature=" + SIG + b"\r\nabcdef\r\nzz;chunk-signature=" + SIG
                     + b"\r\n\r\n")

        def refused(a, *statuses):
            return None if a.status in statuses else "answered %r" % (a[:2],)

        def gone(sent):
            s = connect(port)
            s.sendall(sent)
            s.close()

        # name -> request; each returns None or what went wrong. Keys under broken/ must
        # never exist, keys under extra/ must hold exactly their declared ten bytes.
        cases = {
            "garbage": lambda i: refused(exchange(port, b"\x16\x03\x01 junk\r\n\r\n"), 400, None),
            "header over 1 MiB": lambda i: refused(exchange(port, big), 431, None),
            "body shorter, half-closed": lambda i: refused(exchange(
                port, put_head(self.path("broken/short-%d" % i), 1000) + b"x" * 500), 400),
            "body shorter, closed": lambda i: gone(
                put_head(self.path("broken/closed-%d" % i), 1000) + b"x" * 500),
            "more than declared": lambda i: refused(exchange(
                port, put_head(self.path("extra/%d" % i), 10) + b"0123456789\x00junk\r\n\r\n"),
                200),
            "broken aws-chunked frame": lambda i: refused(exchange(
                port, put_head(self.path("broken/frame-%d" % i), len(bad_frame),
                               STREAMING % 6, stream) + bad_frame), 400),
            "gone after connect": lambda i: gone(b""),
            "gone mid-head": lambda i: gone(put_head(self.path("broken/h-%d" % i), 100)[:30]),
            "gone after head": lambda i: gone(put_head(self.path("broken/ah-%d" % i), 100)),
            "gone mid-body": lambda i: gone(
                put_head(self.path("broken/b-%d" % i), 100000) + b"y" * 30000),
            "gone waiting for the answer": lambda i: gone(get_request(self.path("fixed"))),
        }

        def good(i):
            a = exchange(port, get_request(self.path("fixed")))
            return None if (a.status, a.body) == (200, b"fixed body") else "answered %r" % (a,)

        plan = list(cases.items()) + [("good", good)]
        failures, done, lock = [], collections.Counter(), threading.Lock()
        next_index = [0]
        deadline = time.monotonic() + 150

        def worker(count):
            while time.monotonic() < deadline:
                with lock:
                    i = next_index[0]
                    if i >= count:
                        return
                    next_index[0] += 1
                name, case = plan[i % len(plan)]
                try:
                    wrong = case(i)
                except OSError as e:
                    wrong = repr(e)
                with lock:
                    done[name] += 1
                    if wrong:
                        failures.append("%s #%d: %s" % (name, i, wrong))

        def run(count):
            next_index[0] = 0
            pool = [threading.Thread(target=worker, args=(count,)) for _ in range(threads)]
            for t in pool:
                t.start()
            for t in pool:
                t.join()

        def settled():
            """(descriptors other than pooled upstream connections, pooled ones, RSS) once
            the gateway has let go of the finished connections."""
            end = time.monotonic() + 5
            last = None
            while True:
                time.sleep(0.5)
                fds = descriptor_count(pid)
                pooled = upstream_sockets(pid, self.store_port)
                if (fds, pooled) == last or time.monotonic() > end:
                    return fds - pooled, pooled, rss_kib(pid)
                last = (fds, pooled)

        # A warm-up brings buffers and the upstream pool to their working size.
        run(len(plan) * 200)
        self.assertEqual(failures, [])
        done.clear()
        fds0, pooled0, rss0 = settled()
        t0 = time.monotonic()
        run(total)
        took = time.monotonic() - t0
        fds1, pooled1, rss1 = settled()
        faults = sum(n for name, n in done.items() if name != "good")
        print("\nFIGURES: requests=%d faults=%d failures=%d threads=%d time=%.1fs "
              "fds=%d->%d (+%d->%d pooled upstream) rss_kib=%d->%d%s"
              % (sum(done.values()), faults, len(failures), threads, took, fds0 + pooled0,
                 fds1 + pooled1, pooled0, pooled1, rss0, rss1,
                 " (sanitized)" if harness.SANITIZED else ""))
        self.assertEqual(sum(done.values()), total, "the run did not finish in time")
        self.assertEqual(failures[:20], [])
        self.assertLessEqual(fds1, fds0 + 2)
        # The pool keeps up to the peak of concurrent upstream exchanges, which outlive
        # clients that leave early; a leak per faulty request would be far more.
        self.assertLessEqual(pooled1, 2 * threads)
        if not harness.SANITIZED:
            # A leak of 1 KiB per faulty request would show.
            self.assertLess(rss1 - rss0, 8 * 1024)
        self.assertEqual(listing(self.store, self.bucket, "broken/"), {})
        extra = listing(self.store, self.bucket, "extra/")
        self.assertEqual(set(extra.values()), {10})
        self.assertServes()


class LimitsTest(unittest.TestCase):
    """Time limits and caps with short settings: every wait ends, and a crowd of idle or
    half-sent connections neither exhausts descriptors nor memory nor locks clients out."""

    LIMITS = ["--header-timeout", "1s", "--idle-timeout", "1s", "--body-timeout", "1s",
              "--send-timeout", "1s", "--upstream-timeout", "1s"]

    @classmethod
    def setUpClass(cls):
        cls.up = FakeUpstream()
        cls.gw = harness.Gateway(["--ombrix-endpoint", cls.up.url, "--access-key-id", "AKFAKE",
                                  "--secret-access-key", "fake-secret", *cls.LIMITS])

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        cls.up.stop()

    def test_every_wait_ends(self):
        # (name, bytes sent before the sender goes quiet, status, whether the upstream may
        # hold a whole upload)
        cases = [
            ("silent upstream", get_request("/fake/silent/x"), 504),
            ("stalled upload", put_head("/fake/ok/stalled", 1000) + b"x" * 500, 408),
            ("head never finished", b"GET /fake/ok/x HTTP/1.1\r\nHost: gw\r\n", 408),
            ("nothing ever sent", b"", 408),
        ]
        for name, sent, status in cases:
            with self.subTest(name):
                t0 = time.monotonic()
                s = connect(self.gw.port, timeout=10)
                s.sendall(sent)
                a = parse_answer(read_all(s))  # the gateway closes once it has answered
                s.close()
                self.assertEqual(a.status, status, a)
                self.assertLess(time.monotonic() - t0, 5)
        self.assertEqual(self.up.uploads["/fake/ok/stalled"], (500, False))
        # A kept-alive connection that sends nothing more is closed without an answer.
        s = connect(self.gw.port, timeout=10)
        s.sendall(get_request("/fake/ok/idle"))
        a = parse_answer(read_all(s))
        s.close()
        self.assertEqual((a.status, a.body, a.rest), (200, b"fine", b""))

    def test_an_answer_nobody_reads_is_cut(self):
        # The client reads nothing for a while: the gateway gives up the answer and the
        # store's connection with it, instead of holding both for as long as the client lives.
        s = connect(self.gw.port, timeout=10)
        try:
            s.sendall(get_request("/fake/big/unread"))
            end = time.monotonic() + 10
            while "/fake/big/unread" not in self.up.downloads and time.monotonic() < end:
                time.sleep(0.1)
            raw = read_all(s)
        finally:
            s.close()
        self.assertIs(self.up.downloads.get("/fake/big/unread"), False)
        a = parse_answer(raw)
        self.assertEqual((a.status, a.complete), (200, False))
        self.assertIn("took none of its answer in time", self.gw.stderr())
        a = exchange(self.gw.port, get_request("/fake/ok/after-unread"))
        self.assertEqual((a.status, a.body), (200, b"fine"), a)

    def test_crowds_of_idle_connections(self):
        # A descriptor limit of 128 allows 32 connections: 300 idle ones give way to newcomers
        # or are closed at once, and a client with a request is still served.
        limited = harness.Gateway(
            ["--ombrix-endpoint", self.up.url, "--access-key-id", "AKFAKE",
             "--secret-access-key", "fake-secret"],
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128)))
        crowd = []
        try:
            for _ in range(300):
                try:
                    crowd.append(connect(limited.port, timeout=5))
                except OSError:
                    pass
            time.sleep(0.5)
            a = exchange(limited.port, get_request("/fake/ok/through-the-crowd"))
            self.assertEqual((a.status, a.body), (200, b"fine"), a)
            self.assertLessEqual(descriptor_count(limited.proc.pid), 128)
            self.assertLess(limited.stderr().count("Accept error"), 5, limited.stderr())
        finally:
            for c in crowd:
                c.close()
            limited.stop()

    def test_unfinished_heads_stay_within_their_budget(self):
        # 150 heads of almost 1 MiB each, never finished, hold at most the 64 MiB budget:
        # past it they are answered 431 (or cut while still sending), and clients with a
        # request are still served. The default head time limit: sending them all may take
        # longer than this class's short one under the sanitizers.
        gw = harness.Gateway(["--ombrix-endpoint", self.up.url, "--access-key-id", "AKFAKE",
                              "--secret-access-key", "fake-secret"])
        try:
            self.unfinished_heads(gw)
        finally:
            gw.stop()

    def unfinished_heads(self, gw):
        before = rss_kib(gw.proc.pid)
        heads, refused = [], 0
        try:
            for _ in range(150):
                s = connect(gw.port, timeout=5)
                heads.append(s)
                try:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: gw\r\nX-Big: " + b"a" * (MiB - 4096))
                except OSError:
                    refused += 1
            time.sleep(0.3)
            grown = rss_kib(gw.proc.pid) - before
            a = exchange(gw.port, get_request("/fake/ok/beside-the-heads"))
            self.assertEqual(a.status, 200, a)
            try:
                last = heads[-1].recv(12)
            except OSError:
                last = b"reset"
        finally:
            for s in heads:
                s.close()
        print("unfinished heads: RSS grew by %d KiB" % grown, file=sys.stderr)
        if not harness.SANITIZED:  # its allocator keeps what is freed for a while
            self.assertLess(grown, 100 * 1024, "RSS grew by %d KiB" % grown)
        self.assertTrue(refused > 0 or last in (b"HTTP/1.1 431", b"reset", b""), last)


class FlakySts:
    """AssumeRoleWithLDAPIdentity on loopback, handing out the store's own keys for one second
    at a time, or failing as told by `mode`. It can stop listening and come back on the same
    port."""

    VALID = 1.0  # seconds the keys it hands out are good for

    def __init__(self, access, secret):
        self.access, self.secret = access, secret
        self.mode, self.delay, self.calls = "ok", 0.0, 0
        self.port, self.server = 0, None
        self.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def document(self, namespace=STS_NS, credentials=True):
        expires = (datetime.datetime.now(datetime.timezone.utc)
                   + datetime.timedelta(seconds=self.VALID))
        keys = ("<Credentials><AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
                "<SessionToken></SessionToken><Expiration>%s</Expiration></Credentials>"
                % (self.access, self.secret, expires.strftime("%Y-%m-%dT%H:%M:%S.%fZ"))
                if credentials else "")
        return ('<AssumeRoleWithLDAPIdentityResponse xmlns="%s"><AssumeRoleWithLDAPIdentityResult>'
                '%s</AssumeRoleWithLDAPIdentityResult><ResponseMetadata><RequestId>1</RequestId>'
                '</ResponseMetadata></AssumeRoleWithLDAPIdentityResponse>' % (namespace, keys))

    def answer(self):
        """(status, body), or None to hang up without a word."""
        return {
            "ok": lambda: (200, self.document()),
            "hang up": lambda: None,
            "not XML": lambda: (200, "<<< certainly not xml"),
            "wrong namespace": lambda: (200, self.document("urn:not-sts")),
            "HTML error page": lambda: (500, "<html><body>Internal error</body></html>"),
            "no credentials": lambda: (200, self.document(credentials=False)),
        }[self.mode]()

    def start(self):
        sts = self

        class Handler(harness.QuietHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                sts.calls += 1
                time.sleep(sts.delay)
                got = sts.answer()
                if got is None:
                    self.close_connection = True
                    return
                self.reply(*got)

        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join(timeout=10)
            self.server = None


class StsFaultTest(unittest.TestCase):
    def setUp(self):
        e = harness.Store.env()
        self.bucket = harness.unique("faults-sts")
        self.store = store_client()
        self.store.create_bucket(Bucket=self.bucket)
        self.store.put_object(Bucket=self.bucket, Key="k", Body=b"via sts")
        self.addCleanup(empty_and_delete, self.store, self.bucket)
        self.sts = FlakySts(e["RGW_ACCESS_KEY"], e["RGW_SECRET_KEY"])
        self.addCleanup(self.sts.stop)
        fd, path = tempfile.mkstemp(prefix="tarvel-e2e-sts-", suffix=".yaml")
        self.addCleanup(os.unlink, path)
        with os.fdopen(fd, "w") as f:
            f.write("ldap:\n  sts_endpoint: %s\n  username: u\n  password: p\n" % self.sts.url)
        self.gw = harness.Gateway(["--ombrix-endpoint", e["RGW_ENDPOINT"], "--creds-file", path,
                                   "--reload-interval", "0"])
        self.addCleanup(self.gw.stop)

    def get(self):
        t0 = time.monotonic()
        a = exchange(self.gw.port, get_request("/%s/k" % self.bucket), timeout=60)
        return a, time.monotonic() - t0

    def assertServed(self):
        a, took = self.get()
        self.assertEqual((a.status, a.body), (200, b"via sts"), a)
        return took

    def expire(self):
        # The keys in the gateway's hands run out; the next request asks the STS again.
        time.sleep(FlakySts.VALID + 0.1)

    def test_sts_faults_and_recovery(self):
        self.assertServed()
        self.expire()
        phases = [
            ("down", r"connecting to 127\.0\.0\.1:%d: Connection refused" % self.sts.port),
            ("hang up", r"read response: "),
            ("not XML", r"xml: not well-formed"),
            ("wrong namespace", r"expected element <AssumeRoleWithLDAPIdentityResponse> in "
                                r"namespace \"%s\" but have \"urn:not-sts\"" % re.escape(STS_NS)),
            ("HTML error page", r"xml: "),
        ]
        for mode, reason in phases:
            with self.subTest(mode):
                if mode == "down":
                    self.sts.stop()
                elif self.sts.server is None:
                    self.sts.start()
                self.sts.mode = mode
                for _ in range(3):
                    a, _ = self.get()
                    self.assertEqual(a.status, 403, a)
                    self.assertTrue(a.body.startswith(b"Failed to get credentials: "), a)
                    self.assertRegex(a.body.decode(), reason)
        # Back again: served without restarting the gateway.
        self.sts.mode = "ok"
        calls = self.sts.calls
        self.assertServed()
        self.assertEqual(self.sts.calls, calls + 1)
        # Slow but within the gateway's 30 s bound: the answer is waited for and used.
        self.expire()
        self.sts.delay = 3.0
        self.assertGreaterEqual(self.assertServed(), 3.0)

    def test_sts_answer_without_keys_is_refused(self):
        # A 200 answer with no keys in it would send the request out unsigned.
        self.sts.mode = "no credentials"
        a, _ = self.get()
        self.assertEqual(a.status, 403, a)
        self.assertTrue(a.body.startswith(b"Failed to get credentials: "), a)


def restore(path, data):
    if os.path.isdir(path):
        os.rmdir(path)
    write_atomically(path, data)


def write_in_place(path, data):
    with open(path, "wb") as f:
        f.write(data)


def replace_by_directory(path):
    os.unlink(path)
    os.mkdir(path)


class SseTraffic:
    """Round trips through the gateway in background threads, each also reading an object
    stored before the faults began: it reads back only with the same SSE-C key."""

    def __init__(self, url, bucket, threads=2):
        self.url, self.bucket = url, bucket
        self.ok, self.failures = 0, []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(n,), daemon=True)
                         for n in range(threads)]

    def _run(self, n):
        s3 = s3_client(self.url)
        i = 0
        while not self._stop.is_set():
            key, body = "t-%d-%d" % (n, i % 5), b"round %d" % i
            try:
                s3.put_object(Bucket=self.bucket, Key=key, Body=body)
                got = s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()
                fixed = s3.get_object(Bucket=self.bucket, Key="fixed")["Body"].read()
                if (got, fixed) != (body, b"stored first"):
                    self.failures.append("%s: got %r, %r" % (key, got, fixed))
                self.ok += 1
            except Exception as e:  # noqa: BLE001  (every failure counts)
                self.failures.append("%s: %s" % (key, e))
            i += 1

    def progress(self, rounds=3, timeout=15):
        target = self.ok + rounds
        deadline = time.monotonic() + timeout
        while self.ok < target and time.monotonic() < deadline and not self.failures:
            time.sleep(0.05)
        return self.ok >= target

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=60)


class FileFaultTest(unittest.TestCase):
    """The credentials file and the SSE-C key file break in every way while requests run and
    SIGHUPs pour in: the last good values stay in use, and the next good file is taken."""

    def setUp(self):
        e = harness.Store.env()
        self.dir = tempfile.mkdtemp(prefix="tarvel-e2e-files-")
        self.addCleanup(self._remove_dir)
        self.uid, self.access_a, self.secret_a = harness.Store.new_key()
        _, self.access_b, self.secret_b = harness.Store.new_key()
        self.addCleanup(self._remove_keys)
        self.key1, self.key2 = os.urandom(32), os.urandom(32)
        self.creds = os.path.join(self.dir, "creds.yaml")
        self.sse = os.path.join(self.dir, "sse.key")
        self.creds_a = self.creds_doc(self.access_a, self.secret_a)
        write_atomically(self.creds, self.creds_a)
        write_atomically(self.sse, self.key1)
        self.direct = store_client(https=True)
        self.bucket = harness.unique("faults-files")
        self.direct.create_bucket(Bucket=self.bucket)
        self.addCleanup(empty_and_delete, self.direct, self.bucket)
        self.gw = harness.Gateway(["--ombrix-endpoint", e["RGW_HTTPS_ENDPOINT"],
                                   "--ombrix-cacert-file", e["RGW_CA_FILE"],
                                   "--creds-file", self.creds, "--sse-file", self.sse,
                                   "--reload-interval", "200ms", "--verbose"])
        self.addCleanup(self.gw.stop)
        s3_client(self.gw.url).put_object(Bucket=self.bucket, Key="fixed", Body=b"stored first")

    @staticmethod
    def creds_doc(access, secret):
        return ("static:\n  access_key_id: %s\n  secret_access_key: %s\n"
                % (access, secret)).encode()

    def _remove_dir(self):
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            os.rmdir(path) if os.path.isdir(path) else os.unlink(path)
        os.rmdir(self.dir)

    def _remove_keys(self):
        for access in (self.access_a, self.access_b):
            try:
                harness.Store.remove_key(self.uid, access)
            except Exception:  # noqa: BLE001  (already removed by the test)
                pass

    @staticmethod
    def cut_in_half(path):
        with open(path, "rb") as f:
            data = f.read()
        write_in_place(path, data[:len(data) // 2])

    def storm(self, count=200):
        for _ in range(count):
            os.kill(self.gw.proc.pid, signal.SIGHUP)

    def test_broken_files_under_sighup_storms(self):
        faults = [
            ("deleted", os.unlink),
            ("half written", self.cut_in_half),
            ("emptied", lambda p: write_in_place(p, b"")),
            ("replaced by a directory", replace_by_directory),
        ]
        with SseTraffic(self.gw.url, self.bucket) as traffic:
            self.assertTrue(traffic.progress(), traffic.failures)
            for name, fault in faults:
                with self.subTest(name):
                    err = self.gw.stderr()
                    kept = (len(CREDS_KEPT.findall(err)), len(SSE_KEPT.findall(err)))
                    fault(self.creds)
                    fault(self.sse)
                    self.storm()
                    wait_for(self.gw, CREDS_KEPT, kept[0] + 1, timeout=5)
                    wait_for(self.gw, SSE_KEPT, kept[1] + 1, timeout=5)
                    self.storm()
                    time.sleep(0.5)  # ticks too find the broken files
                    self.assertTrue(traffic.progress(), traffic.failures)
                    restore(self.creds, self.creds_a)
                    restore(self.sse, self.key1)
                    self.assertEqual(traffic.failures, [])
            self.assertTrue(traffic.progress(), traffic.failures)
        self.assertEqual(traffic.failures, [])

        # The next good files, written during a storm, are taken: the old key pair is retired
        # and objects are now sealed with the new SSE-C key.
        write_atomically(self.creds, self.creds_doc(self.access_b, self.secret_b))
        write_atomically(self.sse, self.key2)
        self.storm()
        wait_for(self.gw, 'Reloaded SSE-C key from file "%s" (MD5 %s)'
                 % (self.sse, hashlib.md5(self.key2).hexdigest()), 1, timeout=5)
        harness.Store.remove_key(self.uid, self.access_a)
        s3 = s3_client(self.gw.url)
        deadline = time.monotonic() + 5
        while True:
            try:
                s3.put_object(Bucket=self.bucket, Key="after", Body=b"new key")
                break
            except botocore.exceptions.ClientError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        got = self.direct.get_object(Bucket=self.bucket, Key="after", SSECustomerAlgorithm="AES256",
                                     SSECustomerKey=self.key2)["Body"].read()
        self.assertEqual(got, b"new key")
        with self.assertRaises(botocore.exceptions.ClientError):
            s3.get_object(Bucket=self.bucket, Key="fixed")

    def test_fifo_in_place_of_a_file(self):
        # A FIFO there (a named pipe, or --creds-file <(...)) must not hold the reload loop:
        # later good files and SIGHUPs are still heeded.
        for name, path, new, loaded in (
                ("sse", self.sse, self.key2, 'Reloaded SSE-C key from file "%s" (MD5 %s)'
                 % (self.sse, hashlib.md5(self.key2).hexdigest())),
                ("creds", self.creds, self.creds_doc(self.access_b, self.secret_b),
                 'Reloaded LDAP configuration from file "%s"' % self.creds)):
            with self.subTest(name):
                fifo = os.path.join(self.dir, name + ".fifo")
                os.mkfifo(fifo)
                self.addCleanup(self._release, fifo)
                seen = self.gw.stderr().count(loaded)
                os.link(fifo, path + ".tmp")
                os.rename(path + ".tmp", path)
                time.sleep(0.5)  # a tick opens it
                write_atomically(path, new)
                self.storm(5)
                wait_for(self.gw, loaded, seen + 1, timeout=3)

    @staticmethod
    def _release(fifo):
        # A writer lets a reload stuck in open() go on (and find the pipe empty).
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # nobody waits on it
        os.unlink(fifo)
