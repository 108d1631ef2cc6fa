"""Upload checksums in -checksum-mode verify: the SDKs' defaults (a CRC in the header, or in
the trailer of an aws-chunked body over TLS) go through to the store, which takes none of the
trailer forms itself; and a checksum that does not match is answered BadDigest with nothing
stored. Forward mode is what the other modules run."""

import base64
import hashlib
import http.client
import io
import json
import os
import shutil
import socket
import tempfile
import unittest
import urllib.parse
import zlib

import boto3.s3.transfer
import botocore.exceptions

import awschunked as ac
import harness

MiB = 1 << 20
AWS = "/usr/bin/aws"
JS_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "js", "client.mjs")


def crc_reflected(data, poly, width):
    crc = (1 << width) - 1
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ poly if crc & 1 else crc >> 1
    return crc ^ ((1 << width) - 1)


# Each algorithm computed here apart from the gateway's libraries: base64 of the digest.
DIGESTS = {
    "CRC32": lambda d: zlib.crc32(d).to_bytes(4, "big"),
    "CRC32C": lambda d: crc_reflected(d, 0x82F63B78, 32).to_bytes(4, "big"),
    "CRC64NVME": lambda d: crc_reflected(d, 0x9A6C9329AC4BC9B5, 64).to_bytes(8, "big"),
    "SHA1": lambda d: hashlib.sha1(d).digest(),
    "SHA256": lambda d: hashlib.sha256(d).digest(),
}


def b64(digest):
    return base64.b64encode(digest).decode()


def tls_files(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    harness.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                timeout=30)
    return cert, key


def send_raw(port, head, body):
    """Sends one request as given bytes; (status, body) of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(head + body)
        r = http.client.HTTPResponse(s)
        r.begin()
        return r.status, r.read()


def request_head(bucket, key, fields):
    lines = ["PUT /%s/%s HTTP/1.1" % (bucket, urllib.parse.quote(key)), "Host: 127.0.0.1",
             "Authorization: " + ac.AUTH, "X-Amz-Date: 20260101T000000Z"]
    lines += ["%s: %s" % kv for kv in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def upload(place, algorithm, payload, value):
    """(head fields, body) of an upload that declares `value` for `algorithm` in `place`."""
    field = "x-amz-checksum-" + algorithm.lower()
    if place == "header":
        if algorithm == "MD5":
            fields = [("Content-MD5", value)]
        else:
            fields = [(field, value), ("x-amz-sdk-checksum-algorithm", algorithm)]
        return fields + [("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"),
                         ("Content-Length", str(len(payload)))], payload
    if place in ("unsigned trailer", "signed trailer"):
        signed = place == "signed trailer"
        sig = ";chunk-signature=" + "cd" * 32 if signed else ""
        body = b"%x%s\r\n%s\r\n0%s\r\n%s:%s\r\n" % (len(payload), sig.encode(), payload,
                                                     sig.encode(), field.encode(), value.encode())
        if signed:
            body += b"x-amz-trailer-signature:" + b"cd" * 32 + b"\r\n"
        body += b"\r\n"
        marker = ac.HMAC_TRAILER if signed else "STREAMING-UNSIGNED-PAYLOAD-TRAILER"
        return [("X-Amz-Content-Sha256", marker), ("Content-Encoding", "aws-chunked"),
                ("X-Amz-Trailer", field), ("X-Amz-Decoded-Content-Length", str(len(payload))),
                ("x-amz-sdk-checksum-algorithm", algorithm),
                ("Content-Length", str(len(body)))], body
    if place == "HTTP trailer":
        body = b"%x\r\n%s\r\n0\r\n%s: %s\r\n\r\n" % (len(payload), payload, field.encode(),
                                                     value.encode())
        return [("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"), ("Transfer-Encoding", "chunked"),
                ("Trailer", field), ("X-Amz-Decoded-Content-Length", str(len(payload)))], body
    raise ValueError(place)


class VerifyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tarvel-e2e-checksums-")
        cls.cert, key = tls_files(cls.tmp)
        e = harness.Store.env()
        args = ["--ombrix-endpoint", e["RGW_ENDPOINT"], "--access-key-id", e["RGW_ACCESS_KEY"],
                "--secret-access-key", e["RGW_SECRET_KEY"], "--checksum-mode", "verify"]
        # Class cleanups run even when the set-up fails half way, unlike tearDownClass.
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.plain = harness.Gateway(args)
        cls.addClassCleanup(cls.plain.stop)
        cls.tls = harness.Gateway(args + ["--local-cert-file", cls.cert, "--local-key-file", key],
                                  scheme="https")
        cls.addClassCleanup(cls.tls.stop)
        cls.bucket = harness.unique("checksums")
        cls.s3 = harness.s3_client(cls.plain.url)
        cls.s3.create_bucket(Bucket=cls.bucket)

    @classmethod
    def tearDownClass(cls):
        harness.remove_bucket(cls.s3, cls.bucket)

    def stored(self, key):
        return self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()

    def assertAbsent(self, key):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.s3.head_object(Bucket=self.bucket, Key=key)
        self.assertEqual(cm.exception.response["Error"]["Code"], "404")

    def test_sdk_defaults_on_both_listeners(self):
        data = os.urandom(300 * 1024)
        big = os.urandom(12 * MiB + 1)
        parts = boto3.s3.transfer.TransferConfig(multipart_threshold=5 * MiB,
                                                 multipart_chunksize=5 * MiB)
        for name, gw, verify in [("plain", self.plain, None), ("tls", self.tls, self.cert)]:
            c = harness.s3_client(gw.url, verify=verify)
            cases = [
                ("bytes", data, lambda k: c.put_object(Bucket=self.bucket, Key=k, Body=data)),
                ("file object", data,
                 lambda k: c.put_object(Bucket=self.bucket, Key=k, Body=io.BytesIO(data))),
                ("CRC32", data, lambda k: c.put_object(Bucket=self.bucket, Key=k, Body=data,
                                                      ChecksumAlgorithm="CRC32")),
                ("SHA256", data, lambda k: c.put_object(Bucket=self.bucket, Key=k, Body=data,
                                                       ChecksumAlgorithm="SHA256")),
                ("SHA1", data, lambda k: c.put_object(Bucket=self.bucket, Key=k, Body=data,
                                                     ChecksumAlgorithm="SHA1")),
                ("multipart", big, lambda k: c.upload_fileobj(io.BytesIO(big), self.bucket, k,
                                                             Config=parts)),
            ]
            for case, want, put in cases:
                with self.subTest(listener=name, upload=case):
                    key = "sdk-%s-%s" % (name, case)
                    put(key)
                    self.assertEqual(hashlib.sha256(self.stored(key)).hexdigest(),
                                     hashlib.sha256(want).hexdigest())

    def test_get_with_checksum_mode_enabled(self):
        # The store's answer is relayed as it is in both modes; the SDK validates whatever
        # checksum comes back (this store keeps none to send).
        data = os.urandom(64 * 1024)
        with harness.static_gateway() as forward:
            for mode, url in [("forward", forward.url), ("verify", self.plain.url)]:
                with self.subTest(mode):
                    c = harness.s3_client(url)
                    key = "get-mode-" + mode
                    c.put_object(Bucket=self.bucket, Key=key, Body=data, ChecksumAlgorithm="CRC32")
                    r = c.get_object(Bucket=self.bucket, Key=key, ChecksumMode="ENABLED")
                    self.assertEqual(r["Body"].read(), data)

    def test_aws_cli_on_both_listeners(self):
        src = os.path.join(self.tmp, "cli.bin")
        data = os.urandom(9 * MiB + 7)  # multipart at the CLI's 8 MiB threshold
        with open(src, "wb") as f:
            f.write(data)
        for name, gw in [("plain", self.plain), ("tls", self.tls)]:
            with self.subTest(listener=name):
                aws = [AWS, "--endpoint-url", gw.url, "--ca-bundle", self.cert]
                harness.run(aws + ["s3", "cp", src, "s3://%s/cli-cp-%s" % (self.bucket, name)])
                harness.run(aws + ["s3api", "put-object", "--bucket", self.bucket, "--key",
                                   "cli-put-" + name, "--body", src, "--checksum-algorithm",
                                   "CRC32"])
                for key in ("cli-cp-" + name, "cli-put-" + name):
                    self.assertEqual(self.stored(key), data, key)

    def test_js_sdk_defaults(self):
        small = os.urandom(200 * 1024)
        big = os.urandom(11 * MiB + 3)
        cmds = [
            {"op": "put", "bucket": self.bucket, "key": "js-stream", "stream": True,
             "data": base64.b64encode(small).decode()},
            {"op": "put", "bucket": self.bucket, "key": "js-crc32c", "checksum": "CRC32C",
             "data": base64.b64encode(small).decode()},
            {"op": "upload", "bucket": self.bucket, "key": "js-upload", "partSize": 5 * MiB,
             "data": base64.b64encode(big).decode()},
        ]
        env = harness.client_env({"TARVEL_JS_DEFAULTS": "1", "NODE_EXTRA_CA_CERTS": self.cert})
        for name, gw in [("plain", self.plain), ("tls", self.tls)]:
            with self.subTest(listener=name):
                harness.run(["node", JS_CLIENT, gw.url], input=json.dumps(cmds).encode(),
                            env=env, timeout=180)
                for key, want in [("js-stream", small), ("js-crc32c", small), ("js-upload", big)]:
                    self.assertEqual(hashlib.sha256(self.stored(key)).digest(),
                                     hashlib.sha256(want).digest(), key)

    def test_every_place_and_algorithm(self):
        payload = os.urandom(1000)
        old = b"the previous content"
        places = ["header", "unsigned trailer", "signed trailer", "HTTP trailer"]
        for place in places:
            for algorithm in list(DIGESTS) + (["MD5"] if place == "header" else []):
                digest = (hashlib.md5(payload).digest() if algorithm == "MD5"
                          else DIGESTS[algorithm](payload))
                wrong = bytes([digest[0] ^ 1]) + digest[1:]
                for name, value in [("right", b64(digest)), ("wrong", b64(wrong))]:
                    with self.subTest(place=place, algorithm=algorithm, value=name):
                        key = "place-%s-%s" % (place.replace(" ", "-"), algorithm)
                        self.s3.put_object(Bucket=self.bucket, Key=key, Body=old)
                        fields, body = upload(place, algorithm, payload, value)
                        status, answer = send_raw(self.plain.port,
                                                  request_head(self.bucket, key, fields), body)
                        if name == "right":
                            self.assertEqual(status, 200, answer)
                            self.assertEqual(self.stored(key), payload)
                            continue
                        self.assertEqual(status, 400, answer)
                        self.assertIn(b"<Code>BadDigest</Code>", answer)
                        self.assertEqual(self.stored(key), old)
                        fresh = key + "-new"
                        status, _ = send_raw(self.plain.port,
                                             request_head(self.bucket, fresh, fields), body)
                        self.assertEqual(status, 400)
                        self.assertAbsent(fresh)

    def test_declarations_that_cannot_be_checked(self):
        payload = b"payload"
        crc = b64(DIGESTS["CRC32"](payload))
        cases = [
            ("unknown algorithm", [("x-amz-checksum-crc16", "AAA=")], "InvalidRequest"),
            ("malformed value", [("x-amz-checksum-crc32", "not base64")], "InvalidRequest"),
            ("two algorithms", [("x-amz-checksum-crc32", crc),
                                ("x-amz-checksum-sha1", b64(DIGESTS["SHA1"](payload)))],
             "InvalidRequest"),
            ("sdk algorithm disagrees", [("x-amz-checksum-crc32", crc),
                                         ("x-amz-sdk-checksum-algorithm", "SHA256")],
             "InvalidRequest"),
            ("malformed MD5", [("Content-MD5", "AAAA")], "InvalidDigest"),
        ]
        for name, fields, code in cases:
            with self.subTest(name):
                key = "undecidable-" + name.replace(" ", "-")
                head = request_head(self.bucket, key, fields + [
                    ("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"),
                    ("Content-Length", str(len(payload)))])
                status, answer = send_raw(self.plain.port, head, payload)
                self.assertEqual(status, 400, answer)
                self.assertIn(b"<Code>%s</Code>" % code.encode(), answer)
                self.assertAbsent(key)


if __name__ == "__main__":
    unittest.main()
