"""Shared pieces of the end-to-end suite: the real store (one per run), the gateway binary
started with given options, and the real clients' environment. Loopback only; everything
started here is stopped here."""

import atexit
import http.server
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = os.environ.get("TARVEL_GW_BINARY", os.path.join(ROOT, "build", "tarvel-gw"))
# Under the sanitizers the gateway is slower and larger; memory bounds are not checked there.
SANITIZED = os.environ.get("TARVEL_SANITIZE", "") not in ("", "0", "OFF")

# Clients hold dummy keys of their own; only the gateway holds the store's.
CLIENT_ENV = {
    "AWS_ACCESS_KEY_ID": "e2e-client-key",
    "AWS_SECRET_ACCESS_KEY": "e2e-client-secret",
    "AWS_DEFAULT_REGION": "us-east-1",
    "AWS_REGION": "us-east-1",
    "AWS_EC2_METADATA_DISABLED": "true",
    "AWS_CONFIG_FILE": "/dev/null",
    "AWS_SHARED_CREDENTIALS_FILE": "/dev/null",
}


def client_env(extra=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("AWS_") and k not in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                                                     "https_proxy")}
    env.update(CLIENT_ENV)
    env.update(extra or {})
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_atomically(path, data):
    """Replaces a file whole, as configuration tools do: readers see the old or the new."""
    tmp = path + ".tmp"
    with open(tmp, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.rename(tmp, path)


def run(cmd, timeout=120, env=None, input=None, check=True):
    """Runs a client command; fails with its output when it fails."""
    p = subprocess.run(cmd, env=env if env is not None else client_env(), input=input,
                       capture_output=True, timeout=timeout)
    if check and p.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (
            " ".join(cmd), p.returncode, p.stdout.decode(errors="replace")[-2000:],
            p.stderr.decode(errors="replace")[-4000:]))
    return p


class Store:
    """The Ceph RADOS Gateway of this run, started on first use."""
    _env = None
    _dir = None

    @classmethod
    def env(cls):
        if cls._env is None:
            cls._dir = tempfile.mkdtemp(prefix="tarvel-e2e-rgw-")
            subprocess.run([os.path.join(ROOT, "scripts", "rgw.sh"), "start", cls._dir],
                           check=True, timeout=120)
            atexit.register(cls.stop)
            env = {}
            with open(os.path.join(cls._dir, "env")) as f:
                for line in f:
                    k, _, v = line.strip().partition("=")
                    if k:
                        env[k] = v.strip("'")
            cls._env = env
        return cls._env

    @classmethod
    def stop(cls):
        if cls._dir:
            subprocess.run([os.path.join(ROOT, "scripts", "rgw.sh"), "stop", cls._dir],
                           timeout=120)
            shutil.rmtree(cls._dir, ignore_errors=True)
            cls._dir = None
            cls._env = None

    @classmethod
    def new_key(cls):
        """A fresh key pair of the store's user, as (uid, access, secret); the run's own key is
        left alone."""
        uid = json.loads(cls.admin("user", "list"))[0]
        access = "E2E" + uuid.uuid4().hex[:17].upper()
        secret = uuid.uuid4().hex + uuid.uuid4().hex[:8]
        cls.admin("key", "create", "--uid", uid, "--key-type=s3", "--access-key", access,
                  "--secret", secret)
        return uid, access, secret

    @classmethod
    def remove_key(cls, uid, access):
        cls.admin("key", "rm", "--uid", uid, "--key-type=s3", "--access-key", access)

    @classmethod
    def admin(cls, *args):
        """radosgw-admin against this store; gives its standard output."""
        env = cls.env()
        p = subprocess.run(["radosgw-admin", "-c", env["RGW_CEPH_CONF"], *args],
                           capture_output=True, timeout=60, check=True)
        return p.stdout.decode()


class Gateway:
    """The built gateway, listening on a free loopback port (or `port`, to start one again
    where another was), until stop() or the with-block ends. `args` are its options besides
    --local-endpoint."""

    def __init__(self, args, env=None, scheme="http", expect_start=True, preexec_fn=None,
                 port=None):
        self.port = port or free_port()
        self.address = "127.0.0.1:%d" % self.port
        self.url = "%s://%s" % (scheme, self.address)
        self.errfile = tempfile.TemporaryFile()
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if k in os.environ:
                base[k] = os.environ[k]
        base.update(env or {})
        self.proc = subprocess.Popen([BINARY, "--local-endpoint", self.address, *args],
                                     stdout=subprocess.PIPE, stderr=self.errfile, env=base,
                                     preexec_fn=preexec_fn)
        self.stdout = b""
        if expect_start:
            self._await_start()

    def _await_start(self):
        deadline = time.time() + 20
        while b"proxy server started at" not in self.stdout:
            left = deadline - time.time()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                raise AssertionError("gateway did not start: %r\n%s" % (self.stdout,
                                                                          self.stderr()))
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk and self.proc.poll() is not None:
                    continue
                self.stdout += chunk
        # Connections are accepted once the line is out; make sure the port answers.
        socket.create_connection(("127.0.0.1", self.port), timeout=5).close()

    def stderr(self):
        # pread leaves the file offset alone: the gateway writes at that shared offset, and a
        # seek back to the start would make its next line overwrite earlier ones.
        fd, out, at = self.errfile.fileno(), b"", 0
        while True:
            chunk = os.pread(fd, 1 << 16, at)
            if not chunk:
                return out.decode(errors="replace")
            out += chunk
            at += len(chunk)

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def hup(self):
        self.proc.send_signal(signal.SIGHUP)

    def wait(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.stdout:
                self.stdout += self.proc.stdout.read() or b""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def static_gateway(*extra, env=None, endpoint=None):
    """A gateway in front of the store's plain HTTP port with its keys on the command line."""
    s = Store.env()
    return Gateway(["--ombrix-endpoint", endpoint or s["RGW_ENDPOINT"],
                    "--access-key-id", s["RGW_ACCESS_KEY"],
                    "--secret-access-key", s["RGW_SECRET_KEY"], *extra], env=env)


def http_get(url, headers=None, timeout=30, context=None):
    """(status, body) of a GET; an HTTP error status is a result, not an exception."""
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout, context=context) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Listener:
    """A loopback listener that can stop, with nothing listening afterwards and no connection
    surviving, and start again on the same port. `handle(conn)` serves each connection on a
    thread of its own; `track` adds another socket for stop() to cut."""

    def __init__(self):
        self.port = 0
        self.lock = threading.Lock()
        self.conns = set()
        self.listener = None
        self.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(128)
        self.port = s.getsockname()[1]
        self.listener = s
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def stop(self):
        # A close alone leaves the socket listening while accept() still waits on it.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.conns = set()

    def track(self, conn):
        with self.lock:
            self.conns.add(conn)

    def _accept(self, listener):
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            self.track(c)
            threading.Thread(target=self.handle, args=(c,), daemon=True).start()

    def handle(self, conn):
        raise NotImplementedError


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler for the fake endpoints of the tests: no access log, whole answers."""

    def reply(self, status, text, content_type="text/xml"):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def s3_client(url, keys=("e2e-client-key", "e2e-client-secret"), verify=None):
    """boto3 with path-style addressing and no retries, so a failure shows as it happened."""
    import boto3
    import botocore.config
    return boto3.client(
        "s3", endpoint_url=url, region_name="us-east-1",
        aws_access_key_id=keys[0], aws_secret_access_key=keys[1], verify=verify,
        config=botocore.config.Config(s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1},
                                      connect_timeout=10, read_timeout=60))


def remove_bucket(c, bucket):
    """Deletes the bucket's objects, then the bucket."""
    for o in c.list_objects_v2(Bucket=bucket).get("Contents", []):
        c.delete_object(Bucket=bucket, Key=o["Key"])
    c.delete_bucket(Bucket=bucket)


def unique(prefix):
    """A bucket name no other test uses."""
    return "%s-%d-%d" % (prefix, os.getpid(), int(time.monotonic() * 1000) % 10**9)
