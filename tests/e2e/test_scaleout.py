"""Scale-out behind HAProxy: the shipped deploy/haproxy/haproxy.cfg (unchanged, its addresses
from the environment) in front of three gateways sharing one credentials file, in front of the
real store. 64 boto3 clients with standard retries upload objects, read each back (compared
by SHA-256) and delete it, while one gateway is killed with SIGKILL and started again on its
ports, and the credentials file is rotated between two key pairs with a SIGHUP to every
gateway. Every upload the clients saw succeed must read back intact; no client may see a
failure; HAProxy's health checks must take the dead gateway out and bring it back; the clients
may retry only the requests that were in flight on the gateway when it died.

TARVEL_SCALEOUT_SECONDS sets the duration (60 s)."""

import collections
import csv
import hashlib
import io
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import boto3
import botocore.exceptions
from botocore.config import Config

import harness
from harness import write_atomically

MiB = 1 << 20
CONFIG = os.path.join(harness.ROOT, "deploy", "haproxy", "haproxy.cfg")
SECONDS = float(os.environ.get("TARVEL_SCALEOUT_SECONDS", "60"))
CLIENTS = 64
NAMES = ["gw1", "gw2", "gw3"]  # the servers of the shipped configuration
VICTIM = 1
KILL_AT = min(15.0, SECONDS / 4)
RESTART_PAUSE = 2.0
# Traffic goes on at least this long once the restarted gateway is back in.
AFTER_RETURN = 10.0
# A call starting this soon after the kill may still meet the dead gateway: HAProxy may not
# have seen the resets of its idle connections to it yet.
KILL_GRACE = 1.0
ROTATE_EVERY = 4.0
# Objects stay below the store's 4 MiB head object (see test_load); under the sanitizers
# fewer of them are large, not smaller.
MAX_UPLOAD = 3 * MiB + MiB // 2
LARGE_SHARE = 0.1 if harness.SANITIZED else 0.3
BODY_ATTEMPTS = 3
BODY_ERRORS = (botocore.exceptions.IncompleteReadError,
               botocore.exceptions.ResponseStreamingError, botocore.exceptions.ReadTimeoutError)


def creds_doc(access, secret):
    return "static:\n  access_key_id: %s\n  secret_access_key: %s\n" % (access, secret)


def haproxy_stats(sock_path):
    """The backend's rows of HAProxy's "show stat", by server name."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(sock_path)
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(1 << 16):
            data += chunk
    rows = csv.DictReader(io.StringIO(data.decode().lstrip("# ")))
    return {r["svname"]: r for r in rows if r["pxname"] == "tarvel_gw"}


def answered(row):
    """Requests a server answered, as HAProxy counts them: its "stot" counts refused
    connections too, and 100 Continue is no answer."""
    return sum(int(row["hrsp_" + k] or 0) for k in ("2xx", "3xx", "4xx", "5xx", "other"))


def metric_sum(text, name, **labels):
    """The sum of a metric's samples that carry these labels."""
    total = 0.0
    for line in text.splitlines():
        series, _, value = line.rpartition(" ")
        if series.partition("{")[0] == name and all(
                '%s="%s"' % kv in series for kv in labels.items()):
            total += float(value)
    return total


def reloads(text, result):
    return metric_sum(text, "tarvel_gw_reloads_total", source="credentials_file", result=result)


class Tally:
    """One client's counts; only its own thread writes them."""

    def __init__(self):
        self.n = collections.Counter()
        self.retried = []  # (start, end, retries, what) of each call that needed any

    def after_call(self, parsed, **_):
        # Once per operation, after the SDK's own retries.
        self.n["retries"] += parsed.get("ResponseMetadata", {}).get("RetryAttempts", 0)

    def spent(self):
        return self.n["retries"] + self.n["body_retries"]


class Load:
    """The clients, each with its own SDK client and tally."""

    def __init__(self, url, bucket, deadline):
        self.bucket, self.deadline = bucket, deadline
        self.lock = threading.Lock()
        self.examples = []
        self.tallies = [Tally() for _ in range(CLIENTS)]
        session = boto3.session.Session()
        self.clients = []
        for t in self.tallies:
            c = session.client(
                "s3", endpoint_url=url, region_name="us-east-1",
                aws_access_key_id="e2e-client-key", aws_secret_access_key="e2e-client-secret",
                config=Config(s3={"addressing_style": "path"},
                              retries={"mode": "standard", "max_attempts": 3},
                              connect_timeout=10, read_timeout=120))
            c.meta.events.register("after-call.s3", t.after_call)
            self.clients.append(c)
        self.pool = random.Random(11).randbytes(MAX_UPLOAD + MiB)

    def fail(self, tally, what, corrupt=False):
        tally.n["corrupted" if corrupt else "failures"] += 1
        with self.lock:
            if len(self.examples) < 20:
                self.examples.append(("CORRUPTED " if corrupt else "FAILED ") + what)

    @staticmethod
    def timed(tally, what, call):
        """Runs one call, keeping when it ran if it needed retries."""
        start, before = time.monotonic(), tally.spent()
        try:
            return call()
        finally:
            if tally.spent() > before:
                tally.retried.append((start, time.monotonic(), tally.spent() - before, what))

    def download(self, s3, tally, key):
        """The object's body. The SDK retries a GET only until its answer's head arrives: a
        body broken off later is read again here, as s3transfer's downloads do."""
        for attempt in range(BODY_ATTEMPTS):
            body = s3.get_object(Bucket=self.bucket, Key=key)["Body"]
            try:
                return body.read()
            except BODY_ERRORS:
                if attempt + 1 == BODY_ATTEMPTS:
                    raise
                tally.n["body_retries"] += 1
            finally:
                body.close()

    def run(self, n):
        rng, s3, tally = random.Random(100 + n), self.clients[n], self.tallies[n]
        seq = 0
        while time.monotonic() < self.deadline:
            seq += 1
            key = "c%d/%d" % (n, seq)
            size = (rng.randint(MiB, MAX_UPLOAD) if rng.random() < LARGE_SHARE
                    else int(2 ** rng.uniform(0, 16)))
            off = rng.randrange(len(self.pool) - size)
            payload = (key.encode() + b":" + self.pool[off:off + size])[:size]
            digest = hashlib.sha256(payload).digest()
            try:
                self.timed(tally, "put " + key,
                           lambda: s3.put_object(Bucket=self.bucket, Key=key, Body=payload))
            except Exception as e:  # whatever the SDK gave up with is a visible failure
                self.fail(tally, "put %s (%d bytes): %r" % (key, size, e))
                continue
            tally.n["uploads"] += 1
            tally.n["bytes"] += size
            try:
                body = self.timed(tally, "read " + key, lambda: self.download(s3, tally, key))
                if len(body) != size or hashlib.sha256(body).digest() != digest:
                    self.fail(tally, "%s: %d bytes, wanted %d" % (key, len(body), size), True)
                else:
                    tally.n["verified"] += 1
            except Exception as e:
                self.fail(tally, "read %s: %r" % (key, e))
            try:
                self.timed(tally, "delete " + key,
                           lambda: s3.delete_object(Bucket=self.bucket, Key=key))
                tally.n["deletes"] += 1
            except Exception as e:
                self.fail(tally, "delete %s: %r" % (key, e))

    def total(self):
        return sum((t.n for t in self.tallies), collections.Counter())

    def retried(self):
        return sorted(r for t in self.tallies for r in t.retried)


class ScaleOutTest(unittest.TestCase):
    """One run (in setUpClass); the tests check its outcome from different sides."""

    @classmethod
    def setUpClass(cls):
        store = harness.Store.env()
        cls.dir = tempfile.mkdtemp(prefix="tarvel-e2e-scaleout-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)
        uid, access2, secret2 = harness.Store.new_key()
        cls.addClassCleanup(harness.Store.remove_key, uid, access2)
        keys = [(store["RGW_ACCESS_KEY"], store["RGW_SECRET_KEY"]), (access2, secret2)]
        cls.admin = boto3.client(
            "s3", endpoint_url=store["RGW_ENDPOINT"], region_name="us-east-1",
            aws_access_key_id=keys[0][0], aws_secret_access_key=keys[0][1],
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 3}))
        cls.bucket = harness.unique("scaleout")
        cls.admin.create_bucket(Bucket=cls.bucket)
        cls.addClassCleanup(cls.empty_bucket)
        creds = os.path.join(cls.dir, "creds.yaml")
        write_atomically(creds, creds_doc(*keys[0]))

        # Gateways restart on the ports they had: HAProxy knows them by address.
        admin_ports = [harness.free_port() for _ in NAMES]

        def start(i, port=None):
            gw = harness.Gateway(["--ombrix-endpoint", store["RGW_ENDPOINT"],
                                  "--creds-file", creds,
                                  "--metrics-endpoint", "127.0.0.1:%d" % admin_ports[i]],
                                 port=port)
            gw.hups = 0
            return gw

        cls.gws = []
        cls.addClassCleanup(lambda: [g.stop() for g in cls.gws])
        for i in range(len(NAMES)):
            cls.gws.append(start(i))
        cls.admin_ports = admin_ports

        sock = os.path.join(cls.dir, "haproxy.sock")
        lb_port = harness.free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "TARVEL_HAPROXY_BIND": "127.0.0.1:%d" % lb_port,
               "TARVEL_HAPROXY_SOCKET": sock, "TARVEL_HAPROXY_LOG": "stdout"}
        for i, gw in enumerate(cls.gws):
            env["TARVEL_GW%d" % (i + 1)] = gw.address
            env["TARVEL_GW%d_ADMIN_PORT" % (i + 1)] = str(admin_ports[i])
        cls.haproxy_log = os.path.join(cls.dir, "haproxy.log")
        with open(cls.haproxy_log, "wb") as log:
            haproxy = subprocess.Popen(["haproxy", "-f", CONFIG, "-db"], env=env,
                                       stdout=log, stderr=subprocess.STDOUT)
        cls.addClassCleanup(cls.stop_haproxy, haproxy)
        cls.await_states(haproxy, sock, dict.fromkeys(NAMES, "UP"), 20)
        start_stats = haproxy_stats(sock)
        print("\nscaleout: %d clients for %g s (TARVEL_SCALEOUT_SECONDS) through HAProxy to %d "
              "gateways, %s killed at %g s, credentials rotated every %g s%s"
              % (CLIENTS, SECONDS, len(NAMES), NAMES[VICTIM], KILL_AT, ROTATE_EVERY,
                 ", sanitized build" if harness.SANITIZED else ""), flush=True)

        t0 = time.monotonic()
        load = Load("http://127.0.0.1:%d" % lb_port, cls.bucket, t0 + SECONDS)
        lock = threading.Lock()  # no SIGHUP while a gateway starts: it would end the process
        stop = threading.Event()
        cls.rotations = cls.kills = 0
        cls.killed_at = None
        cls.chaos_error = None
        cls.returned = None  # HAProxy's counters when the restarted gateway was back in

        def rotate():
            while not stop.wait(ROTATE_EVERY):
                with lock:
                    write_atomically(creds, creds_doc(*keys[(cls.rotations + 1) % 2]))
                    for gw in cls.gws:
                        if gw.proc.poll() is None:
                            gw.hup()
                            gw.hups += 1
                    cls.rotations += 1

        def chaos():
            try:
                if stop.wait(KILL_AT):
                    return
                with lock:
                    victim = cls.gws[VICTIM]
                    cls.killed_at = time.monotonic()
                    victim.proc.send_signal(signal.SIGKILL)
                    victim.proc.wait()
                    victim.stop()
                    cls.kills += 1
                cls.await_states(haproxy, sock, {NAMES[VICTIM]: "DOWN"}, 30)
                time.sleep(RESTART_PAUSE)
                with lock:
                    cls.gws[VICTIM] = start(VICTIM, port=victim.port)
                cls.await_states(haproxy, sock, {NAMES[VICTIM]: "UP"}, 30)
                cls.returned = haproxy_stats(sock)
                load.deadline = max(load.deadline, time.monotonic() + AFTER_RETURN)
            except Exception as e:
                cls.chaos_error = "%r" % e

        helpers = [threading.Thread(target=rotate, daemon=True),
                   threading.Thread(target=chaos, daemon=True)]
        clients = [threading.Thread(target=load.run, args=(n,), daemon=True)
                   for n in range(CLIENTS)]
        for t in helpers + clients:
            t.start()
        try:
            for t in clients:
                t.join(timeout=max(1.0, t0 + SECONDS + 120 - time.monotonic()))
            cls.busy = sum(t.is_alive() for t in clients)
        finally:
            load.deadline = 0
            stop.set()
            for t in helpers:
                t.join(timeout=60)
        duration = time.monotonic() - t0

        cls.load, cls.totals, cls.retried = load, load.total(), load.retried()
        cls.start_stats, cls.end_stats = start_stats, haproxy_stats(sock)
        cls.metrics = cls.await_reloads()
        served = [answered(cls.end_stats[s]) - answered(start_stats[s]) for s in NAMES]
        after = [answered(cls.end_stats[s]) - answered(cls.returned[s]) if cls.returned else 0
                 for s in NAMES]
        be, n = cls.end_stats["BACKEND"], cls.totals
        # Client retries: the SDK's, and bodies read again. HAProxy's:
        # L7 retries, and redispatches after refused connections.
        print("FIGURES: clients=%d seconds=%g uploads=%d up=%.1fMiB verified=%d corrupted=%d "
              "deletes=%d failures=%d client_retries=%d body_retries=%d retried_calls=%d "
              "haproxy_retries=%s haproxy_redispatches=%s kills=%d rotations=%d "
              "requests=%s after_return=%s duration=%.1fs"
              % (CLIENTS, SECONDS, n["uploads"], n["bytes"] / MiB, n["verified"],
                 n["corrupted"], n["deletes"], n["failures"], n["retries"], n["body_retries"],
                 len(cls.retried), be["wretr"], be["wredis"], cls.kills, cls.rotations,
                 "/".join(map(str, served)), "/".join(map(str, after)), duration), flush=True)

    @classmethod
    def await_states(cls, haproxy, sock, states, seconds):
        """Waits for HAProxy to show these servers in these states ("UP", "DOWN")."""
        deadline = time.monotonic() + seconds
        seen = None
        while time.monotonic() < deadline:
            if haproxy.poll() is not None:
                raise AssertionError("haproxy exited (%s):\n%s" % (haproxy.returncode,
                                                                   cls.haproxy_events()))
            try:
                stats = haproxy_stats(sock)
                seen = {k: stats[k]["status"].split()[0] for k in states}
                if all(seen[k] == v for k, v in states.items()):
                    return
            except OSError:
                pass  # the socket is not there yet
            time.sleep(0.2)
        raise AssertionError("HAProxy shows %s, not %s, after %g s:\n%s"
                             % (seen, states, seconds, cls.haproxy_events()))

    @classmethod
    def await_reloads(cls):
        """Each gateway's metrics once it has reloaded for every SIGHUP it was sent."""
        deadline = time.monotonic() + 15
        while True:
            texts = []
            for port in cls.admin_ports:
                try:
                    texts.append(harness.http_get("http://127.0.0.1:%d/metrics" % port)[1]
                                 .decode())
                except OSError:
                    texts.append("")  # a gateway that did not come back
            done = all(reloads(t, "success") >= gw.hups
                       for t, gw in zip(texts, cls.gws))
            if done or time.monotonic() > deadline:
                return texts
            time.sleep(0.2)

    @classmethod
    def haproxy_events(cls):
        with open(cls.haproxy_log, errors="replace") as f:
            return "".join(l for l in f if "HTTP/1.1\"" not in l)[-4000:]

    @classmethod
    def stop_haproxy(cls, haproxy):
        if haproxy.poll() is None:
            haproxy.terminate()
            try:
                haproxy.wait(timeout=10)
            except subprocess.TimeoutExpired:
                haproxy.kill()
                haproxy.wait()

    @classmethod
    def empty_bucket(cls):
        for page in cls.admin.get_paginator("list_objects_v2").paginate(Bucket=cls.bucket):
            for o in page.get("Contents", []):
                cls.admin.delete_object(Bucket=cls.bucket, Key=o["Key"])
        cls.admin.delete_bucket(Bucket=cls.bucket)

    def test_every_upload_reads_back_intact_and_no_client_sees_a_failure(self):
        n = self.totals
        self.assertEqual(self.busy, 0, "clients still busy two minutes after the end")
        self.assertEqual((n["failures"], n["corrupted"]), (0, 0),
                         "\n".join(self.load.examples))
        self.assertGreater(n["uploads"], 0)
        self.assertEqual((n["verified"], n["deletes"]), (n["uploads"], n["uploads"]))

    def test_the_killed_gateway_leaves_and_comes_back(self):
        self.assertIsNone(self.chaos_error, self.haproxy_events())
        self.assertEqual(self.kills, 1)
        # Only the killed gateway ever left: neither the load nor a rotation took out another.
        downs = [int(self.end_stats[s]["chkdown"]) - int(self.start_stats[s]["chkdown"])
                 for s in NAMES]
        self.assertEqual(downs, [int(i == VICTIM) for i in range(len(NAMES))],
                         self.haproxy_events())
        for s in NAMES:
            self.assertGreater(answered(self.end_stats[s]) - answered(self.returned[s]), 0,
                               "%s served nothing after %s came back" % (s, NAMES[VICTIM]))
        # Counted by the restarted process itself, which started from zero.
        self.assertGreater(metric_sum(self.metrics[VICTIM], "tarvel_gw_requests_total"), 0)

    def test_clients_retry_only_calls_in_flight_at_the_kill(self):
        # Calls sent to the gateway before it died may need the client's retry (an upload
        # cut off, a download broken off mid-body); HAProxy must take every later one
        # elsewhere itself.
        late = ["%s: %.2f s to %.2f s after the kill, %d retries" % (what, start - self.killed_at,
                                                                   end - self.killed_at, n)
                for start, end, n, what in self.retried
                if not start <= self.killed_at + KILL_GRACE or end < self.killed_at]
        self.assertEqual(late, [], self.haproxy_events())
        # Each client has one call at a time.
        self.assertLessEqual(len(self.retried), CLIENTS)

    def test_every_rotation_is_applied_by_every_gateway(self):
        self.assertGreaterEqual(self.rotations, 2)
        for i, (text, gw) in enumerate(zip(self.metrics, self.gws)):
            self.assertGreaterEqual(reloads(text, "success"), gw.hups, NAMES[i])
            self.assertEqual(reloads(text, "failure"), 0, NAMES[i])


if __name__ == "__main__":
    unittest.main()
