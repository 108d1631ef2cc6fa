#!/usr/bin/env python3
"""Per-request latency of small S3 requests against the real store (the e2e suite's Ceph RGW on
loopback), straight to it and through the gateway, each on one keep-alive connection: boto3,
and http.client signing with botocore. Writes the latency section of the report.

Usage: latency_bench.py OUT_MD   (N, ROUNDS, WARMUP and R_* from latency_bench.sh)
"""
import atexit
import http.client
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from urllib.parse import urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402  (takes the binary from TARVEL_GW_BINARY)
import latency_section  # noqa: E402

import boto3  # noqa: E402
import botocore  # noqa: E402
import botocore.config  # noqa: E402
from botocore.auth import S3SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402

E = os.environ
N, ROUNDS, WARMUP = int(E.get("N", 300)), int(E.get("ROUNDS", 10)), int(E.get("WARMUP", 20))
STALL_MS = 10  # a keep-alive median above this is the delayed-ACK stall, not the store's work
BUCKET = "latency"
BODY = os.urandom(1024)
OPS = [("get", "1 KiB GET"), ("head", "HEAD"), ("put", "1 KiB PUT"),
       ("list", "LIST of 100 keys"), ("delete", "DELETE")]
KINDS = [("boto3", "boto3"), ("plain", "http.client")]
# nginx proxy_pass in front of the same store shows what any proxy's hop costs.
# Without nginx on the machine that path is left out.
NGINX_BIN = E.get("NGINX_BIN", "")
PATHS = ["direct", "nginx", "gateway"] if NGINX_BIN else ["direct", "gateway"]
NGINX_CONF = """daemon off; master_process off; worker_processes 1;
error_log {d}/error.log; pid {d}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  upstream store {{ server {store}; keepalive 8; }}
  server {{
    listen 127.0.0.1:{port};
    client_max_body_size 0;
    location / {{
      proxy_pass http://store;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_request_buffering off;
      proxy_buffering off;
    }}
  }}
}}
"""


def check(what, ok):
    if not ok:
        raise SystemExit(f"latency bench: {what}")


class Boto:
    """One boto3 client with one pooled connection, signing as boto3 does, inside the timing."""

    def __init__(self, url, keys):
        self.c = boto3.client(
            "s3", endpoint_url=url, region_name="us-east-1", aws_access_key_id=keys[0],
            aws_secret_access_key=keys[1],
            config=botocore.config.Config(s3={"addressing_style": "path"},
                                          retries={"max_attempts": 1}, max_pool_connections=1,
                                          connect_timeout=10, read_timeout=60))

    def prepare(self, op, key):
        c = self.c
        if op == "get":
            return lambda: check("GET length", len(c.get_object(Bucket=BUCKET, Key=key)["Body"].read()) == 1024)
        if op == "head":
            return lambda: check("HEAD length", c.head_object(Bucket=BUCKET, Key=key)["ContentLength"] == 1024)
        if op == "put":
            return lambda: c.put_object(Bucket=BUCKET, Key=key, Body=BODY)
        if op == "list":
            return lambda: check("LIST count", c.list_objects_v2(Bucket=BUCKET, Prefix="list/")["KeyCount"] == 100)
        return lambda: c.delete_object(Bucket=BUCKET, Key=key)

    def opened(self):
        """Connections urllib3 opened (its pools are not public: None when that changes)."""
        try:
            pools = self.c._endpoint.http_session._manager.pools
            return sum(pools[k].num_connections for k in pools.keys())
        except (AttributeError, KeyError):
            return None


class Plain:
    """http.client on one keep-alive connection; each request is signed before its timing
    starts, so that only the exchange is measured. A new connection (after the server closed
    one) is opened outside the timing too."""
    WANT = {"get": 200, "head": 200, "put": 200, "list": 200, "delete": 204}

    def __init__(self, url, keys):
        self.url = url
        u = urlsplit(url)
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
        self.auth = S3SigV4Auth(Credentials(*keys), "s3", "us-east-1")
        self.connects = 0

    def opened(self):
        return self.connects

    def prepare(self, op, key):
        method = {"get": "GET", "head": "HEAD", "put": "PUT", "list": "GET", "delete": "DELETE"}[op]
        target = f"/{BUCKET}/?list-type=2&prefix=list%2F" if op == "list" else f"/{BUCKET}/{key}"
        body = BODY if op == "put" else b""
        req = AWSRequest(method=method, url=self.url + target, data=body)
        self.auth.add_auth(req)
        headers = dict(req.headers.items())
        if self.conn.sock is None:
            self.conn.connect()
            self.connects += 1

        def go():
            self.conn.request(method, target, body=body or None, headers=headers)
            r = self.conn.getresponse()
            data = r.read()
            check(f"{method} {target}: status {r.status}", r.status == self.WANT[op])
            if op == "get":
                check("GET length", len(data) == 1024)
            elif op == "list":
                check("LIST count", data.count(b"<Key>") == 100)
        return go


def percentiles(xs):
    q = statistics.quantiles(xs, n=100, method="inclusive")
    return q[49], q[89], q[98]


def run_store_and_gateway():
    store = harness.Store.env()
    keys = (store["RGW_ACCESS_KEY"], store["RGW_SECRET_KEY"])
    gw = harness.static_gateway()
    cmd = " ".join(gw.proc.args).removeprefix(harness.ROOT + "/")
    cmd = cmd.replace(keys[1], "<secret>").replace(keys[0], "<access key>")
    return store, keys, gw, cmd


def start_nginx(store_url):
    """nginx proxy_pass with kept upstream connections, passing the client's Host so that the
    store checks the client's own signature; stopped at exit."""
    d = tempfile.mkdtemp(prefix="tarvel-latency-nginx-")
    port = harness.free_port()
    with open(os.path.join(d, "nginx.conf"), "w") as f:
        f.write(NGINX_CONF.format(d=d, store=urlsplit(store_url).netloc, port=port))
    proc = subprocess.Popen([NGINX_BIN, "-p", d, "-c", os.path.join(d, "nginx.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        proc.terminate()
        proc.wait()
        shutil.rmtree(d, ignore_errors=True)
    atexit.register(stop)
    deadline = time.monotonic() + 30
    while True:
        check("nginx ended at start", proc.poll() is None)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            check("nginx not listening after 30 s", time.monotonic() < deadline)
            time.sleep(0.05)
    return f"http://127.0.0.1:{port}", proc


def key(op, name):
    """GET and HEAD read one object; PUT writes new keys, which DELETE removes in the same order."""
    return "obj-1k" if op in ("get", "head") else name


def measure(clients):
    samples = defaultdict(list)  # (op, kind, path) -> ms, in request order
    for kind, _ in KINDS:
        for path in PATHS:
            for op, _ in OPS:
                for i in range(WARMUP):
                    clients[kind, path].prepare(op, key(op, f"warm/{kind}/{path}/{i}"))()
    for r in range(ROUNDS):
        count = N * (r + 1) // ROUNDS - N * r // ROUNDS
        for kind, _ in KINDS:
            for op, _ in OPS:
                for path in PATHS[r % len(PATHS):] + PATHS[:r % len(PATHS)]:
                    c = clients[kind, path]
                    for i in range(count):
                        go = c.prepare(op, key(op, f"put/{kind}/{path}/{r}-{i}"))
                        t0 = time.perf_counter_ns()
                        go()
                        samples[op, kind, path].append((time.perf_counter_ns() - t0) / 1e6)
    return samples


def report(samples, clients, gw, gw_cmd, seconds):
    stalls = []
    rows = []
    for op, op_label in OPS:
        for kind, kind_label in KINDS:
            cells, p = [], {}
            for path in PATHS:
                p[path] = percentiles(samples[op, kind, path])
                for i, v in enumerate(p[path]):
                    stalled = i == 0 and v > STALL_MS
                    if stalled:
                        stalls.append(f"{op_label}, {kind_label}, {path} {v:.1f} ms")
                    cells.append(f"**{v:.2f}** †" if stalled else f"{v:.2f}")
            cells += [f"{p['gateway'][i] / p[base][i]:.2f}" for base in PATHS[:-1]
                      for i in (0, 2)]
            rows.append(f"| {op_label} | {kind_label} | " + " | ".join(cells) + " |")
    stall_line = ("delayed-ACK stall: median above %d ms on a keep-alive connection for %s."
                  % (STALL_MS, "; ".join(stalls))) if stalls else \
        f"No median above {STALL_MS} ms: no delayed-ACK stall on these keep-alive connections."

    o = ["## Latency against the store\n"]
    o.append(f"Measured {E['R_DATE']} by `bench/latency_bench.sh`, in {seconds // 60} min "
             f"{seconds % 60} s: one request at a time on one keep-alive connection per client, "
             "straight to a real store and through the gateway in front of it, on loopback. "
             "Figures in ms.\n")
    o.append(f"- commit: {E['R_COMMIT']}{E['R_DIRTY']}")
    o.append(f"- machine: {E['R_NPROC']} CPUs, {E['R_CPU']}, Linux {platform.release()}; load "
             f"average at the end {' '.join(open('/proc/loadavg').read().split()[:3])}")
    o.append(f"- store: {E['R_RGW']} (radosgw, beast frontend, one in-memory OSD), started by "
             "`scripts/rgw.sh start DIR` as in the e2e tests")
    o.append(f"- gateway: `{gw_cmd}`")
    o.append(f"- clients: boto3 {boto3.__version__} (botocore {botocore.__version__}), one client "
             "with one pooled connection, timed around the call, its own signing included; "
             f"http.client (Python {platform.python_version()}) on one connection, each request "
             "signed by botocore's S3SigV4Auth before its timing starts; through the gateway "
             "both sign with dummy keys")
    o.append(f"- {N} requests per op, client and path (`N`), after {WARMUP} of each (`WARMUP`), "
             f"in {ROUNDS} rounds (`ROUNDS`): in each round every op runs on both paths in turn, "
             "the path that goes first rotating from round to round")
    if NGINX_BIN:
        o.append(f"- nginx: {E.get('R_NGINX', 'nginx')} `proxy_pass` in front of the same store, one "
             "worker, kept upstream connections, the client's Host passed on (the store checks "
                 "the client's own signature), request and response buffering off: what any "
                 "proxy's extra hop costs")
    o.append("- objects: GET and HEAD one 1 KiB object; PUT writes new keys of 1 KiB, which "
             "DELETE then removes; LIST is ListObjectsV2 on a prefix holding 100 keys")
    o.append(f"- command: `N={N} ROUNDS={ROUNDS} WARMUP={WARMUP} bench/latency_bench.sh`")
    # A request on a fresh connection is not delayed (the kernel acknowledges at once then):
    # more than one connection per client would hide part of a stall.
    o.append("- connections each client opened over the run: " + ", ".join(
        f"{label} {path} {n if n is not None else '?'}"
        for kind, label in KINDS for path in PATHS
        for n in [clients[kind, path].opened()]))
    o.append("")
    o.append("| op | client | " + " | ".join(f"{path} p50 | p90 | p99" for path in PATHS) + " | "
             + " | ".join(f"gateway/{path} p50 | p99" for path in PATHS[:-1]) + " |")
    o.append("| --- | --- " + "| ---: " * (5 * len(PATHS) - 2) + "|")
    o += rows
    o.append("")
    o.append(("† " if stalls else "") + stall_line)
    errors = gw.stderr().strip()
    if errors:
        o += ["\nThe gateway's log, last lines:\n", "```", *errors.splitlines()[-10:], "```"]
    return "\n".join(o), stall_line


def main():
    out_md = sys.argv[1]
    started = time.monotonic()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    atexit.register(harness.Store.stop)  # also when stopped while the store starts
    store, keys, gw, gw_cmd = run_store_and_gateway()
    try:
        direct = Boto(store["RGW_ENDPOINT"], keys)
        direct.c.create_bucket(Bucket=BUCKET)
        direct.c.put_object(Bucket=BUCKET, Key="obj-1k", Body=BODY)
        for i in range(100):
            direct.c.put_object(Bucket=BUCKET, Key=f"list/{i:03d}", Body=b"x")
        dummy = ("latency-client-key", "latency-client-secret")
        clients = {("boto3", "direct"): direct,
                   ("boto3", "gateway"): Boto(gw.url, dummy),
                   ("plain", "direct"): Plain(store["RGW_ENDPOINT"], keys),
                   ("plain", "gateway"): Plain(gw.url, dummy)}
        if NGINX_BIN:
            nginx_url, _ = start_nginx(store["RGW_ENDPOINT"])
            clients["boto3", "nginx"] = Boto(nginx_url, keys)
            clients["plain", "nginx"] = Plain(nginx_url, keys)
        print(f"latency bench: {N} requests per op, client and path in {ROUNDS} rounds",
              file=sys.stderr)
        samples = measure(clients)
    finally:
        gw.stop()
    text, stall_line = report(samples, clients, gw, gw_cmd, int(time.monotonic() - started))
    latency_section.put(out_md, text)
    print("\n".join(l for l in text.splitlines() if l.startswith("|")), file=sys.stderr)
    print(stall_line, file=sys.stderr)


if __name__ == "__main__":
    main()
