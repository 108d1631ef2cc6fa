"""Signed streaming (aws-chunked) uploads through the gateway into the real store. The store
checks chunk signatures, so an object that arrives intact proves the gateway re-framed and
re-signed the body with its own keys."""

import hashlib
import time
import unittest

import botocore.exceptions

import awschunked as ac
import harness

MiB = 1 << 20
STORE_EMPTY_STREAM_REFUSAL = b"<Code>XAmzContentSHA256Mismatch</Code>"


class StreamingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = harness.static_gateway()
        cls.s3 = harness.s3_client(cls.gw.url)
        cls.bucket = harness.unique("stream")
        cls.s3.create_bucket(Bucket=cls.bucket)

    @classmethod
    def tearDownClass(cls):
        try:
            harness.remove_bucket(cls.s3, cls.bucket)
        finally:
            cls.gw.stop()

    def assertAbsent(self, key):
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            self.s3.head_object(Bucket=self.bucket, Key=key)
        self.assertEqual(cm.exception.response["Error"]["Code"], "404")

    def assertStored(self, key, size, seed=0):
        status, digest, n = ac.get_sha256(self.gw.url, self.bucket, key)
        self.assertEqual((status, n), (200, size))
        self.assertEqual(digest, ac.sha256_of(ac.pattern(size, seed)))

    # Each marker, size class, chunk size and transfer mode appears; sizes straddle the
    # chunk boundaries and 5 MiB (a multipart-sized body).
    ROUND_TRIPS = [
        (ac.HMAC, 0, 8192, "length"),
        (ac.ECDSA, 0, 65536, "chunked"),
        (ac.HMAC, 1, 8192, "chunked"),
        (ac.ECDSA, 1, 65536, "length"),
        (ac.HMAC, 65536, 65536, "length"),
        (ac.ECDSA, 65536, 8192, "chunked"),
        (ac.HMAC, 65537, 65536, "chunked"),
        (ac.ECDSA, 65537, 8192, "length"),
        (ac.HMAC, 5 * MiB + 3, 65536, "chunked"),
        (ac.ECDSA, 5 * MiB + 3, 8192, "length"),
        (ac.HMAC, 20 * MiB, 8192, "length"),
        (ac.ECDSA, 20 * MiB, 65536, "chunked"),
    ]

    def test_round_trip(self):
        for i, (marker, size, chunk, transfer) in enumerate(self.ROUND_TRIPS):
            with self.subTest(marker=marker, size=size, chunk=chunk, transfer=transfer):
                key = "rt-%d" % i
                status, body = ac.put(self.gw.url, self.bucket, key, ac.pattern(size, i), size,
                                      chunk, marker, transfer)
                if size == 0 and STORE_EMPTY_STREAM_REFUSAL in body:
                    # The store refuses even a correctly signed empty streaming body.
                    self.assertEqual(status, 400, body)
                    self.assertAbsent(key)
                    continue
                self.assertEqual(status, 200, body)
                self.assertStored(key, size, i)
                self.s3.delete_object(Bucket=self.bucket, Key=key)

    def test_multipart_parts(self):
        # SDKs stream each piece of a multipart upload the same way.
        key = "multi"
        up = self.s3.create_multipart_upload(Bucket=self.bucket, Key=key)["UploadId"]
        sizes = [5 * MiB + 3, 70001]
        parts = []
        for n, size in enumerate(sizes, 1):
            status, body = ac.put(self.gw.url, self.bucket, key, ac.pattern(size, n), size,
                                  65536, ac.HMAC if n == 1 else ac.ECDSA,
                                  "length" if n == 1 else "chunked",
                                  query="partNumber=%d&uploadId=%s" % (n, up))
            self.assertEqual(status, 200, body)
            parts.append({"PartNumber": n, "ETag": self.s3.list_parts(
                Bucket=self.bucket, Key=key, UploadId=up)["Parts"][n - 1]["ETag"]})
        self.s3.complete_multipart_upload(Bucket=self.bucket, Key=key, UploadId=up,
                                          MultipartUpload={"Parts": parts})
        expected = hashlib.sha256()
        for n, size in enumerate(sizes, 1):
            for p in ac.pattern(size, n):
                expected.update(p)
        status, digest, length = ac.get_sha256(self.gw.url, self.bucket, key)
        self.assertEqual((status, length, digest), (200, sum(sizes), expected.hexdigest()))

    def test_https_upstream(self):
        # The re-framed body takes another path to a TLS upstream.
        s = harness.Store.env()
        with harness.static_gateway("--ombrix-cacert-file", s["RGW_CA_FILE"],
                                    endpoint=s["RGW_HTTPS_ENDPOINT"]) as gw:
            for marker, transfer in ((ac.HMAC, "chunked"), (ac.ECDSA, "length")):
                with self.subTest(marker=marker, transfer=transfer):
                    size = 5 * MiB + 3
                    status, body = ac.put(gw.url, self.bucket, "tls", ac.pattern(size, 3), size,
                                          65536, marker, transfer)
                    self.assertEqual(status, 200, body)
                    self.assertStored("tls", size, 3)

    def test_headers_kept_on_streaming_upload(self):
        # The gateway rewrites body headers; the object's own metadata must survive it.
        status, body = ac.put(self.gw.url, self.bucket, "meta", ac.pattern(1000), 1000, 256,
                              extra_headers={"Content-Type": "text/x-e2e",
                                             "x-amz-meta-colour": "blue"})
        self.assertEqual(status, 200, body)
        h = self.s3.head_object(Bucket=self.bucket, Key="meta")
        # The gateway's answers title-case header names; the names are the same otherwise.
        meta = {k.lower(): v for k, v in h["Metadata"].items()}
        self.assertEqual((h["ContentType"], meta, h["ContentLength"]),
                         ("text/x-e2e", {"colour": "blue"}, 1000))

    def test_decoded_length_mismatch_stores_nothing(self):
        # The mismatch shows only at the end of the body, after the gateway has sent most
        # of it upstream: the store must not commit the partial object.
        cases = [
            ("longer", 1000, 999, "length"),
            ("shorter", 1000, 1001, "length"),
            ("longer", 5 * MiB + 3, 5 * MiB + 2, "chunked"),
            ("shorter", 5 * MiB + 3, 5 * MiB + 4, "length"),
            ("shorter", 5 * MiB + 3, 6 * MiB, "chunked"),
        ]
        for i, (what, size, declared, transfer) in enumerate(cases):
            with self.subTest(what=what, size=size, declared=declared, transfer=transfer):
                fresh, kept = "mm-new-%d" % i, "mm-old-%d" % i
                old = b"previous version %d" % i
                self.s3.put_object(Bucket=self.bucket, Key=kept, Body=old)
                for key in (fresh, kept):
                    status, body = ac.put(self.gw.url, self.bucket, key, ac.pattern(size),
                                          size, 65536, ac.HMAC, transfer,
                                          decoded_length=declared)
                    self.assertEqual(status, 400, body)
                    self.assertEqual(
                        body, b"Bad request: payload %s than X-Amz-Decoded-Content-Length\n"
                        % what.encode())
                self.assertAbsent(fresh)
                self.assertEqual(self.s3.get_object(Bucket=self.bucket, Key=kept)["Body"].read(),
                                 old)

    def test_client_gone_mid_upload_stores_nothing(self):
        for transfer in ("length", "chunked"):
            with self.subTest(transfer=transfer):
                key = "gone-" + transfer
                self.s3.put_object(Bucket=self.bucket, Key=key, Body=b"old")
                size = 5 * MiB + 3
                ac.put(self.gw.url, self.bucket, key, ac.pattern(size), size, 65536, ac.HMAC,
                       transfer, cut_after=3 * MiB)
                # Give the gateway time to notice; the old object must stay meanwhile.
                deadline = time.monotonic() + 2
                while time.monotonic() < deadline:
                    got = self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()
                    self.assertEqual(got, b"old")
                    time.sleep(0.2)

    def test_invalid_decoded_length(self):
        for declared in (False, "", "-1", "12abc", "0x10", "99999999999999999999999"):
            with self.subTest(declared=declared):
                status, body = ac.put(self.gw.url, self.bucket, "dl", ac.pattern(10), 10, 8192,
                                      ac.HMAC, "length", decoded_length=declared)
                self.assertEqual(status, 400, body)
                self.assertEqual(body,
                                 b"Bad request: invalid X-Amz-Decoded-Content-Length header\n")
                self.assertAbsent("dl")

    def test_malformed_framing_stores_nothing(self):
        sig = ("cd" * 32).encode()
        end = b"0;chunk-signature=" + sig + b"\r\n\r\n"
        cases = {
            "size not hex": b"zz;chunk-signature=" + sig + b"\r\nabc\r\n" + end,
            "no CRLF after data": b"3;chunk-signature=" + sig + b"\r\nabcX" + end,
            "data longer than size": b"3;chunk-signature=" + sig + b"\r\nabcd\r\n" + end,
            "no signature": b"3\r\nabc\r\n0\r\n\r\n",
            "huge size": b"ffffffffffffffffff;chunk-signature=" + sig + b"\r\nabc\r\n" + end,
            "bytes after the end": b"3;chunk-signature=" + sig + b"\r\nabc\r\n" + end + b"xy",
            # Bodies cut short once the data adds up: the final zero-size chunk carries the
            # last signature, so without it the upload is incomplete.
            "no final chunk": b"3;chunk-signature=" + sig + b"\r\nabc\r\n",
            "no CRLF after the last data": b"3;chunk-signature=" + sig + b"\r\nabc",
            "final chunk cut short": b"3;chunk-signature=" + sig + b"\r\nabc\r\n" + end[:-2],
        }
        for name, body in cases.items():
            with self.subTest(name):
                key = "bad-" + name.replace(" ", "-")
                status, answer = ac.put_raw(self.gw.url, self.bucket, key, body, {
                    "X-Amz-Content-Sha256": ac.HMAC, "X-Amz-Decoded-Content-Length": "3"})
                self.assertEqual(status, 400, answer)
                self.assertTrue(answer.startswith(b"Bad request: "), answer)
                self.assertAbsent(key)

    def test_trailer_markers_refused_by_store(self):
        # The store refuses trailer bodies; what matters is that the client hears about it
        # and that no partial object is left behind.
        for marker in (ac.HMAC_TRAILER, ac.ECDSA_TRAILER):
            for transfer in ("length", "chunked"):
                with self.subTest(marker=marker, transfer=transfer):
                    status, body = ac.put(self.gw.url, self.bucket, "trailer",
                                          ac.pattern(70000), 70000, 8192, marker, transfer)
                    self.assertGreaterEqual(status, 400, body)
                    self.assertLess(status, 500, body)
                    self.assertAbsent("trailer")


class StreamingMemoryTest(unittest.TestCase):
    SIZE = 1 << 30

    def test_one_gib_upload_and_download(self):
        with harness.static_gateway() as gw:
            s3 = harness.s3_client(gw.url)
            bucket = harness.unique("stream-big")
            s3.create_bucket(Bucket=bucket)
            try:
                t0 = time.monotonic()
                status, body = ac.put(gw.url, bucket, "big", ac.pattern(self.SIZE, 7),
                                      self.SIZE, 65536, ac.HMAC, "length", timeout=600)
                self.assertEqual(status, 200, body)
                t1 = time.monotonic()
                status, digest, n = ac.get_sha256(gw.url, bucket, "big", timeout=600)
                t2 = time.monotonic()
                self.assertEqual((status, n), (200, self.SIZE))
                self.assertEqual(digest, ac.sha256_of(ac.pattern(self.SIZE, 7)))
                print("\n1 GiB: upload %.1f s, download %.1f s, gateway VmHWM %d KiB"
                      % (t1 - t0, t2 - t1, gw.peak_rss_kib()))
                if not harness.SANITIZED:
                    self.assertLess(gw.peak_rss_kib(), 64 * 1024)
            finally:
                s3.delete_object(Bucket=bucket, Key="big")
                s3.delete_bucket(Bucket=bucket)


if __name__ == "__main__":
    unittest.main()
