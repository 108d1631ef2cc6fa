// A small JS SDK driver for the end-to-end tests.
// Usage: node client.mjs ENDPOINT < commands.json
// commands.json is a list of {op, ...}; the result is a JSON list on stdout, one entry per
// command. Bodies travel as base64 both ways so random bytes survive.
import { Readable } from "node:stream";
import {
  S3Client,
  CreateBucketCommand,
  DeleteBucketCommand,
  PutObjectCommand,
  GetObjectCommand,
  ListObjectsV2Command,
  DeleteObjectCommand,
  CreateMultipartUploadCommand,
  UploadPartCommand,
  CompleteMultipartUploadCommand,
} from "@aws-sdk/client-s3";
import { Upload } from "@aws-sdk/lib-storage";

const endpoint = process.argv[2];

function client(opts = {}) {
  return new S3Client({
    endpoint,
    region: process.env.AWS_REGION || "us-east-1",
    forcePathStyle: true,
    credentials: {
      accessKeyId: process.env.AWS_ACCESS_KEY_ID,
      secretAccessKey: process.env.AWS_SECRET_ACCESS_KEY,
    },
    ...opts,
  });
}

const buffered = client();
// A stream body would otherwise go out as STREAMING-UNSIGNED-PAYLOAD-TRAILER (aws-chunked
// with a checksum trailer), which this Ceph store refuses; that is a store limit. A gateway
// that verifies checksums takes that form: then the defaults stay (TARVEL_JS_DEFAULTS=1).
const streaming = process.env.TARVEL_JS_DEFAULTS === "1"
  ? buffered
  : client({ requestChecksumCalculation: "WHEN_REQUIRED" });

async function readAll(stream) {
  const chunks = [];
  for await (const c of stream) chunks.push(Buffer.from(c));
  return Buffer.concat(chunks);
}

async function run(cmd) {
  const B = cmd.bucket;
  switch (cmd.op) {
    case "mb":
      await buffered.send(new CreateBucketCommand({ Bucket: B }));
      return {};
    case "rb":
      await buffered.send(new DeleteBucketCommand({ Bucket: B }));
      return {};
    case "put": {
      const data = Buffer.from(cmd.data, "base64");
      if (cmd.stream) {
        await streaming.send(new PutObjectCommand({
          Bucket: B, Key: cmd.key, Body: Readable.from([data]), ContentLength: data.length,
          ChecksumAlgorithm: cmd.checksum,
        }));
      } else {
        await buffered.send(new PutObjectCommand({
          Bucket: B, Key: cmd.key, Body: data, ChecksumAlgorithm: cmd.checksum,
        }));
      }
      return {};
    }
    case "upload": {
      // lib-storage: parts from a stream of unknown length, as applications upload files.
      const data = Buffer.from(cmd.data, "base64");
      const upload = new Upload({
        client: streaming, partSize: cmd.partSize, queueSize: 2,
        params: { Bucket: B, Key: cmd.key, Body: Readable.from([data]) },
      });
      await upload.done();
      return {};
    }
    case "get": {
      const r = await buffered.send(new GetObjectCommand({ Bucket: B, Key: cmd.key }));
      return { data: (await readAll(r.Body)).toString("base64") };
    }
    case "list": {
      const r = await buffered.send(new ListObjectsV2Command({ Bucket: B }));
      return { keys: (r.Contents || []).map((o) => o.Key) };
    }
    case "delete":
      await buffered.send(new DeleteObjectCommand({ Bucket: B, Key: cmd.key }));
      return {};
    case "multipart": {
      const data = Buffer.from(cmd.data, "base64");
      const size = cmd.partSize;
      const { UploadId } = await buffered.send(
        new CreateMultipartUploadCommand({ Bucket: B, Key: cmd.key }));
      const parts = [];
      for (let off = 0, n = 1; off < data.length; off += size, n++) {
        const r = await buffered.send(new UploadPartCommand({
          Bucket: B, Key: cmd.key, UploadId, PartNumber: n, Body: data.subarray(off, off + size),
        }));
        parts.push({ ETag: r.ETag, PartNumber: n });
      }
      await buffered.send(new CompleteMultipartUploadCommand({
        Bucket: B, Key: cmd.key, UploadId, MultipartUpload: { Parts: parts },
      }));
      return { parts: parts.length };
    }
    default:
      throw new Error("unknown op " + cmd.op);
  }
}

const input = await readAll(process.stdin);
const out = [];
for (const cmd of JSON.parse(input.toString())) {
  try {
    out.push(await run(cmd));
  } catch (e) {
    out.push({ error: e.name || String(e), status: e.$metadata?.httpStatusCode });
    process.stdout.write(JSON.stringify(out));
    process.exit(1);
  }
}
process.stdout.write(JSON.stringify(out));
