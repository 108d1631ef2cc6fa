#!/usr/bin/env python3
"""Writes the markdown report and the requests/s plot of bench/gateway_bench.sh.

Usage: gateway_report.py TMP_DIR OUT_MD OUT_PNG
Reads TMP_DIR/results.txt (lines "kind test path round key=value..."), the logs and configs
beside it, and the R_* and settings variables the script exports.
"""
import os
import re
import statistics
import subprocess
import sys
from collections import defaultdict

import latency_section

E = os.environ
tmp, out_md, out_png = sys.argv[1:4]
PATHS = E["PATHS"].split()
EXTRA = [p for p in PATHS if p not in ("direct", "nginx", "gateway")]
LABEL = {"direct": "direct", "nginx": "nginx proxy", "gateway": "gateway", "relay": "relay",
         "go": "Go peer", "njs": "njs signer", "b": E.get("B_NAME") or "B"}
# Each measured peer gets a ratio column of its own beside nginx and direct.
VERSUS = ["nginx", "direct"] + [p for p in ("go", "njs") if p in PATHS]
# A second gateway binary (B_BIN) is compared the other way round: B/gateway.
AB = "b" in PATHS

# --- results -------------------------------------------------------------------------------------
runs = defaultdict(list)  # (kind, test, path) -> [dict], in round order
for line in open(os.path.join(tmp, "results.txt")):
    kind, test, path, rnd, *kv = line.split()
    d = {k: float(v) if re.fullmatch(r"-?[0-9.]+", v) else v
         for k, v in (x.split("=", 1) for x in kv)}
    d["round"] = rnd
    runs[(kind, test, path)].append(d)


def rps(d): return d["requests"] / (d["duration_us"] / 1e6)
def mbs(d): return d["bytes"] / d["duration_us"]  # bytes/us == MB/s
def put_mbs(d): return d["bytes"] / d["us"]
def p50(d): return d["p50_us"] / 1e3
def p99(d): return d["p99_us"] / 1e3


def by_round(kind, test, path, f):
    """One figure per round: the median of that round's runs (several PUTs, one wrk run)."""
    rounds = defaultdict(list)
    for d in runs.get((kind, test, path), []):
        rounds[d["round"]].append(f(d))
    return [statistics.median(xs) for xs in rounds.values()]


def med(kind, test, path, f):
    xs = by_round(kind, test, path, f)
    return statistics.median(xs) if xs else None


def one(kind, test, path, key):
    xs = runs.get((kind, test, path))
    return xs[0][key] if xs else None


def wrk_tests(prefix):
    """Test names of the wrk runs starting with prefix, in run order."""
    seen = []
    for kind, test, _ in runs:
        if kind == "wrk" and test.startswith(prefix) and test not in seen:
            seen.append(test)
    return seen


def conns(test): return int(test.rsplit("-c", 1)[1])
def plural(n): return f"{n} conn" + ("" if n == 1 else "s")


def fmt(x, nd=0):
    return "-" if x is None else f"{x:,.{nd}f}"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def table(rows):
    """rows: (label, {path: value}, decimals)."""
    head = ["metric"] + [LABEL[p] for p in ("direct", "nginx", "gateway")] + \
        [LABEL[p] for p in EXTRA] + [f"gateway/{LABEL[p]}" for p in VERSUS] + \
        [f"{LABEL['b']}/gateway"] * AB
    o = ["| " + " | ".join(head) + " |", "| --- " + "| ---: " * (len(head) - 1) + "|"]
    for label, v, nd in rows:
        cells = [fmt(v.get(p), nd) for p in ("direct", "nginx", "gateway", *EXTRA)]
        cells += [ratio(v.get("gateway"), v.get(p)) for p in VERSUS]
        cells += [ratio(v.get("b"), v.get("gateway"))] * AB
        o.append(f"| {label} | " + " | ".join(cells) + " |")
    return o


def row(label, kind, test, f, nd=0):
    return (label, {p: med(kind, test, p, f) for p in PATHS}, nd)


# --- groups --------------------------------------------------------------------------------------
small_rows = []
for test in wrk_tests("get-1k-") + wrk_tests("head-"):
    what = "1 KiB GET" if test.startswith("get") else "HEAD"
    c = plural(conns(test))
    small_rows += [row(f"{what}, {c}: requests/s", "wrk", test, rps),
                   row(f"{what}, {c}: p50 latency (ms)", "wrk", test, p50, 3),
                   row(f"{what}, {c}: p99 latency (ms)", "wrk", test, p99, 3)]

large_rows = []
for test in wrk_tests("get-8m-") + wrk_tests("get-256m-"):
    size = "8 MiB" if "-8m-" in test else "256 MiB"
    large_rows.append(row(f"{size} GET, {plural(conns(test))}: MB/s", "wrk", test, mbs))

upload_mib = int(E["UPLOAD_MIB"])
sha_mbs = one("sha256", "openssl", "-", "kbps") / 1e3  # openssl's k is 1000 bytes
def peak_mib(path):
    xs = [d["kib"] for d in runs.get(("putmem", "put-hex", path), [])]
    return max(xs) / 1024 if xs else None
upload_rows = [
    row(f"{upload_mib} MiB PUT, hex payload hash: MB/s", "put", "put-hex", put_mbs),
    (f"{upload_mib} MiB PUT, hex payload hash: peak resident memory during the PUTs (MiB)",
     {p: peak_mib(p) for p in PATHS}, 1),
    row(f"{upload_mib} MiB PUT, signed aws-chunked: MB/s of payload", "put", "put-chunked",
        put_mbs),
]
def cpu_mbs(d): return d["bytes"] / 1e6 * d["hz"] / max(d["ticks"], 1)
gw_stream_cpu = med("putcpu", "put-chunked", "gateway", cpu_mbs)
gw_hex_cpu = med("putcpu", "put-hex", "gateway", cpu_mbs)
b_stream_cpu = med("putcpu", "put-chunked", "b", cpu_mbs)
b_hex_cpu = med("putcpu", "put-hex", "b", cpu_mbs)
gw_stream = med("put", "put-chunked", "gateway", put_mbs)
direct_stream = med("put", "put-chunked", "direct", put_mbs)

verify_plain = med("put", "put-unsigned", "verify", put_mbs)
verify_crc32 = med("put", "put-crc32-trailer", "verify", put_mbs)

stream_mib = int(E["STREAM_MIB"])
idle_n = int(E["IDLE_CONNS"])
def mem(test): return {p: one("mem", test, p, "kib") for p in PATHS}
def mib(v): return {p: x / 1024 for p, x in v.items() if x is not None}
memory_rows = [
    ("idle, just started (MiB)", mib(mem("idle")), 1),
    (f"holding {idle_n:,} idle keep-alive connections (MiB)", mib(mem("held")), 1),
    (f"highest during a {stream_mib:,} MiB signed aws-chunked upload (MiB)",
     mib(mem("stream")), 1),
    ("idle after all load runs (MiB)", mib(mem("after")), 1),
    ("peak over the whole run, VmHWM (MiB)", mib(mem("hwm")), 1),
]

ipr = {}
for p in PATHS:
    d = runs.get(("cpu", "ir", p))
    if d:
        d = d[0]
        ipr[p] = (d["ir2"] - d["ir1"]) / (d["n2"] - d["n1"])
ipr_crypto = {}
for p in PATHS:
    d = runs.get(("cpu", "ir", p))
    if d and "crypto2" in d[0]:
        d = d[0]
        ipr_crypto[p] = (d["crypto2"] - d["crypto1"]) / (d["n2"] - d["n1"])
cpu_rows = [("instructions per 1 KiB GET (callgrind)", ipr, 0),
            ("of which in OpenSSL (callgrind)", ipr_crypto, 0)]

# --- goals ---------------------------------------------------------------------------------------
def lowest_ratio(tests, f, a="gateway", b="nginx"):
    rs = []
    for t in tests:
        x, y = med("wrk", t, a, f), med("wrk", t, b, f)
        if x is not None and y:
            rs.append((x / y, t))
    return min(rs) if rs else (None, None)


def describe(test):
    if test is None:
        return "-"
    if test.startswith("head"):
        return f"HEAD, {plural(conns(test))}"
    size = {"1k": "1 KiB", "8m": "8 MiB", "256m": "256 MiB"}[test.split("-")[1]]
    return f"{size} GET, {plural(conns(test))}"


goals = []
r, t = lowest_ratio(wrk_tests("get-1k-") + wrk_tests("head-"), rps)
goals.append(("small requests: requests/s ≥ 1.0× nginx proxy",
              f"lowest gateway/nginx {fmt(r, 2)} ({describe(t)})", r is not None and r >= 1.0))
# The highest ratio of p99 latencies is the lowest of their inverses.
r, t = lowest_ratio(wrk_tests("get-1k-") + wrk_tests("head-"), p99, a="nginx", b="gateway")
worst = 1 / r if r else None
goals.append(("small requests: p99 latency ≤ nginx proxy's",
              f"highest gateway/nginx p99 {fmt(worst, 2)} ({describe(t)})",
              worst is not None and worst <= 1.0))
ir_gw, ir_crypto = ipr.get("gateway"), ipr_crypto.get("gateway")
goals.append(("instructions per proxied 1 KiB GET ≤ 45,000 (callgrind)",
              f"{fmt(ir_gw)} (nginx proxy {fmt(ipr.get('nginx'))}); without the "
              f"{fmt(ir_crypto)} in OpenSSL's SHA-256, which runs without SHA extensions "
              f"under valgrind: {fmt(ir_gw - ir_crypto if ir_gw and ir_crypto is not None else None)}",
              ir_gw is not None and ir_gw <= 45000))
r, t = lowest_ratio(wrk_tests("get-8m-") + wrk_tests("get-256m-"), mbs)
goals.append(("large GET: throughput ≥ 1.2× nginx proxy",
              f"lowest gateway/nginx {fmt(r, 2)} ({describe(t)})", r is not None and r >= 1.2))
small = wrk_tests("get-1k-") + wrk_tests("head-")
large = wrk_tests("get-8m-") + wrk_tests("get-256m-")
for peer, want in (("go", 3.0), ("njs", 1.5)):
    if peer in PATHS:
        r, t = lowest_ratio(small, rps, b=peer)
        goals.append((f"small requests: requests/s ≥ {want:.1f}× the {LABEL[peer]}",
                      f"lowest gateway/{LABEL[peer]} {fmt(r, 2)} ({describe(t)})",
                      r is not None and r >= want))
if "go" in PATHS or "njs" in PATHS:
    lows = [(lowest_ratio(large, mbs, b=b), b) for b in ("nginx", "go", "njs") if b in PATHS]
    goals.append(("large GET: throughput ≥ 1.5× nginx proxy and each signing peer",
                  "; ".join(f"lowest gateway/{LABEL[b]} {fmt(r, 2)} ({describe(t)})"
                            for (r, t), b in lows),
                  all(r is not None and r >= 1.5 for (r, _), _ in lows)))
r = gw_stream_cpu / sha_mbs if gw_stream_cpu and sha_mbs else None
goals.append(("signed streaming upload: the gateway's CPU time per payload byte ≤ 2.0× "
              "SHA-256's alone",
              f"{fmt(1 / r if r else None, 2)}×: {fmt(gw_stream_cpu)} MB per second of the "
              f"gateway's own CPU time against SHA-256's {fmt(sha_mbs)} MB/s (hex-hash PUT: "
              f"{fmt(gw_hex_cpu)} MB); wall clock {fmt(gw_stream)} MB/s = "
              f"{ratio(gw_stream, sha_mbs)}× SHA-256 (direct: {ratio(direct_stream, sha_mbs)})",
              r is not None and r >= 0.5))
r = verify_crc32 / verify_plain if verify_crc32 and verify_plain else None
goals.append(("checksum mode verify: upload with a CRC32 trailer ≥ 0.9× the same upload "
              "without a checksum",
              f"{fmt(verify_crc32)} MB/s / {fmt(verify_plain)} MB/s = {fmt(r, 2)}",
              r is not None and r >= 0.9))
obs_off = med("wrk", "obs-get-1k-c64", "gateway", rps)
obs_metrics = med("wrk", "obs-get-1k-c64", "metrics", rps)
obs_logged = med("wrk", "obs-get-1k-c64", "observed", rps)
def cpu_per_request(path):
    """The gateway's own CPU time per request over all its observability runs, in µs."""
    ticks = sum(d["ticks"] / d["hz"] for d in runs.get(("obscpu", "obs-get-1k-c64", path), []))
    reqs = sum(d["requests"] for d in runs.get(("wrk", "obs-get-1k-c64", path), []))
    return ticks / reqs * 1e6 if reqs else None
def ir_per_request(path):
    d = runs.get(("cpu", "ir", path))
    return (d[0]["ir2"] - d[0]["ir1"]) / (d[0]["n2"] - d[0]["n1"]) if d else None
obs_paths = ("gateway", "metrics", "observed") + ("b",) * AB
obs_cpu = {p: cpu_per_request(p) for p in obs_paths}
obs_ir = {p: ir_per_request(p) for p in obs_paths}
r = obs_metrics / obs_off if obs_metrics and obs_off else None
goals.append(("metrics on: 1 KiB GET at 64 connections ≥ 0.97× the same gateway without them",
              f"{fmt(obs_metrics)} / {fmt(obs_off)} requests/s = {fmt(r, 3)}; CPU per request "
              f"{fmt(obs_cpu['metrics'], 1)} / {fmt(obs_cpu['gateway'], 1)} µs; instructions "
              f"{fmt(obs_ir['metrics'])} / {fmt(obs_ir['gateway'])}; with the access log as well: "
              f"{ratio(obs_logged, obs_off)} of the rate, {fmt(obs_ir['observed'])} instructions",
              r is not None and r >= 0.97))
v = mem("stream").get("gateway")
goals.append((f"resident memory < 32 MiB during a {stream_mib:,} MiB streaming upload",
              f"{fmt(v / 1024, 1)} MiB", v is not None and v < 32 * 1024))
v, v0 = mem("held").get("gateway"), mem("idle").get("gateway")
per_conn = (v - v0) * 1024 / idle_n if v is not None and v0 is not None and idle_n else None
goals.append((f"resident memory < 32 MiB holding {idle_n:,} idle connections",
              f"{fmt(v / 1024, 1)} MiB; {fmt(per_conn)} bytes per idle connection over the "
              f"{fmt(v0 / 1024, 1)} MiB just started", v is not None and v < 32 * 1024))

# --- plot ----------------------------------------------------------------------------------------
def plot():
    tests = sorted(wrk_tests("get-1k-"), key=conns)
    data = os.path.join(tmp, "rps.dat")
    with open(data, "w") as f:
        for t in tests:
            f.write(" ".join([str(conns(t))] + [f"{med('wrk', t, p, rps):.0f}" for p in PATHS]) + "\n")
    # Fixed colours, so that the paths look the same from run to run; the peers dashed.
    color = {"direct": "#7f7f7f", "nginx": "#009e73", "gateway": "#0072b2", "relay": "#d55e00",
             "go": "#e69f00", "njs": "#cc79a7", "b": "#56b4e9"}
    lines = ", ".join(f"'{data}' using 1:{i + 2} with linespoints lw 2 pt 7 "
                      f"lc rgb '{color[p]}' dt {2 if p in ('go', 'njs') else 1} title '{LABEL[p]}'"
                      for i, p in enumerate(PATHS))
    body = f"""
set output '{out_png}'
set title '1 KiB GET, requests/s against connections (loopback, {E["R_NPROC"]} CPUs)'
set xlabel 'connections'
set ylabel 'requests/s'
set logscale x 2
set xtics ({", ".join(str(conns(t)) for t in tests)})
set xrange [0.8:{max(conns(t) for t in tests) * 1.25}]
set yrange [0:*]
set format y '%.0f'
set key top left
set grid
plot {lines}
"""
    for term in ("pngcairo size 800,480 noenhanced font 'sans,10'", "png size 800,480 noenhanced"):
        p = subprocess.run(["gnuplot"], input=f"set terminal {term}\n" + body, text=True,
                           capture_output=True)
        if p.returncode == 0 and os.path.getsize(out_png) > 0:
            return None
    return p.stderr.strip()


plot_error = plot()

# --- markdown ------------------------------------------------------------------------------------
def read(name):
    path = os.path.join(tmp, name)
    return open(path).read().rstrip("\n") if os.path.exists(path) else ""


def per_round(kind, tests, f, nd, label):
    o = []
    for t in tests:
        cells = []
        for p in PATHS:
            xs = [fmt(x, nd) for x in by_round(kind, t, p, f)]
            cells.append(" / ".join(xs) or "-")
        o.append(f"| {label(t)} | " + " | ".join(cells) + " |")
    return o


def wrk_errors(p):
    tot = defaultdict(int)
    for (kind, _, path), ds in runs.items():
        if kind == "wrk" and path == p:
            for d in ds:
                for k in ("connect", "read", "write", "status", "timeout"):
                    tot[k] += int(d["err_" + k])
    return ", ".join(f"{k} {v}" for k, v in tot.items() if v) or "none"


quick = E.get("QUICK") == "1"
rounds = int(E["ROUNDS"])
o = []
o.append("# Gateway performance\n")
if quick:
    o.append("**Smoke run (QUICK=1): 1 s runs, one round; the figures only show the benchmark "
             "works.**\n")
o.append(f"Measured {E['R_DATE']} by `bench/gateway_bench.sh`, in {int(E['R_SECONDS']) // 60} min "
         f"{int(E['R_SECONDS']) % 60} s. Everything runs on one machine over loopback, load "
         "generators included, so only the ratios within this run mean something.\n")
o.append(f"- commit: {E['R_COMMIT']}{E['R_DIRTY']}")
o.append(f"- machine: {E['R_NPROC']} CPUs, {E['R_CPU']}, Linux {E['R_KERNEL']}, "
         f"{int(E['R_RAM_MIB']):,} MiB RAM; load average when the report was written "
         f"{E['R_LOADAVG']}")
peer_versions = (f", {E['R_GO']}" if E.get("R_GO") else "") + \
    (f", njs module {E['R_NJS']}" if E.get("R_NJS") else "")
o.append(f"- versions: {E['R_NGINX']}, wrk {E['R_WRK']}, {' '.join(E['R_OPENSSL'].split()[:2])}, "
         f"{E['R_VALGRIND']}{peer_versions}")
o.append(f"- {rounds} round{'s' if rounds > 1 else ''} of {E['DURATION']} s per wrk run after "
         f"{E['WARMUP']} s of warm-up per path; within a round each test runs on every path in "
         "turn, the order rotating from round to round; tables show the median of the rounds")
o.append(f"- upstream: nginx ({E['NGINX_WORKERS']} workers) serving random files for GET and "
         "HEAD, and storing PUT bodies in tmpfs through the DAV module, which reads the whole "
         "body before it answers")
o.append(f"- direct: the client talks to the upstream; nginx proxy: `proxy_pass` with "
         f"upstream keep-alive, {E['NGINX_WORKERS']} workers; gateway: `{E['R_GATEWAY_CMD']}`")
if AB:
    o.append(f"- {LABEL['b']}: `{E['R_B_BIN']}`, started with the gateway's flags, compared "
             f"with it in the {LABEL['b']}/gateway columns")
if "go" in PATHS:
    o.append("- Go peer: `shared/peers/go-sigv4-proxy` built by `build-go-peer.sh` (net/http and "
             "`httputil.ReverseProxy`, aws-sdk-go v1's signer), started as "
             f"`{E['R_GO_CMD']}`. It reads each request body whole into memory and signs its "
             "SHA-256; it is not started with `-unsigned-payload`, because the gateway does not "
             "send such PUTs unsigned either: it signs the client's hex hash, which the store "
             "then checks against the body")
if "njs" in PATHS:
    o.append("- njs signer: `shared/peers/njs-signer`, nginx with `ngx_http_js_module` signing "
             f"GET and HEAD in JavaScript, {E['NGINX_WORKERS']} workers, config from "
             "`make-conf.sh` with the upstream keep-alive raised from 64 to 256 idle "
             "connections, as in the nginx proxy; it answers 403 to PUT, so it has no upload "
             "figures")
if "go" in PATHS or "njs" in PATHS:
    o.append("- the upstream does not check signatures: what the peers add over nginx proxy is "
             "their signing and their proxying")
o.append("- MB/s are 10^6 bytes per second; memory is VmRSS (nginx: the sum of its workers; "
         "direct: the upstream's workers)\n")

o.append("## Goals\n")
o.append("| goal | measured | met |")
o.append("| --- | --- | --- |")
for g, m, ok in goals:
    o.append(f"| {g} | {m} | {'yes' if ok else '**no**'} |")

o.append("\n## Small requests\n")
o.append("wrk, 1 KiB object; HEAD asks for an empty object, because wrk 4.1 waits for "
         "Content-Length bytes of body after a HEAD answer. The exchange is the same, headers "
         "only.\n")
o += table(small_rows)
if plot_error is None:
    o.append(f"\n![1 KiB GET requests/s against connections]({os.path.basename(out_png)})")
else:
    o.append(f"\n(no plot: gnuplot failed: {plot_error})")

o.append("\n## Large objects\n")
o.append("wrk GETs of 8 MiB and 256 MiB random files; bytes received per second, partly "
         "received answers included.\n")
o += table(large_rows)

o.append("\n## Uploads\n")
o.append(f"`bench/upload_client.py`: {E['UPLOAD_REPS']} PUTs of {upload_mib} MiB per path and "
         "round, one connection each, timed from connect to the end of the answer (median per "
         "round, then over the rounds); the upstream "
         "reads the whole body before it answers. The aws-chunked body has 64 KiB chunks with "
         "fake signatures: the gateway decodes it, frames it again and signs each chunk; to "
         "direct and nginx it is just bytes. The signing peers take no aws-chunked upload, "
         "and of these PUTs only the Go peer takes the hex-hash one, reading each body into "
         "memory and hashing it before it sends anything on. Peak resident memory is VmHWM, "
         "reset just before each path's PUTs (the highest of the rounds; nginx: the sum of its "
         "workers').\n")
o += table(upload_rows)
o.append(f"\nSingle-core SHA-256 (`openssl speed -evp sha256 -bytes 65536 -seconds 3`): "
         f"{fmt(sha_mbs)} MB/s. Gateway signed streaming / SHA-256: "
         f"{ratio(gw_stream, sha_mbs)}. The same upload sent straight to the upstream reaches "
         f"{ratio(direct_stream, sha_mbs)} of it: client, upstream and server share the "
         f"{E['R_NPROC']} CPUs, which caps every path.")
o.append(f"\nThrough a second gateway started with `-checksum-mode verify`, the same {upload_mib} "
         f"MiB: {fmt(verify_plain)} MB/s as UNSIGNED-PAYLOAD without a checksum, "
         f"{fmt(verify_crc32)} MB/s as unsigned aws-chunked with a CRC32 trailer, which the "
         f"gateway checks before the upload's last byte goes on ({ratio(verify_crc32, verify_plain)}×).")
if AB:
    o.append(f"\nPer second of their own CPU time, the gateway and {LABEL['b']} took "
             f"{fmt(gw_stream_cpu)} and {fmt(b_stream_cpu)} MB of the aws-chunked upload, "
             f"{fmt(gw_hex_cpu)} and {fmt(b_hex_cpu)} MB of the hex-hash one.")

o.append("\n## Observability cost\n")
access = runs.get(("access", "lines", "observed"), [{}])[0]
o.append("Three gateways side by side, each run back to back in every round (wrk, 1 KiB GET, "
         "64 connections): without metrics or access log, with `-metrics-endpoint`, and with "
         "`-metrics-endpoint` and `-access-log` to a file on the same disk.\n")
if AB:
    o.append(f"{LABEL['b']} runs in the same turns, without metrics or access log, so its row "
             "compares with the plain one.\n")
o.append(f"Each gateway ran {E['OBS_REPS']} times per round; requests/s is the median over the "
         "rounds of each round's median, CPU per request the gateway's own user and system time "
         "over all its runs divided by their requests, instructions per request from callgrind "
         "as in the CPU section below.\n")
o.append("| gateway | requests/s | ratio | p99 (ms) | CPU µs/request | ratio | instructions/request | ratio |")
o.append("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for path, label in (("gateway", "plain"), ("metrics", "metrics"),
                    ("observed", "metrics + access log")) + (("b", LABEL["b"]),) * AB:
    v = med("wrk", "obs-get-1k-c64", path, rps)
    o.append(f"| {label} | {fmt(v)} | {ratio(v, obs_off)} | "
             f"{fmt(med('wrk', 'obs-get-1k-c64', path, p99), 2)} | {fmt(obs_cpu[path], 1)} | "
             f"{ratio(obs_cpu[path], obs_cpu['gateway'])} | {fmt(obs_ir[path])} | "
             f"{ratio(obs_ir[path], obs_ir['gateway'])} |")
o.append(f"\nThe access log took {fmt(access.get('n'))} lines and dropped "
         f"{fmt(access.get('dropped'))}.")

o.append("\n## Memory\n")
o += table(memory_rows)
o.append("")
for p in PATHS:
    info = runs.get(("mem", "held", p))
    if info:
        o.append(f"- {LABEL[p]}: {idle_n:,} idle connections held, "
                 f"{int(info[0].get('closed_by_server', 0))} closed by the server meanwhile")
for p in PATHS:
    s = runs.get(("mem", "stream", p))
    if s:
        o.append(f"- {LABEL[p]}: the {stream_mib:,} MiB upload ran at {fmt(put_mbs(s[0]))} MB/s, "
                 f"{int(s[0]['samples'])} samples")

o.append("\n## CPU\n")
cg = next((runs[("cpu", "ir", p)][0] for p in PATHS if ("cpu", "ir", p) in runs), None)
if cg:
    o.append(f"Each server runs alone under `valgrind --tool=callgrind` twice, serving "
             f"{int(cg['n1']):,} and then {int(cg['n2']):,} 1 KiB GETs over one keep-alive "
             "connection; the difference of the instruction totals divided by the difference of "
             "the counts leaves start-up and shutdown out. nginx runs with `master_process off`; "
             "the gateway is ended by its exit endpoint.\n")
o += table(cpu_rows)

# Written by hand, with the figures of the A/B runs behind each design kept or dropped.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "designs.md")) as f:
    o.append("\n" + f.read().rstrip("\n"))

o.append("\n## Per round\n")
o.append("| test | " + " | ".join(LABEL[p] for p in PATHS) + " |")
o.append("| --- " + "| ---: " * len(PATHS) + "|")
o += per_round("wrk", wrk_tests("get-1k-") + wrk_tests("head-"), rps, 0,
               lambda t: f"{describe(t)}: requests/s")
o += per_round("wrk", wrk_tests("get-8m-") + wrk_tests("get-256m-"), mbs, 0,
               lambda t: f"{describe(t)}: MB/s")
o += per_round("put", ["put-hex", "put-chunked"], put_mbs, 0,
               lambda t: f"{upload_mib} MiB PUT, {'hex hash' if t == 'put-hex' else 'aws-chunked'}: MB/s")

o.append("\n## Errors and logs\n")
o.append("wrk errors over all runs: " +
         "; ".join(f"{LABEL[p]} {wrk_errors(p)}" for p in PATHS) + ".")
errors = read("errors.txt")
if errors:
    o += ["\n```", errors, "```"]
# nginx proxy warns each time it spools a large answer to disk (default proxy_buffering).
SPOOL = "an upstream response is buffered to a temporary file"
for name, path in [("gateway", "gateway.log"), ("relay", "relay.log"), (LABEL["b"], "b.log"),
                   ("upstream nginx", "up/error.log"), ("nginx proxy", "px/error.log"),
                   ("Go peer", "go.log"), ("njs signer", "njs/error.log")]:
    lines = [l for l in read(path).splitlines()
             if not l.startswith(("proxy server started", "go-sigv4-proxy listening"))]
    spooled = sum(SPOOL in l for l in lines)
    lines = [l for l in lines if SPOOL not in l]
    if spooled:
        o.append(f"\n{name} spooled {spooled} upstream answer(s) to a temporary file (its "
                 "default `proxy_buffering`, for the large GETs).")
    # wrk drops its connections at the end of a run, with requests still in flight.
    cancelled = sum(l.endswith("context canceled") for l in lines)
    lines = [l for l in lines if not l.endswith("context canceled")]
    if cancelled:
        o.append(f"\n{name} logged {cancelled} request(s) cancelled by the client, as wrk "
                 "closes its connections at the end of each run.")
    if lines:
        o.append(f"\n{name} wrote {len(lines)} other line(s) to its log; the last ones:\n")
        o += ["```", *lines[-10:], "```"]

o.append("\n## Commands and configuration\n")
o.append("wrk and upload commands of the gateway path in round 1 (the other paths differ only "
         "in the port):\n")
o += ["```", read("commands.txt"), "```"]
o.append(f"\nGateway:\n\n```\n{E['R_GATEWAY_CMD']}\n```")
o.append("\nUpstream nginx:\n\n```nginx\n" + read("up.conf") + "\n```")
o.append("\nnginx proxy:\n\n```nginx\n" + read("px.conf") + "\n```")
if E.get("R_GO_CMD"):
    o.append(f"\nGo peer:\n\n```\n{E['R_GO_CMD']}\n```")
if read("njs.conf"):
    o.append("\nnjs signer (`s3sign.js` beside it, as shipped):\n\n```nginx\n" + read("njs.conf") +
             "\n```")

# bench/latency_bench.sh writes the latency section on its own runs: it stays as it was, last.
latency = latency_section.read(out_md)
if latency:
    o.append("\n" + latency)

with open(out_md, "w") as f:
    f.write("\n".join(o) + "\n")
