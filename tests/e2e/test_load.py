"""Load through the built gateway into the real store: hundreds of concurrent keep-alive
clients mix small GETs, large GETs and signed streaming uploads while the credentials file is
rotated under them (alternating key pairs and file formats, a SIGHUP after each write). Every
upload is read back and compared by SHA-256; no request may fail; the gateway's resident
memory must stay flat and bounded; it must then shut down cleanly through its exit endpoint.

TARVEL_LOAD_SECONDS and TARVEL_LOAD_CLIENTS set the duration (180 s; 60 s under the sanitizers,
TARVEL_SANITIZE) and the number of clients (256; 128 under the sanitizers)."""

import collections
import hashlib
import http.client
import json
import os
import random
import shutil
import tempfile
import threading
import time
import unittest

import boto3
from botocore.config import Config

import awschunked as ac
import harness
from harness import write_atomically

KiB = 1 << 10
MiB = 1 << 20
SECONDS = float(os.environ.get("TARVEL_LOAD_SECONDS", "60" if harness.SANITIZED else "180"))
# Sanitized requests are several times slower: half the clients keep each one's wait short.
CLIENTS = int(os.environ.get("TARVEL_LOAD_CLIENTS", "128" if harness.SANITIZED else "256"))
ROTATE_EVERY = 2.0
# Objects stay below the store's 4 MiB head object, so a delete frees them at once instead of
# leaving tails to its garbage collector (the store keeps everything in 2 GiB of memory).
MAX_UPLOAD = 3 * MiB + MiB // 2
LARGE_SIZES = (2 * MiB + 1, 3 * MiB + 7, 4 * MiB)
SMALL_COUNT = 64
# Sizes around the client's and the gateway's chunk boundaries, beside random ones.
EDGE_SIZES = (1, 1023, 8191, 8192, 65535, 65536, 65537, 131073, MiB, MiB + 1, MAX_UPLOAD)
CLIENT_CHUNKS = (8192, 65536, 100003, 131072)
# The store refuses the -TRAILER markers, so only the plain ones are sent.
MARKERS = (ac.HMAC, ac.HMAC, ac.HMAC, ac.ECDSA)
FLAT_SLACK_KIB = 8 * 1024
RSS_LIMIT_KIB = 100 * 1024
HUP = "SIGHUP received - request to refresh creds"
RELOADED = "Reloaded LDAP configuration from file"
EXIT_PATH = "/ombrix/tarvel-gw/exit"
HEADERS = {"Authorization": ac.AUTH, "X-Amz-Date": "20260101T000000Z"}


def creds_doc(access, secret, as_json):
    if as_json:
        return json.dumps({"static": {"access_key_id": access, "secret_access_key": secret}})
    return "static:\n  access_key_id: %s\n  secret_access_key: %s\n" % (access, secret)


def frame(payload, chunk, marker):
    """The aws-chunked body of `payload`, with fake signatures (the gateway re-signs)."""
    sig = ac.fake_sig(marker).encode()
    mv = memoryview(payload)
    parts = []
    for off in range(0, len(mv), chunk):
        piece = mv[off:off + chunk]
        parts += [b"%x;chunk-signature=%s\r\n" % (len(piece), sig), piece, b"\r\n"]
    parts.append(b"0;chunk-signature=%s\r\n\r\n" % sig)
    return b"".join(parts)


def stderr_text(gw):
    # pread leaves the offset the gateway writes at alone.
    fd, out, off = gw.errfile.fileno(), [], 0
    while True:
        b = os.pread(fd, 1 << 20, off)
        if not b:
            return b"".join(out).decode(errors="replace")
        out.append(b)
        off += len(b)


def quiet(log):
    """The gateway's log without its line per request."""
    return "\n".join(l for l in log.splitlines() if not l.startswith("Proxying request"))[-4000:]


def vm_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Load:
    """The clients' shared tallies. Failures and corruptions keep their first examples."""

    def __init__(self, port, bucket, small, large, deadline):
        self.port, self.bucket, self.small, self.large = port, bucket, small, large
        self.deadline = deadline
        self.lock = threading.Lock()
        self.requests = collections.Counter()
        self.up = self.down = 0
        self.failed = self.corrupted = 0
        self.examples = []
        # Uploads are slices of this at random offsets, prefixed with their own name.
        self.pool = random.Random(7).randbytes(MAX_UPLOAD + MiB)

    def note(self, kind, up=0, down=0):
        with self.lock:
            self.requests[kind] += 1
            self.up += up
            self.down += down

    def fail(self, what, corrupt=False):
        with self.lock:
            if corrupt:
                self.corrupted += 1
            else:
                self.failed += 1
            if len(self.examples) < 20:
                self.examples.append(("CORRUPTED " if corrupt else "FAILED ") + what)

    def client(self, n):
        rng = random.Random(1000 + n)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        seq = 0
        try:
            while time.monotonic() < self.deadline:
                seq += 1
                what = "client %d op %d" % (n, seq)
                try:
                    r = rng.random()
                    if r < 0.55:
                        key, digest, size = rng.choice(self.small)
                        self.get(conn, "small_get", key, size, digest)
                    elif r < 0.70:
                        key, digest, size = rng.choice(self.large)
                        self.get(conn, "large_get", key, size, digest)
                    else:
                        self.upload(conn, rng, "up/%d/%d" % (n, seq))
                except (OSError, http.client.HTTPException) as e:
                    self.fail("%s: %s: %r" % (what, type(e).__name__, e))
                    conn.close()
        finally:
            conn.close()

    def get(self, conn, kind, key, size, digest):
        conn.request("GET", "/%s/%s" % (self.bucket, key),
                     headers=dict(HEADERS, **{"X-Amz-Content-Sha256": "UNSIGNED-PAYLOAD"}))
        r = conn.getresponse()
        body = r.read()
        self.note(kind, down=len(body))
        if r.status != 200:
            self.fail("%s %s: %d %r" % (kind, key, r.status, body[:300]))
        elif len(body) != size or hashlib.sha256(body).hexdigest() != digest:
            self.fail("%s %s: %d bytes, wanted %d" % (kind, key, len(body), size), corrupt=True)

    def upload(self, conn, rng, key):
        size = (rng.choice(EDGE_SIZES) if rng.random() < 0.4
                else int(2 ** rng.uniform(0, 21.8)))
        size = max(1, min(size, MAX_UPLOAD))
        off = rng.randrange(len(self.pool) - size)
        payload = (key.encode() + b":" + self.pool[off:off + size])[:size]
        digest = hashlib.sha256(payload).hexdigest()
        marker, chunk = rng.choice(MARKERS), rng.choice(CLIENT_CHUNKS)
        body = frame(payload, chunk, marker)
        chunked = rng.random() < 0.3
        path = "/%s/%s" % (self.bucket, key)
        conn.putrequest("PUT", path, skip_accept_encoding=True)
        for k, v in dict(HEADERS, **{"X-Amz-Content-Sha256": marker,
                                     "Content-Encoding": "aws-chunked",
                                     "X-Amz-Decoded-Content-Length": str(size)}).items():
            conn.putheader(k, v)
        if chunked:
            # HTTP chunks cut across the aws-chunked frames.
            conn.putheader("Transfer-Encoding", "chunked")
            conn.endheaders()
            step = rng.choice((4093, 65536, 1000003))
            mv = memoryview(body)
            for i in range(0, len(mv), step):
                piece = mv[i:i + step]
                conn.send(b"%x\r\n" % len(piece))
                conn.send(piece)
                conn.send(b"\r\n")
            conn.send(b"0\r\n\r\n")
        else:
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders()
            conn.send(body)
        r = conn.getresponse()
        answer = r.read()
        self.note("put", up=len(body))
        what = "%s (%d bytes, %s, chunk %d, %s)" % (key, size, marker, chunk,
                                                    "chunked" if chunked else "length")
        if r.status != 200:
            self.fail("put %s: %d %r" % (what, r.status, answer[:300]))
            return
        self.get(conn, "read_back", key, size, digest)
        conn.request("DELETE", path, headers=dict(HEADERS, **{
            "X-Amz-Content-Sha256": hashlib.sha256(b"").hexdigest()}))
        r = conn.getresponse()
        answer = r.read()
        self.note("delete")
        if r.status != 204:
            self.fail("delete %s: %d %r" % (key, r.status, answer[:300]))


class LoadTest(unittest.TestCase):
    """One load run (in setUpClass); the tests check its outcome from different sides."""

    @classmethod
    def setUpClass(cls):
        store = harness.Store.env()
        cls.dir = tempfile.mkdtemp(prefix="tarvel-e2e-load-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        # A second key pair of the store's user: every rotation really changes the keys.
        uid, access2, secret2 = harness.Store.new_key()
        cls.addClassCleanup(harness.Store.remove_key, uid, access2)
        cls.admin = boto3.client(
            "s3", endpoint_url=store["RGW_ENDPOINT"], region_name="us-east-1",
            aws_access_key_id=store["RGW_ACCESS_KEY"],
            aws_secret_access_key=store["RGW_SECRET_KEY"],
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 3}))
        cls.bucket = harness.unique("load")
        cls.admin.create_bucket(Bucket=cls.bucket)
        cls.addClassCleanup(cls.empty_bucket)
        small = cls.seed("small", [KiB] * SMALL_COUNT)
        large = cls.seed("large", LARGE_SIZES)
        keys = [(store["RGW_ACCESS_KEY"], store["RGW_SECRET_KEY"]), (access2, secret2)]
        path = os.path.join(cls.dir, "creds")  # no extension: JSON and YAML both accepted
        write_atomically(path, creds_doc(*keys[0], as_json=False))
        print("\nload: %d clients for %g s (TARVEL_LOAD_CLIENTS, TARVEL_LOAD_SECONDS), "
              "credentials rotated every %g s%s"
              % (CLIENTS, SECONDS, ROTATE_EVERY, ", sanitized build" if harness.SANITIZED else ""),
              flush=True)

        gw = harness.Gateway(["--ombrix-endpoint", store["RGW_ENDPOINT"],
                              "--creds-file", path, "--reload-interval", "1s", "--verbose",
                              "--exit-endpoint"])
        cls.addClassCleanup(gw.stop)
        cls.gw = gw
        t0 = time.monotonic()
        load = Load(gw.port, cls.bucket, small, large, t0 + SECONDS)
        stop = threading.Event()
        rss = []
        rotations = 0

        def sample():
            while not stop.is_set():
                if gw.proc.poll() is not None:
                    load.fail("gateway exited during the load: %s" % gw.proc.returncode)
                    load.deadline = 0  # the clients stop instead of counting refusals
                    return
                rss.append(vm_rss_kib(gw.proc.pid))
                stop.wait(1.0)

        def rotate():
            nonlocal rotations
            while not stop.wait(ROTATE_EVERY):
                # Keys flip every time, the file's form every second time: all four pairings.
                i = rotations + 1
                write_atomically(path, creds_doc(*keys[i % 2], as_json=(i // 2) % 2 == 1))
                gw.hup()
                rotations = i

        helpers = [threading.Thread(target=sample, daemon=True),
                   threading.Thread(target=rotate, daemon=True)]
        clients = [threading.Thread(target=load.client, args=(n,), daemon=True)
                   for n in range(CLIENTS)]
        for t in helpers + clients:
            t.start()
        try:
            for t in clients:
                t.join(timeout=max(1.0, t0 + SECONDS + 120 - time.monotonic()))
            cls.busy = sum(t.is_alive() for t in clients)
        finally:
            stop.set()
            for t in helpers:
                t.join(timeout=10)
        duration = time.monotonic() - t0

        # Waits for the last rotation to be heard.
        deadline = time.monotonic() + 10
        while True:
            err = stderr_text(gw)
            if err.count(HUP) >= rotations and err.count(RELOADED) >= rotations:
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        cls.err, cls.load, cls.rss, cls.rotations = err, load, rss or [0], rotations
        if gw.proc.poll() is not None:
            # What it said last (a sanitizer's report, say) is all there is to go on.
            raise AssertionError("gateway exited during the load with status %s; its log ends:\n%s"
                                 % (gw.proc.returncode, stderr_text(gw)[-20000:]))
        cls.exit_status, _ = harness.http_get(gw.url + EXIT_PATH)
        cls.exit_code = gw.wait(timeout=30)

        req = load.requests
        print("FIGURES: clients=%d seconds=%g small_get=%d large_get=%d put=%d read_back=%d "
              "delete=%d up=%.1fMiB down=%.1fMiB failures=%d corrupted=%d rotations=%d "
              "rss_first=%dKiB rss_last=%dKiB rss_max=%dKiB duration=%.1fs exit_status=%s"
              % (CLIENTS, SECONDS, req["small_get"], req["large_get"], req["put"],
                 req["read_back"], req["delete"], load.up / MiB, load.down / MiB, load.failed,
                 load.corrupted, rotations, cls.rss[0], cls.rss[-1], max(cls.rss), duration,
                 cls.exit_code), flush=True)
        print("gateway VmRSS KiB, one a second: %s" % " ".join(map(str, cls.rss)), flush=True)

    @classmethod
    def empty_bucket(cls):
        for page in cls.admin.get_paginator("list_objects_v2").paginate(Bucket=cls.bucket):
            for o in page.get("Contents", []):
                cls.admin.delete_object(Bucket=cls.bucket, Key=o["Key"])
        cls.admin.delete_bucket(Bucket=cls.bucket)

    @classmethod
    def seed(cls, prefix, sizes):
        rng = random.Random(prefix)
        out = []
        for i, size in enumerate(sizes):
            data = rng.randbytes(size)
            key = "%s/%d" % (prefix, i)
            cls.admin.put_object(Bucket=cls.bucket, Key=key, Body=data)
            out.append((key, hashlib.sha256(data).hexdigest(), size))
        return out

    def test_every_request_succeeds_and_every_object_is_intact(self):
        self.assertEqual(self.busy, 0, "clients still busy two minutes after the end")
        self.assertEqual((self.load.failed, self.load.corrupted), (0, 0),
                         "\n".join(self.load.examples))
        self.assertGreater(self.load.requests["read_back"], 0)

    def test_every_rotation_is_heard(self):
        self.assertGreater(self.rotations, 0)
        self.assertEqual(self.err.count(HUP), self.rotations, quiet(self.err))
        # The ticker reloads too, and replacing a cache in use counts as a change, so there
        # are at least as many reloads as rotations.
        self.assertGreaterEqual(self.err.count(RELOADED), self.rotations, quiet(self.err))
        self.assertNotIn("Failed to", self.err, quiet(self.err))

    @unittest.skipIf(harness.SANITIZED, "memory is not measured under the sanitizers")
    def test_memory_flat_and_bounded(self):
        third = max(1, len(self.rss) // 3)
        first, last = max(self.rss[:third]), max(self.rss[-third:])
        self.assertLessEqual(last, first + FLAT_SLACK_KIB,
                             "resident memory grew under steady load: %s" % self.rss)
        self.assertLess(max(self.rss), RSS_LIMIT_KIB, self.rss)

    def test_clean_exit_after_load(self):
        # Under ASan a leak left by the load would also show here, as a non-zero status.
        self.assertEqual((self.exit_status, self.exit_code), (202, 0), quiet(self.gw.stderr()))


if __name__ == "__main__":
    unittest.main()
