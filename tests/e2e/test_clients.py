"""Real S3 clients through the built gateway into the real store: the common object paths per
client, presigned URLs, SSE-C added by the gateway, TLS towards the store and towards clients,
and the exit endpoint."""

import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import shutil
import tempfile
import time
import unittest
import urllib.request

import botocore.exceptions
from boto3.s3.transfer import TransferConfig

from harness import (Gateway, Store, client_env, http_get, remove_bucket, run, s3_client,
                     static_gateway, unique)

AWS = "/usr/bin/aws"
JS_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "js", "client.mjs")
MIB = 1024 * 1024
# Reserved and non-ASCII characters that clients encode differently in the path.
ODD_KEY = "dir/a b+c%d=e ü日本.bin"
# Characters SDKs disagree on when building the canonical path the gateway re-signs.
AWKWARD_KEYS = ["~tilde", "star*", "paren(1)'!", "semi;colon,at@", "dollar$amp&", "hash#x",
                "q?x=1", "pct%2Fenc", "a/./b", "a/../b", "trailing/", "tab\tx", "sp  two",
                "emoji\U0001F600"]
DUMMY = ("e2e-client-key", "e2e-client-secret")
EXIT_PATH = "/ombrix/tarvel-gw/exit"


def setUpModule():
    Store.env()


def store_keys():
    e = Store.env()
    return (e["RGW_ACCESS_KEY"], e["RGW_SECRET_KEY"])


def write_random(path, size):
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return data


def read(path):
    with open(path, "rb") as f:
        return f.read()


def raw_request(port, method, path, body=None, tls_context=None):
    """(status, headers, body) without following redirects; header names match in any case."""
    if tls_context:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=tls_context)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body)
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    finally:
        conn.close()


def wait_for(pred, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


class ClientsTest(unittest.TestCase):
    """Each real client through one gateway that holds the store keys."""

    @classmethod
    def setUpClass(cls):
        cls.gw = static_gateway()
        cls.tmp = tempfile.mkdtemp(prefix="tarvel-e2e-clients-")
        cls.small_path = os.path.join(cls.tmp, "small.bin")
        cls.small = write_random(cls.small_path, 300 * 1024 + 7)
        # Above the 5 MiB part size used below: three parts.
        cls.mid_path = os.path.join(cls.tmp, "mid.bin")
        cls.mid = write_random(cls.mid_path, 11 * MIB + 13)
        cls.admin = s3_client(cls.gw.url)

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def assert_multipart(self, bucket, key, size):
        h = self.admin.head_object(Bucket=bucket, Key=key)
        self.assertEqual(h["ContentLength"], size)
        self.assertRegex(h["ETag"], r'-[2-9]"$', "not stored as a multipart upload")

    def out(self, name):
        return os.path.join(self.tmp, name)

    def test_aws_cli(self):
        bucket = unique("cli-aws")
        big_path = self.out("aws-big.bin")
        # The cli's multipart threshold and part size are 8 MiB.
        big = write_random(big_path, 17 * MIB + 5)
        aws = [AWS, "--endpoint-url", self.gw.url, "s3"]
        run(aws + ["mb", "s3://" + bucket])
        run(aws + ["cp", self.small_path, "s3://%s/%s" % (bucket, ODD_KEY)])
        run(aws + ["cp", big_path, "s3://%s/big" % bucket])
        self.assert_multipart(bucket, "big", len(big))
        listing = run(aws + ["ls", "--recursive", "s3://" + bucket]).stdout.decode()
        self.assertIn(ODD_KEY, listing)
        self.assertIn("big", listing)
        run(aws + ["cp", "s3://%s/%s" % (bucket, ODD_KEY), self.out("aws-small.out")])
        run(aws + ["cp", "s3://%s/big" % bucket, self.out("aws-big.out")])
        self.assertEqual(read(self.out("aws-small.out")), self.small)
        self.assertEqual(read(self.out("aws-big.out")), big)
        # Low-level api: a signed range read and a HEAD.
        p = run([AWS, "--endpoint-url", self.gw.url, "s3api", "get-object", "--bucket", bucket,
                 "--key", ODD_KEY, "--range", "bytes=100-199", self.out("aws-range.out")])
        self.assertEqual(read(self.out("aws-range.out")), self.small[100:200])
        self.assertIn("ContentRange", p.stdout.decode())
        run(aws + ["rm", "s3://%s/%s" % (bucket, ODD_KEY)])
        listing = run(aws + ["ls", "--recursive", "s3://" + bucket]).stdout.decode()
        self.assertNotIn(ODD_KEY, listing)
        run(aws + ["rb", "--force", "s3://" + bucket])
        self.assertNotIn(bucket, run(aws + ["ls"]).stdout.decode())

    def test_boto3(self):
        bucket = unique("cli-boto")
        c = s3_client(self.gw.url)
        c.create_bucket(Bucket=bucket)
        c.put_object(Bucket=bucket, Key=ODD_KEY, Body=self.small)
        self.assertEqual(c.get_object(Bucket=bucket, Key=ODD_KEY)["Body"].read(), self.small)
        cfg = TransferConfig(multipart_threshold=5 * MIB, multipart_chunksize=5 * MIB,
                             max_concurrency=2)
        c.upload_file(self.mid_path, bucket, "mid", Config=cfg)
        self.assert_multipart(bucket, "mid", len(self.mid))
        c.download_file(bucket, "mid", self.out("boto-mid.out"), Config=cfg)
        self.assertEqual(read(self.out("boto-mid.out")), self.mid)
        keys = [o["Key"] for o in c.list_objects_v2(Bucket=bucket)["Contents"]]
        self.assertEqual(sorted(keys), sorted([ODD_KEY, "mid"]))
        # A prefix and delimiter listing of the odd key, as a browser would ask.
        r = c.list_objects_v2(Bucket=bucket, Prefix="dir/a b+", Delimiter="/")
        self.assertEqual([o["Key"] for o in r["Contents"]], [ODD_KEY])
        for key in AWKWARD_KEYS + ["empty"]:
            with self.subTest(key=key):
                body = b"" if key == "empty" else key.encode()
                c.put_object(Bucket=bucket, Key=key, Body=body)
                self.assertEqual(c.get_object(Bucket=bucket, Key=key)["Body"].read(), body)
                self.assertEqual(c.head_object(Bucket=bucket, Key=key)["ContentLength"],
                                 len(body))
        keys = [o["Key"] for o in c.list_objects_v2(Bucket=bucket)["Contents"]]
        self.assertEqual(sorted(keys), sorted([ODD_KEY, "mid", "empty"] + AWKWARD_KEYS))
        r = c.delete_objects(Bucket=bucket, Delete={"Objects": [{"Key": k} for k in keys]})
        self.assertEqual(len(r.get("Deleted", [])), len(keys), r)
        self.assertEqual(c.list_objects_v2(Bucket=bucket)["KeyCount"], 0)
        # Store errors reach the client, with and without a body.
        with self.assertRaises(botocore.exceptions.ClientError) as e:
            c.get_object(Bucket=bucket, Key=ODD_KEY)
        self.assertEqual(e.exception.response["Error"]["Code"], "NoSuchKey")
        with self.assertRaises(botocore.exceptions.ClientError) as e:
            c.head_object(Bucket=bucket, Key=ODD_KEY)
        self.assertEqual(e.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)
        c.delete_bucket(Bucket=bucket)

    def test_s3cmd(self):
        bucket = unique("cli-s3cmd")
        cfg = self.out("s3cmd.cfg")
        with open(cfg, "w") as f:
            f.write("[default]\naccess_key = %s\nsecret_key = %s\nhost_base = %s\n"
                    "host_bucket = %s\nuse_https = False\nsignature_v2 = False\n"
                    "bucket_location = us-east-1\n" % (DUMMY[0], DUMMY[1], self.gw.address,
                                                      self.gw.address))
        cmd = ["/usr/bin/s3cmd", "-c", cfg, "--no-ssl", "--host=" + self.gw.address,
               "--host-bucket=" + self.gw.address, "--multipart-chunk-size-mb=5"]
        run(cmd + ["mb", "s3://" + bucket])
        run(cmd + ["put", self.small_path, "s3://%s/%s" % (bucket, ODD_KEY)])
        run(cmd + ["put", self.mid_path, "s3://%s/mid" % bucket])
        self.assert_multipart(bucket, "mid", len(self.mid))
        listing = run(cmd + ["ls", "--recursive", "s3://" + bucket]).stdout.decode()
        self.assertIn(ODD_KEY, listing)
        run(cmd + ["get", "--force", "s3://%s/%s" % (bucket, ODD_KEY), self.out("s3cmd-small")])
        run(cmd + ["get", "--force", "s3://%s/mid" % bucket, self.out("s3cmd-mid")])
        self.assertEqual(read(self.out("s3cmd-small")), self.small)
        self.assertEqual(read(self.out("s3cmd-mid")), self.mid)
        run(cmd + ["del", "s3://%s/%s" % (bucket, ODD_KEY), "s3://%s/mid" % bucket])
        self.assertNotIn(b"s3://", run(cmd + ["ls", "--recursive", "s3://" + bucket]).stdout)
        run(cmd + ["rb", "s3://" + bucket])

    def test_rclone(self):
        bucket = unique("cli-rclone")
        env = client_env({
            "RCLONE_CONFIG_E2E_TYPE": "s3", "RCLONE_CONFIG_E2E_PROVIDER": "Ceph",
            "RCLONE_CONFIG_E2E_ENDPOINT": self.gw.url,
            "RCLONE_CONFIG_E2E_ACCESS_KEY_ID": DUMMY[0],
            "RCLONE_CONFIG_E2E_SECRET_ACCESS_KEY": DUMMY[1],
            "RCLONE_CONFIG_E2E_REGION": "us-east-1",
            "RCLONE_CONFIG": os.devnull,
        })
        rc = ["/usr/bin/rclone", "--retries", "1", "--low-level-retries", "1",
              "--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M"]
        remote = "e2e:" + bucket
        run(rc + ["mkdir", remote], env=env)
        run(rc + ["copyto", self.small_path, "%s/%s" % (remote, ODD_KEY)], env=env)
        run(rc + ["copyto", self.mid_path, remote + "/mid"], env=env)
        self.assert_multipart(bucket, "mid", len(self.mid))
        listing = run(rc + ["lsf", "-R", remote], env=env).stdout.decode().split("\n")
        self.assertIn(ODD_KEY, listing)
        self.assertIn("mid", listing)
        got = run(rc + ["cat", "%s/%s" % (remote, ODD_KEY)], env=env).stdout
        self.assertEqual(got, self.small)
        run(rc + ["copyto", remote + "/mid", self.out("rclone-mid")], env=env)
        self.assertEqual(read(self.out("rclone-mid")), self.mid)
        run(rc + ["deletefile", "%s/%s" % (remote, ODD_KEY)], env=env)
        run(rc + ["deletefile", remote + "/mid"], env=env)
        self.assertEqual(run(rc + ["lsf", "-R", remote], env=env).stdout, b"")
        run(rc + ["rmdir", remote], env=env)

    def test_js_sdk(self):
        bucket = unique("cli-js")
        b64 = lambda d: base64.b64encode(d).decode()  # noqa: E731
        stream_body = os.urandom(200 * 1024 + 3)
        cmds = [
            {"op": "mb", "bucket": bucket},
            {"op": "put", "bucket": bucket, "key": ODD_KEY, "data": b64(self.small)},
            {"op": "put", "bucket": bucket, "key": "streamed", "data": b64(stream_body),
             "stream": True},
            {"op": "multipart", "bucket": bucket, "key": "mid", "data": b64(self.mid),
             "partSize": 5 * MIB},
            {"op": "get", "bucket": bucket, "key": ODD_KEY},
            {"op": "get", "bucket": bucket, "key": "streamed"},
            {"op": "get", "bucket": bucket, "key": "mid"},
            {"op": "list", "bucket": bucket},
            {"op": "delete", "bucket": bucket, "key": ODD_KEY},
            {"op": "delete", "bucket": bucket, "key": "streamed"},
            {"op": "delete", "bucket": bucket, "key": "mid"},
            {"op": "list", "bucket": bucket},
        ]
        for key in AWKWARD_KEYS:
            cmds += [{"op": "put", "bucket": bucket, "key": key, "data": b64(key.encode())},
                     {"op": "get", "bucket": bucket, "key": key},
                     {"op": "delete", "bucket": bucket, "key": key}]
        cmds += [{"op": "list", "bucket": bucket}, {"op": "rb", "bucket": bucket}]
        p = run(["node", JS_CLIENT, self.gw.url], input=json.dumps(cmds).encode(), timeout=180)
        r = json.loads(p.stdout)
        for i, key in enumerate(AWKWARD_KEYS):
            self.assertEqual(base64.b64decode(r[12 + 3 * i + 1]["data"]), key.encode(), key)
        self.assertEqual(r[-2]["keys"], [])
        self.assertEqual(r[3]["parts"], 3)
        self.assertEqual(base64.b64decode(r[4]["data"]), self.small)
        self.assertEqual(base64.b64decode(r[5]["data"]), stream_body)
        self.assertEqual(base64.b64decode(r[6]["data"]), self.mid)
        self.assertEqual(sorted(r[7]["keys"]), sorted([ODD_KEY, "streamed", "mid"]))
        self.assertEqual(r[11]["keys"], [])

    def test_presigned(self):
        bucket = unique("cli-presign")
        c = s3_client(self.gw.url)
        c.create_bucket(Bucket=bucket)
        try:
            c.put_object(Bucket=bucket, Key=ODD_KEY, Body=self.small)
            url = c.generate_presigned_url("get_object",
                                           Params={"Bucket": bucket, "Key": ODD_KEY},
                                           ExpiresIn=300)
            self.assertTrue(url.startswith(self.gw.url + "/"), url)
            self.assertEqual(http_get(url), (200, self.small))
            body = os.urandom(64 * 1024)
            url = c.generate_presigned_url("put_object", Params={"Bucket": bucket, "Key": "up"},
                                           ExpiresIn=300)
            req = urllib.request.Request(url, data=body, method="PUT")
            with urllib.request.urlopen(req, timeout=30) as r:
                self.assertEqual(r.status, 200)
            self.assertEqual(c.get_object(Bucket=bucket, Key="up")["Body"].read(), body)
        finally:
            remove_bucket(c, bucket)


class SseCTest(unittest.TestCase):
    """The gateway adds its own SSE-C key; the store only gives the bytes back with it."""

    @classmethod
    def setUpClass(cls):
        e = Store.env()
        cls.key = os.urandom(32)
        cls.gw = Gateway(["--ombrix-endpoint", e["RGW_HTTPS_ENDPOINT"],
                          "--ombrix-cacert-file", e["RGW_CA_FILE"],
                          "--access-key-id", e["RGW_ACCESS_KEY"],
                          "--secret-access-key", e["RGW_SECRET_KEY"],
                          "--sse-encoded-key", base64.b64encode(cls.key).decode()])
        cls.direct = s3_client(e["RGW_HTTPS_ENDPOINT"], store_keys(), verify=e["RGW_CA_FILE"])
        cls.tmp = tempfile.mkdtemp(prefix="tarvel-e2e-ssec-")

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def assert_encrypted_with_gateway_key(self, bucket, key, data):
        with self.assertRaises(botocore.exceptions.ClientError) as e:
            self.direct.get_object(Bucket=bucket, Key=key)
        status = e.exception.response["ResponseMetadata"]["HTTPStatusCode"]
        self.assertTrue(400 <= status < 500, status)
        got = self.direct.get_object(Bucket=bucket, Key=key, SSECustomerAlgorithm="AES256",
                                     SSECustomerKey=self.key)
        self.assertEqual(got["Body"].read(), data)
        # Any other key is refused: the gateway's key is the one in use.
        with self.assertRaises(botocore.exceptions.ClientError):
            self.direct.get_object(Bucket=bucket, Key=key, SSECustomerAlgorithm="AES256",
                                   SSECustomerKey=os.urandom(32))

    def test_put_get_round_trip(self):
        bucket = unique("ssec")
        c = s3_client(self.gw.url)
        c.create_bucket(Bucket=bucket)
        try:
            data = os.urandom(256 * 1024 + 1)
            c.put_object(Bucket=bucket, Key=ODD_KEY, Body=data)
            self.assertEqual(c.get_object(Bucket=bucket, Key=ODD_KEY)["Body"].read(), data)
            h = c.head_object(Bucket=bucket, Key=ODD_KEY)
            self.assertEqual(h["ContentLength"], len(data))
            self.assertEqual(h.get("SSECustomerKeyMD5"),
                             base64.b64encode(hashlib.md5(self.key).digest()).decode())
            r = c.get_object(Bucket=bucket, Key=ODD_KEY, Range="bytes=1000-1999")
            self.assertEqual(r["Body"].read(), data[1000:2000])
            self.assert_encrypted_with_gateway_key(bucket, ODD_KEY, data)
        finally:
            remove_bucket(c, bucket)

    def test_multipart_round_trip(self):
        # Every UploadPart needs the key too, not only the initiating request.
        bucket = unique("ssec-mp")
        c = s3_client(self.gw.url)
        c.create_bucket(Bucket=bucket)
        try:
            path = os.path.join(self.tmp, "mp.bin")
            data = write_random(path, 11 * MIB)
            cfg = TransferConfig(multipart_threshold=5 * MIB, multipart_chunksize=5 * MIB,
                                 max_concurrency=2)
            c.upload_file(path, bucket, "mp", Config=cfg)
            c.download_file(bucket, "mp", path + ".out", Config=cfg)
            self.assertEqual(read(path + ".out"), data)
            self.assert_encrypted_with_gateway_key(bucket, "mp", data)
        finally:
            remove_bucket(c, bucket)

    def test_refuses_plain_http_store(self):
        e = Store.env()
        gw = Gateway(["--ombrix-endpoint", e["RGW_ENDPOINT"], "--access-key-id", "k",
                      "--secret-access-key", "s", "--verbose",
                      "--sse-encoded-key", base64.b64encode(self.key).decode()],
                     expect_start=False)
        try:
            self.assertEqual(gw.wait(), 1)
            self.assertIn('Ombrix endpoint "%s" using SSE-C must start with https://'
                          % e["RGW_ENDPOINT"], gw.stderr())
            self.assertNotIn(b"proxy server started", gw.stdout)
        finally:
            gw.stop()


class StoreTlsTest(unittest.TestCase):
    """How the gateway trusts the store's https endpoint."""

    def gateway(self, *extra):
        e = Store.env()
        return Gateway(["--ombrix-endpoint", e["RGW_HTTPS_ENDPOINT"],
                        "--access-key-id", e["RGW_ACCESS_KEY"],
                        "--secret-access-key", e["RGW_SECRET_KEY"], "--verbose", *extra])

    def test_trusted(self):
        ca = Store.env()["RGW_CA_FILE"]
        for name, extra in [("ca file", ["--ombrix-cacert-file", ca]),
                            ("insecure", ["--ombrix-insecure"])]:
            with self.subTest(name), self.gateway(*extra) as gw:
                bucket = unique("tls-ok")
                c = s3_client(gw.url)
                c.create_bucket(Bucket=bucket)
                data = os.urandom(100 * 1024)
                c.put_object(Bucket=bucket, Key="k", Body=data)
                self.assertEqual(c.get_object(Bucket=bucket, Key="k")["Body"].read(), data)
                c.delete_object(Bucket=bucket, Key="k")
                c.delete_bucket(Bucket=bucket)

    def test_untrusted(self):
        missing = os.path.join(tempfile.gettempdir(), "tarvel-e2e-no-such-dir", "ca.pem")
        # An unreadable CA file turns verification back on, with the system roots only.
        for name, extra, stderr_has in [
                ("no ca, not insecure", [], None),
                ("unreadable ca, insecure", ["--ombrix-cacert-file", missing,
                                             "--ombrix-insecure"], missing)]:
            with self.subTest(name), self.gateway(*extra) as gw:
                status, _ = http_get(gw.url + "/some-bucket/some-key")
                self.assertEqual(status, 502)
                self.assertTrue(wait_for(lambda: "http: proxy error:" in gw.stderr()),
                                gw.stderr())
                if stderr_has:
                    self.assertIn(stderr_has, gw.stderr())


class ListenerTlsTest(unittest.TestCase):
    """The gateway serving https to clients."""

    def test_https_listener(self):
        tmp = tempfile.mkdtemp(prefix="tarvel-e2e-listener-")
        try:
            cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                 "-keyout", key, "-out", cert], timeout=30)
            e = Store.env()
            with Gateway(["--ombrix-endpoint", e["RGW_ENDPOINT"],
                          "--access-key-id", e["RGW_ACCESS_KEY"],
                          "--secret-access-key", e["RGW_SECRET_KEY"],
                          "--local-cert-file", cert, "--local-key-file", key],
                         scheme="https") as gw:
                bucket = unique("tls-listener")
                src = os.path.join(tmp, "src.bin")
                data = write_random(src, 1 * MIB + 1)
                aws = [AWS, "--endpoint-url", gw.url, "--ca-bundle", cert, "s3"]
                run(aws + ["mb", "s3://" + bucket])
                run(aws + ["cp", src, "s3://%s/%s" % (bucket, ODD_KEY)])
                run(aws + ["cp", "s3://%s/%s" % (bucket, ODD_KEY), src + ".out"])
                self.assertEqual(read(src + ".out"), data)
                run(aws + ["rb", "--force", "s3://" + bucket])

                try:
                    status, _, _ = raw_request(gw.port, "GET", "/")
                except (OSError, http.client.HTTPException):
                    status = None
                self.assertNotEqual(status, 200)
                self.assertTrue(wait_for(
                    lambda: "http: TLS handshake error from" in gw.stderr()), gw.stderr())
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class ExitEndpointTest(unittest.TestCase):

    def test_get_and_head_shut_down(self):
        e = Store.env()
        for method in ("GET", "HEAD"):
            with self.subTest(method):
                gw = static_gateway("--exit-endpoint")
                try:
                    # Requests first, so that upstream connections sit idle in the pool when
                    # the process ends: they must be let go of while their event loops exist.
                    with concurrent.futures.ThreadPoolExecutor(8) as ex:
                        got = list(ex.map(lambda _: raw_request(gw.port, "GET", "/")[0], range(16)))
                    self.assertEqual(got, [200] * 16)
                    status, _, body = raw_request(gw.port, method, EXIT_PATH)
                    self.assertEqual(status, 202)
                    if method == "GET":
                        self.assertEqual(body, b"Shutting down...")
                    self.assertEqual(gw.wait(), 0)
                    self.assertEqual(gw.stdout, (
                        "proxy server started at %s, forwarding to %s"
                        % (gw.address, e["RGW_ENDPOINT"])).encode())
                finally:
                    gw.stop()

    def test_other_methods_forwarded(self):
        with static_gateway("--exit-endpoint", "--verbose") as gw:
            status, headers, _ = raw_request(gw.port, "PUT", EXIT_PATH, body=b"x")
            self.assertNotEqual(status, 202)
            self.assertIn("X-Amz-Request-Id", headers)  # the store answered
            self.assertIn("PUT %s%s" % (Store.env()["RGW_ENDPOINT"], EXIT_PATH), gw.stderr())
            self.assertIsNone(gw.proc.poll())

    def test_double_slash(self):
        bucket = unique("exit-slash")
        with static_gateway() as plain:
            c = s3_client(plain.url)
            c.create_bucket(Bucket=bucket)
            try:
                c.put_object(Bucket=bucket, Key="/k", Body=b"leading slash")
                c.put_object(Bucket=bucket, Key="k", Body=b"plain")
                # Forwarded as sent: the store sees the key "/k".
                self.assertEqual(http_get("%s/%s//k" % (plain.url, bucket)),
                                 (200, b"leading slash"))
                with static_gateway("--exit-endpoint") as gw:
                    for sent, location in [("//k", "/k"), ("/a/./k", "/a/k"),
                                           ("//k?partNumber=1", "/k?partNumber=1")]:
                        with self.subTest(sent):
                            status, headers, _ = raw_request(gw.port, "GET", "/" + bucket + sent)
                            self.assertEqual(status, 301)
                            self.assertEqual(headers.get("Location"), "/" + bucket + location)
                    self.assertEqual(http_get("%s/%s//k" % (gw.url, bucket)), (200, b"plain"))
            finally:
                remove_bucket(c, bucket)


if __name__ == "__main__":
    unittest.main()
