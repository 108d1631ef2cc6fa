"""Credential sources of the gateway against the real store: a creds file rotated under
traffic (SIGHUP and ticker reloads, broken files), and LDAP credentials from a fake STS.
The gateway's --verbose output must never show a secret."""

import datetime
import json
import os
import re
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid
from http.server import ThreadingHTTPServer

import boto3
import botocore.exceptions
from botocore.config import Config

import harness
from harness import write_atomically

STS_NS = "https://sts.amazonaws.com/doc/2011-06-15/"
RELOADED = "Reloaded LDAP configuration from file"
HUP = "SIGHUP received - request to refresh creds"
RELOAD_FAILED = "Failed to reload LDAP configuration (keeping existing):"
# A file that parses but lacks a field is reported with "update" instead of "reload".
KEPT = re.compile(r"Failed to (reload|update) LDAP configuration \(keeping existing\):")


def s3_client(url, access="e2e-client-key", secret="e2e-client-secret"):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=access,
                        aws_secret_access_key=secret, region_name="us-east-1",
                        config=Config(s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1},
                                      connect_timeout=5, read_timeout=30))


def static_doc(path, access, secret):
    if path.endswith(".json"):
        return json.dumps({"static": {"access_key_id": access, "secret_access_key": secret}})
    return "static:\n  access_key_id: %s\n  secret_access_key: %s\n" % (access, secret)


def wait_for(gw, text, count, timeout=10):
    """Waits until `text` (a string or compiled pattern) appears `count` times in stderr."""
    deadline = time.monotonic() + timeout
    while True:
        err = gw.stderr()
        n = (len(text.findall(err)) if isinstance(text, re.Pattern) else err.count(text))
        if n >= count:
            return
        if time.monotonic() > deadline:
            raise AssertionError("%r seen %d times, wanted %d:\n%s" % (text, n, count, err[-3000:]))
        time.sleep(0.1)


class Traffic:
    """Put/get round trips through the gateway in a background thread; every failure is
    kept so the test can show it."""

    def __init__(self, url, bucket):
        self.s3 = s3_client(url)
        self.bucket = bucket
        self.ok = 0
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        i = 0
        while not self._stop.is_set():
            key, body = "t-%d" % (i % 20), b"round %d" % i
            try:
                self.s3.put_object(Bucket=self.bucket, Key=key, Body=body)
                got = self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()
                if got != body:
                    self.failures.append("%s: got %r" % (key, got))
                self.ok += 1
            except Exception as e:  # noqa: BLE001  (every failure counts)
                self.failures.append("%s: %s" % (key, e))
            i += 1

    def progress(self, timeout=10):
        """Waits for a few more successful round trips, so each phase really saw traffic;
        whether they came."""
        target = self.ok + 3
        deadline = time.monotonic() + timeout
        while self.ok < target and time.monotonic() < deadline and not self.failures:
            time.sleep(0.05)
        return self.ok >= target

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=60)


class CredsFileRotationTest(unittest.TestCase):
    def setUp(self):
        self.store = harness.Store.env()
        self.dir = tempfile.mkdtemp(prefix="tarvel-e2e-creds-")
        self.uid, self.old_access, self.old_secret = harness.Store.new_key()
        _, self.new_access, self.new_secret = harness.Store.new_key()
        self.bucket = harness.unique("creds")
        admin = s3_client(self.store["RGW_ENDPOINT"], self.store["RGW_ACCESS_KEY"],
                          self.store["RGW_SECRET_KEY"])
        admin.create_bucket(Bucket=self.bucket)
        self.admin = admin

    def tearDown(self):
        for o in self.admin.list_objects_v2(Bucket=self.bucket).get("Contents", []):
            self.admin.delete_object(Bucket=self.bucket, Key=o["Key"])
        self.admin.delete_bucket(Bucket=self.bucket)
        for access in (self.old_access, self.new_access):
            try:
                harness.Store.remove_key(self.uid, access)
            except Exception:  # noqa: BLE001  (already removed by the test)
                pass
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def gateway(self, path, interval):
        write_atomically(path, static_doc(path, self.old_access, self.old_secret))
        return harness.Gateway(["--ombrix-endpoint", self.store["RGW_ENDPOINT"],
                                "--creds-file", path, "--reload-interval", interval,
                                "--verbose"])

    def assertNoSecrets(self, gw):
        err = gw.stderr()
        for secret in (self.old_secret, self.new_secret, self.store["RGW_SECRET_KEY"]):
            self.assertNotIn(secret, err)

    def retire_old_key(self, gw, traffic):
        """Removes the old key from the store: only a gateway really using the new key
        keeps working."""
        harness.Store.remove_key(self.uid, self.old_access)
        with self.assertRaises(botocore.exceptions.ClientError):
            s3_client(self.store["RGW_ENDPOINT"], self.old_access,
                      self.old_secret).list_objects_v2(Bucket=self.bucket)
        traffic.progress()
        traffic.progress()

    def test_yaml_sighup(self):
        path = os.path.join(self.dir, "creds.yaml")
        with self.gateway(path, "0") as gw, Traffic(gw.url, self.bucket) as traffic:
            reloads = 0
            for access, secret in ((self.new_access, self.new_secret),
                                   (self.old_access, self.old_secret),
                                   (self.new_access, self.new_secret)):
                traffic.progress()
                write_atomically(path, static_doc(path, access, secret))
                gw.hup()
                reloads += 1
                wait_for(gw, RELOADED, reloads)
                wait_for(gw, HUP, reloads)
                traffic.progress()
            self.retire_old_key(gw, traffic)
        self.assertEqual(traffic.failures, [])
        self.assertIn('%s "%s"' % (RELOADED, path), gw.stderr())
        self.assertNoSecrets(gw)

    def test_json_ticker_and_broken_files(self):
        path = os.path.join(self.dir, "creds.json")
        with self.gateway(path, "1s") as gw, Traffic(gw.url, self.bucket) as traffic:
            self.assertNotIn(HUP, gw.stderr())
            for access, secret in ((self.new_access, self.new_secret),
                                   (self.old_access, self.old_secret)):
                traffic.progress()
                seen = gw.stderr().count(RELOADED)
                write_atomically(path, static_doc(path, access, secret))
                wait_for(gw, RELOADED, seen + 1, timeout=5)
                traffic.progress()

            # A broken file keeps the old keys: traffic goes on with them.
            broken = [
                ("truncated", '{"static": {"access_key_id": "%s", "secr' % self.new_access, True),
                ("not json", "static: [", True),
                ("no secret", json.dumps({"static": {"access_key_id": self.new_access}}), False),
                ("empty", "", False),
            ]
            for name, text, syntax in broken:
                with self.subTest(name):
                    failed = len(KEPT.findall(gw.stderr()))
                    plain = gw.stderr().count(RELOAD_FAILED)
                    write_atomically(path, text)
                    wait_for(gw, KEPT, failed + 1, timeout=5)
                    if syntax:
                        self.assertGreater(gw.stderr().count(RELOAD_FAILED), plain)
                    traffic.progress()
                    self.assertEqual(traffic.failures, [])

            seen = gw.stderr().count(RELOADED)
            write_atomically(path, static_doc(path, self.new_access, self.new_secret))
            wait_for(gw, RELOADED, seen + 1, timeout=5)
            # On the new keys before the old ones go away: round trips run one at a time, so
            # once three more have succeeded, the one begun before the reload has ended.
            self.assertTrue(traffic.progress(), traffic.failures)
            self.retire_old_key(gw, traffic)
        self.assertEqual(traffic.failures, [])
        self.assertNotIn(HUP, gw.stderr())
        self.assertNoSecrets(gw)


class FakeSts:
    """AssumeRoleWithLDAPIdentity on loopback: answers with the store's own keys for the
    right password (an empty session token: the store knows no tokens)."""

    def __init__(self, access, secret, password, token=""):
        self.calls = []
        sts = self

        class Handler(harness.QuietHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", 0))
                form = {k: v[0] for k, v in
                        urllib.parse.parse_qs(self.rfile.read(n).decode()).items()}
                sts.calls.append(form)
                if form.get("LDAPPassword") == password:
                    self.reply(200, sts.success(access, secret, token))
                else:
                    self.reply(403, sts.error())

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @staticmethod
    def success(access, secret, token):
        expires = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1))
        return ('<AssumeRoleWithLDAPIdentityResponse xmlns="%s"><AssumeRoleWithLDAPIdentityResult>'
                '<Credentials><AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>'
                '<SessionToken>%s</SessionToken><Expiration>%s</Expiration></Credentials>'
                '</AssumeRoleWithLDAPIdentityResult><ResponseMetadata><RequestId>1</RequestId>'
                '</ResponseMetadata></AssumeRoleWithLDAPIdentityResponse>'
                % (STS_NS, access, secret, token, expires.strftime("%Y-%m-%dT%H:%M:%SZ")))

    @staticmethod
    def error():
        return ('<ErrorResponse xmlns="%s"><Error><Type>Sender</Type><Code>AccessDenied</Code>'
                '<Message>bad password</Message></Error><RequestId>1</RequestId>'
                '</ErrorResponse>' % STS_NS)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class LdapTest(unittest.TestCase):
    PASSWORD = "ldap-pw-" + uuid.uuid4().hex

    def setUp(self):
        self.store = harness.Store.env()
        self.dir = tempfile.mkdtemp(prefix="tarvel-e2e-ldap-")

    def tearDown(self):
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)

    def gateway(self, sts, password, extra=""):
        path = os.path.join(self.dir, "ldap-%d.yaml" % len(os.listdir(self.dir)))
        with open(path, "w") as f:
            f.write("ldap:\n  sts_endpoint: %s\n  username: u\n  password: %s\n%s"
                    % (sts.url, password, extra))
        return harness.Gateway(["--ombrix-endpoint", self.store["RGW_ENDPOINT"],
                                "--creds-file", path, "--reload-interval", "0", "--verbose"])

    def sts(self, token=""):
        sts = FakeSts(self.store["RGW_ACCESS_KEY"], self.store["RGW_SECRET_KEY"], self.PASSWORD,
                      token)
        self.addCleanup(sts.close)
        return sts

    def assertQuiet(self, gw, *secrets):
        err = gw.stderr()
        for s in (self.PASSWORD, self.store["RGW_SECRET_KEY"], *secrets):
            self.assertNotIn(s, err)

    def test_credentials_from_sts_are_used_and_cached(self):
        sts = self.sts()
        with self.gateway(sts, self.PASSWORD, "  expiration: 1h\n") as gw:
            s3 = s3_client(gw.url)
            bucket = harness.unique("ldap")
            s3.create_bucket(Bucket=bucket)
            s3.put_object(Bucket=bucket, Key="k", Body=b"via ldap")
            self.assertEqual(s3.get_object(Bucket=bucket, Key="k")["Body"].read(), b"via ldap")
            s3.delete_object(Bucket=bucket, Key="k")
            s3.delete_bucket(Bucket=bucket)
            self.assertEqual(len(sts.calls), 1, sts.calls)
            call = sts.calls[0]
            self.assertEqual({k: call.get(k) for k in ("Action", "Version", "LDAPUsername",
                                                       "LDAPPassword", "DurationSeconds")},
                             {"Action": "AssumeRoleWithLDAPIdentity", "Version": "2011-06-15",
                              "LDAPUsername": "u", "LDAPPassword": self.PASSWORD,
                              "DurationSeconds": "3600"})
            self.assertQuiet(gw)

    def test_wrong_password_is_forbidden(self):
        sts = self.sts()
        with self.gateway(sts, "not-the-password") as gw:
            status, body = harness.http_get(gw.url + "/")
            self.assertEqual(status, 403, body)
            self.assertTrue(body.startswith(b"Failed to get credentials: "), body)
            self.assertGreaterEqual(len(sts.calls), 1)
            self.assertQuiet(gw, "not-the-password")

    def test_session_token_not_logged(self):
        # The store knows no such token, so only the log is checked, not the answer.
        token = "e2e-session-token-" + uuid.uuid4().hex
        sts = self.sts(token)
        with self.gateway(sts, self.PASSWORD) as gw:
            harness.http_get(gw.url + "/")
            self.assertEqual(len(sts.calls), 1)
            self.assertQuiet(gw, token)


if __name__ == "__main__":
    unittest.main()
