"""The admin listener, the metrics, readiness and the access log, against the real store: a
scripted mix of requests must show up in /metrics as exactly those counts (checked by promtool
as well), /readyz must follow the STS endpoint, and the access log must hold one line per
request, with no secret, across a rotation."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
from http.server import ThreadingHTTPServer

import awschunked as ac
import harness
from test_credentials import FakeSts

AUTH = {"Authorization": ac.AUTH, "X-Amz-Date": "20260101T000000Z",
        "X-Amz-Content-Sha256": "UNSIGNED-PAYLOAD"}


class Relay(harness.Listener):
    """A TCP relay in front of the store that can be taken down and brought back on the same
    port: an upstream that is down, then back."""

    def __init__(self, target):
        self.target = target
        super().__init__()

    def handle(self, c):
        u = socket.create_connection(self.target, timeout=10)
        self.track(u)
        threading.Thread(target=self._pump, args=(u, c), daemon=True).start()
        self._pump(c, u)

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                b = src.recv(65536)
                if not b:
                    break
                dst.sendall(b)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class SwitchableSts(FakeSts):
    """The fake STS with switches: failing calls answer 500, and the endpoint can go down
    (its listener closed) and come back on the same port. Its credentials last `lifetime`."""

    def __init__(self, access, secret, password, lifetime):
        super().__init__(access, secret, password)
        self.failing = False
        self.serving = True
        self.handler = self.server.RequestHandlerClass
        sts = self

        def success(access, secret, token):
            expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + lifetime))
            return re.sub("<Expiration>[^<]*</Expiration>",
                          "<Expiration>%s</Expiration>" % expires,
                          FakeSts.success(access, secret, token))

        self.success = success
        answer = self.handler.do_POST

        def do_POST(handler):
            if not sts.failing:
                return answer(handler)
            handler.rfile.read(int(handler.headers.get("Content-Length", 0)))
            sts.calls.append({"failed": True})
            handler.reply(500, "<ErrorResponse><Error><Code>InternalError</Code>"
                               "<Message>unavailable</Message></Error></ErrorResponse>")

        self.handler.do_POST = do_POST

    def down(self):
        self.close()
        self.serving = False

    def up(self):
        port = int(self.url.rsplit(":", 1)[1])
        self.server = ThreadingHTTPServer(("127.0.0.1", port), self.handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.serving = True

    def close_if_up(self):
        if self.serving:
            self.close()


def request(url, method, path, body=None, headers=None):
    """(status, response head fields) of one request on a connection of its own."""
    import http.client
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    try:
        h = dict(AUTH)
        h.update(headers or {})
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def scrape(gw_admin):
    status, body = harness.http_get("http://%s/metrics" % gw_admin)
    assert status == 200, status
    return body.decode()


def value(text, series):
    m = re.search("^" + re.escape(series) + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def wait_until(check, timeout=15):
    deadline = time.time() + timeout
    while True:
        got = check()
        if got or time.time() > deadline:
            return got
        time.sleep(0.05)


class ObservabilityTest(unittest.TestCase):
    PASSWORD = "obs-ldap-pw-secret"

    def setUp(self):
        self.store = harness.Store.env()
        self.dir = tempfile.mkdtemp(prefix="tarvel-e2e-obs-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        host, port = urllib.parse.urlsplit(self.store["RGW_ENDPOINT"]).netloc.split(":")
        self.relay = Relay((host, int(port)))
        self.addCleanup(self.relay.stop)

    def sts(self, lifetime):
        sts = SwitchableSts(self.store["RGW_ACCESS_KEY"], self.store["RGW_SECRET_KEY"],
                            self.PASSWORD, lifetime)
        self.addCleanup(sts.close_if_up)
        return sts

    def creds_file(self, sts, policy=""):
        path = os.path.join(self.dir, "creds.yaml")
        harness.write_atomically(path, "ldap:\n  sts_endpoint: %s\n  username: u\n  password: %s\n%s"
                                 % (sts.url, self.PASSWORD, policy))
        return path

    def gateway(self, creds, *extra, upstream=None):
        admin = "127.0.0.1:%d" % harness.free_port()
        gw = harness.Gateway(["--ombrix-endpoint", upstream or self.relay.url,
                              "--creds-file", creds, "--reload-interval", "0",
                              "--metrics-endpoint", admin, *extra])
        self.addCleanup(gw.stop)
        return gw, admin

    def test_metrics_count_a_scripted_mix(self):
        sts = self.sts(3600)
        gw, admin = self.gateway(self.creds_file(sts))
        bucket = harness.unique("obs")
        url = gw.url
        expected = {}

        def expect(method, status, got):
            self.assertEqual(got, status, method)
            expected[(method, str(status))] = expected.get((method, str(status)), 0) + 1

        expect("PUT", 200, request(url, "PUT", "/" + bucket))
        expect("PUT", 200, request(url, "PUT", "/%s/plain" % bucket, body=b"x" * 1024))
        expect("GET", 200, request(url, "GET", "/%s/plain" % bucket))
        status, _ = ac.put(url, bucket, "streamed", ac.pattern(200000), 200000)
        expect("PUT", 200, status)
        expect("TRACE", 405, request(url, "TRACE", "/%s/plain" % bucket))
        # A reload installs new credentials; the STS then fails their first retrieval.
        sts.failing = True
        self.creds_file(sts, "  policy: '{}'\n")
        gw.hup()
        self.assertTrue(wait_until(lambda: value(scrape(admin),
            'tarvel_gw_reloads_total{result="success",source="credentials_file"}') == 1))
        expect("GET", 403, request(url, "GET", "/%s/plain" % bucket))
        sts.failing = False
        expect("HEAD", 200, request(url, "HEAD", "/%s/plain" % bucket))
        # The upstream goes away: its kept connections close and a new one is refused.
        self.relay.stop()
        expect("GET", 502, request(url, "GET", "/%s/plain" % bucket))
        self.relay.start()
        for key in ("plain", "streamed"):
            expect("DELETE", 204, request(url, "DELETE", "/%s/%s" % (bucket, key)))
        expect("DELETE", 204, request(url, "DELETE", "/" + bucket))

        text = scrape(admin)
        seen = {(m.group(2), m.group(1)): float(m.group(3)) for m in re.finditer(
            r'^tarvel_gw_requests_total\{code="(\d+)",method="(\w+)"\} (\S+)$', text, re.M)}
        trace = {k: v for k, v in seen.items() if k[0] == "other"}
        self.assertEqual(trace, {("other", "405"): 1})
        seen.pop(("other", "405"))
        expected.pop(("TRACE", "405"))
        self.assertEqual(seen, expected)
        exact = {
            'tarvel_gw_refused_requests_total{reason="method"}': 1,
            'tarvel_gw_refused_requests_total{reason="credentials"}': 1,
            'tarvel_gw_refused_requests_total{reason="framing"}': 0,
            'tarvel_gw_upstream_failures_total{reason="connect"}': 1,
            'tarvel_gw_upstream_failures_total{reason="reset"}': 0,
            'tarvel_gw_upstream_failures_total{reason="timeout"}': 0,
            'tarvel_gw_streaming_uploads_reframed_total': 1,
            'tarvel_gw_credential_renewals_total{result="success"}': 2,
            'tarvel_gw_credential_renewals_total{result="failure"}': 1,
            'tarvel_gw_reloads_total{result="success",source="credentials_file"}': 1,
            'tarvel_gw_reloads_total{result="failure",source="credentials_file"}': 0,
            'tarvel_gw_requests_in_flight': 0,
            'tarvel_gw_request_duration_seconds_count': sum(expected.values()) + 1,
        }
        for series, want in exact.items():
            self.assertEqual(value(text, series), want, series)
        self.assertEqual(sum(1 for c in sts.calls if c.get("failed")), 1)
        self.assertEqual(sum(1 for c in sts.calls if not c.get("failed")), 2)
        expiry = value(text, "tarvel_gw_credentials_expiry_timestamp_seconds")
        self.assertAlmostEqual(expiry, time.time() + 3600, delta=120)
        self.assertGreater(value(text, "tarvel_gw_client_received_bytes_total"), 201024)
        self.assertGreater(value(text, "tarvel_gw_upstream_sent_bytes_total"), 201024)
        self.assertGreater(value(text, "tarvel_gw_client_sent_bytes_total"), 1024)
        self.assertGreater(value(text, "tarvel_gw_upstream_received_bytes_total"), 1024)
        self.assertGreater(value(text, "process_resident_memory_bytes"), 1 << 20)
        p = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())
        for secret in (self.PASSWORD, self.store["RGW_SECRET_KEY"]):
            self.assertNotIn(secret, text)

    def test_admin_paths(self):
        sts = self.sts(3600)
        gw, admin = self.gateway(self.creds_file(sts))
        for path, status, body in (("/healthz", 200, b"ok\n"), ("/readyz", 200, b"ok\n"),
                                   ("/metrics/", 404, None), ("/bucket/metrics", 404, None),
                                   ("/", 404, None)):
            got, text = harness.http_get("http://%s%s" % (admin, path))
            self.assertEqual(got, status, path)
            if body is not None:
                self.assertEqual(text, body, path)
        # The S3 listener knows nothing of these paths: they are keys like any other.
        self.assertEqual(request(gw.url, "GET", "/metrics"), 404)

    def test_readyz_follows_the_sts_endpoint(self):
        sts = self.sts(3)  # renewed after 80% of its life
        _, admin = self.gateway(self.creds_file(sts))
        ready = "http://%s/readyz" % admin
        self.assertEqual(harness.http_get(ready)[0], 200)
        sts.down()

        def not_ready():
            status, body = harness.http_get(ready)
            return body.decode() if status == 503 else None

        why = wait_until(not_ready)
        self.assertTrue(why, "never 503 while the STS endpoint was down")
        self.assertTrue(why.startswith("credentials: "), why)
        self.assertEqual(why.count("\n"), 1)
        self.assertNotIn(self.PASSWORD, why)
        sts.up()
        self.assertTrue(wait_until(lambda: harness.http_get(ready)[0] == 200))


# Every secret-bearing shape of request the suite knows, each with a value that must never be
# written down: the client's own signature and keys, tokens, presigned URLs of both versions,
# SSE-C keys, and the gateway's own password and keys.
CLIENT_SIG = "5167" * 16
SECRET_SHAPES = [
    ("PUT", "/{b}/signed", {"Authorization": "AWS4-HMAC-SHA256 Credential=client-akid-secret/"
                            "20260101/us-east-1/s3/aws4_request, SignedHeaders=host, "
                            "Signature=" + CLIENT_SIG}, b"payload"),
    ("GET", "/{b}/signed", {"X-Amz-Security-Token": "client-session-token-secret"}, None),
    ("GET", "/{b}/signed?versionId=null&X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=presign-akid-secret%2F20260101%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host"
            "&X-Amz-Security-Token=presign-token-secret&X-Amz-Signature=presign-sig-secret",
     {}, None),
    ("GET", "/{b}/signed?AWSAccessKeyId=v2-akid-secret&Expires=1900000000"
            "&Signature=v2-sig-secret%3D", {}, None),
    ("GET", "/{b}/signed?x-AMZ-credential=odd-case-secret&X%2DAmz%2DSignature=encoded-secret",
     {}, None),
    ("HEAD", "/{b}/signed", {
        "x-amz-server-side-encryption-customer-algorithm": "AES256",
        "x-amz-server-side-encryption-customer-key": "c3NlYy1jbGllbnQta2V5LXNlY3JldC0zMmJ5dGVzISE=",
        "x-amz-server-side-encryption-customer-key-MD5": "sseckeymd5secretvalue=="}, None),
    ("TRACE", "/{b}/signed", {}, None),
    ("GET", "/{b}?list-type=2&continuation-token=abc&max-keys=5&prefix=si", {}, None),
]
SECRETS = [CLIENT_SIG, "client-akid-secret", "client-session-token-secret", "presign-akid-secret",
           "presign-token-secret", "presign-sig-secret", "v2-akid-secret", "v2-sig-secret",
           "odd-case-secret", "encoded-secret", "c3NlYy1jbGllbnQta2V5LXNlY3JldC0zMmJ5dGVzISE=",
           "sseckeymd5secretvalue"]


def log_lines(path):
    try:
        with open(path, "rb") as f:
            return [json.loads(line) for line in f.read().splitlines()]
    except FileNotFoundError:
        return []


class AccessLogTest(unittest.TestCase):
    PASSWORD = ObservabilityTest.PASSWORD

    setUp = ObservabilityTest.setUp
    sts = ObservabilityTest.sts
    creds_file = ObservabilityTest.creds_file
    gateway = ObservabilityTest.gateway

    def test_one_line_per_request_and_no_secret(self):
        log = os.path.join(self.dir, "access.log")
        sts = self.sts(3600)
        gw, _ = self.gateway(self.creds_file(sts), "--access-log", log)
        bucket = harness.unique("obslog")
        sent = [("PUT", "/" + bucket, 200)]
        self.assertEqual(request(gw.url, "PUT", "/" + bucket), 200)
        for method, target, headers, body in SECRET_SHAPES:
            target = target.format(b=bucket)
            sent.append((method, target, request(gw.url, method, target, body=body,
                                                 headers=headers)))
        status, _ = ac.put(gw.url, bucket, "streamed", ac.pattern(100000), 100000)
        sent.append(("PUT", "/%s/streamed" % bucket, status))
        for key in ("signed", "streamed"):
            sent.append(("DELETE", "/%s/%s" % (bucket, key),
                         request(gw.url, "DELETE", "/%s/%s" % (bucket, key))))
        sent.append(("DELETE", "/" + bucket, request(gw.url, "DELETE", "/" + bucket)))

        self.assertTrue(wait_until(lambda: len(log_lines(log)) >= len(sent)))
        lines = log_lines(log)
        self.assertEqual(len(lines), len(sent))
        with open(log) as f:
            raw = f.read()
        for secret in SECRETS + [self.PASSWORD, self.store["RGW_SECRET_KEY"],
                                 self.store["RGW_ACCESS_KEY"]]:
            self.assertNotIn(secret, raw)
        for line, (method, target, status) in zip(lines, sent):
            path, _, query = target.partition("?")
            self.assertEqual(list(line), ["time", "client", "method", "path", "query", "status",
                                          "bytes_in", "bytes_out", "duration_ms", "upstream_ms",
                                          "request_id", "reason"])
            self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertRegex(line["client"], r"^127\.0\.0\.1:\d+$")
            self.assertEqual((line["method"], line["path"], line["status"]),
                             (method, path, status))
            self.assertGreater(line["bytes_in"], 0)
            self.assertGreater(line["bytes_out"], 0)
            if method == "TRACE":
                self.assertIsNone(line["upstream_ms"])
                self.assertIn("TRACE", line["reason"])
                continue
            self.assertEqual(line["reason"], "")
            self.assertTrue(line["request_id"], line)
            self.assertLessEqual(line["upstream_ms"], line["duration_ms"])
        queries = {l["query"] for l in lines}
        self.assertIn("versionId=null", queries)
        self.assertIn("Expires=1900000000", queries)
        self.assertIn("list-type=2&continuation-token=abc&max-keys=5&prefix=si", queries)
        streamed = [l for l in lines if l["path"].endswith("/streamed") and l["method"] == "PUT"]
        self.assertGreater(streamed[0]["bytes_in"], 100000, streamed)  # framing included

    def test_rotation_by_rename_and_sighup_loses_nothing(self):
        log = os.path.join(self.dir, "access.log")
        sts = self.sts(3600)
        gw, _ = self.gateway(self.creds_file(sts), "--access-log", log)
        bucket = harness.unique("obsrot")
        self.assertEqual(request(gw.url, "PUT", "/" + bucket), 200)
        self.addCleanup(request, gw.url, "DELETE", "/" + bucket)
        stop = threading.Event()
        count = [1]

        def traffic():
            while not stop.is_set():
                request(gw.url, "HEAD", "/" + bucket)
                count[0] += 1

        t = threading.Thread(target=traffic)
        t.start()
        try:
            self.assertTrue(wait_until(lambda: len(log_lines(log)) >= 20))
            os.rename(log, log + ".1")
            gw.hup()
            self.assertTrue(wait_until(lambda: len(log_lines(log)) >= 20))
        finally:
            stop.set()
            t.join(timeout=30)
        self.assertTrue(wait_until(
            lambda: len(log_lines(log + ".1")) + len(log_lines(log)) >= count[0]))
        old, new = log_lines(log + ".1"), log_lines(log)
        self.assertEqual(len(old) + len(new), count[0])
        self.assertLessEqual(old[-1]["time"], new[0]["time"])

    def test_standard_output_after_the_start_up_line(self):
        sts = self.sts(3600)
        gw, _ = self.gateway(self.creds_file(sts), "--access-log", "-", "--exit-endpoint")
        self.assertEqual(request(gw.url, "GET", "/no-such-bucket-%d/k" % os.getpid()), 404)
        self.assertEqual(harness.http_get(gw.url + "/ombrix/tarvel-gw/exit")[0], 202)
        self.assertEqual(gw.wait(), 0)
        lines = gw.stdout.decode().split("\n")
        self.assertTrue(lines[0].startswith("proxy server started at "), lines)
        logged = [json.loads(l) for l in lines[1:] if l]
        self.assertEqual([(l["method"], l["status"]) for l in logged], [("GET", 404), ("GET", 202)])
