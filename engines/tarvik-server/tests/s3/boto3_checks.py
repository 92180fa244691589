"""S3 checks with the stock boto3 client and with hand-signed requests for what stock clients
do not send (aws-chunked bodies, skewed or expired signatures). Usage:
    boto3_checks.py <endpoint> <access key id> <secret> <group>
Exits non-zero with the first failed check on stderr."""

import datetime
import hashlib
import hmac
import http.client
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request
import zlib
import xml.etree.ElementTree
import base64
import concurrent.futures

import boto3
import botocore
from boto3.s3.transfer import TransferConfig
from botocore.config import Config

endpoint, key_id, secret, group = sys.argv[1:5]
parsed = urllib.parse.urlsplit(endpoint)
host = parsed.netloc
base_path = parsed.path  # "/s3"


def client(secret_key=secret):
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=key_id, aws_secret_access_key=secret_key,
                        region_name="tarvik",
                        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                                      signature_version="s3v4"))


def check(cond, what):
    if not cond:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)


def refusal(fn):
    """(error code, HTTP status) of a refused call, or None when it succeeded."""
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"], e.response["ResponseMetadata"]["HTTPStatusCode"]
    return None


def error_code(fn):
    try:
        fn()
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"]
    return None


# ---- a small signer for requests stock clients do not make ------------------------------------

def sign_key(date, region="tarvik", service="s3", secret_key=secret):
    k = hmac.new(("AWS4" + secret_key).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, service, "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


def hmac_hex(k, msg):
    return hmac.new(k, msg.encode(), hashlib.sha256).hexdigest()


def signed_request(method, path, body=b"", when=None, payload_hash=None, extra=None, query=""):
    when = when or datetime.datetime.utcnow()
    amz_date = when.strftime("%Y%m%dT%H%M%SZ")
    date = amz_date[:8]
    payload_hash = payload_hash or hashlib.sha256(body).hexdigest()
    headers = {"host": host, "x-amz-date": amz_date, "x-amz-content-sha256": payload_hash}
    headers.update(extra or {})
    names = sorted(headers)
    canonical = "\n".join([method, path, query, "".join(n + ":" + headers[n].strip() + "\n" for n in names),
                           ";".join(names), payload_hash])
    scope = date + "/tarvik/s3/aws4_request"
    to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + hashlib.sha256(canonical.encode()).hexdigest()
    k = sign_key(date)
    signature = hmac_hex(k, to_sign)
    headers["authorization"] = ("AWS4-HMAC-SHA256 Credential=" + key_id + "/" + scope + ", SignedHeaders=" +
                                ";".join(names) + ", Signature=" + signature)
    return headers, k, signature, amz_date, scope


def send(method, path, headers, body=b"", query=""):
    url = "http://" + host + path + ("?" + query if query else "")
    req = urllib.request.Request(url, data=body if method in ("PUT", "POST") else None, method=method,
                                 headers=headers)
    try:
        with urllib.request.urlopen(req) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def presign(method, path, expires, when, extra=None):
    amz_date = when.strftime("%Y%m%dT%H%M%SZ")
    date = amz_date[:8]
    scope = date + "/tarvik/s3/aws4_request"
    q = {"X-Amz-Algorithm": "AWS4-HMAC-SHA256", "X-Amz-Credential": key_id + "/" + scope, "X-Amz-Date": amz_date,
         "X-Amz-Expires": str(expires), "X-Amz-SignedHeaders": "host"}
    q.update(extra or {})
    query = "&".join(urllib.parse.quote(k, safe="-_.~") + "=" + urllib.parse.quote(v, safe="-_.~")
                     for k, v in sorted(q.items()))
    canonical = "\n".join([method, path, query, "host:" + host + "\n", "host", "UNSIGNED-PAYLOAD"])
    to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + hashlib.sha256(canonical.encode()).hexdigest()
    return query + "&X-Amz-Signature=" + hmac_hex(sign_key(date), to_sign)


def curl(*args):
    return subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", *args], capture_output=True).stdout


# ---- groups -----------------------------------------------------------------------------------

def basics():
    s3 = client()
    s3.create_bucket(Bucket="basics")
    check("basics" in [b["Name"] for b in s3.list_buckets()["Buckets"]], "list_buckets shows the bucket")
    keys = ["plain.txt", "with space.txt", "a+b.txt", "100%.txt", "tilde~x", "caf\u00e9.txt", "dir/sub/x"]
    for k in keys:
        s3.put_object(Bucket="basics", Key=k, Body=("body of " + k).encode())
    for k in keys:
        got = s3.get_object(Bucket="basics", Key=k)["Body"].read()
        check(got == ("body of " + k).encode(), "get of " + k)
    listed = [o["Key"] for o in s3.list_objects_v2(Bucket="basics")["Contents"]]
    check(sorted(listed) == sorted(keys), "list_objects_v2 lists every key: %r" % listed)
    rolled = s3.list_objects_v2(Bucket="basics", Delimiter="/")
    check([p["Prefix"] for p in rolled.get("CommonPrefixes", [])] == ["dir/"], "common prefix dir/")
    pages = s3.get_paginator("list_objects_v2").paginate(Bucket="basics", PaginationConfig={"PageSize": 2})
    check(sum(len(p.get("Contents", [])) for p in pages) == len(keys), "paging with continuation tokens")
    v1 = s3.list_objects(Bucket="basics", MaxKeys=3)
    check(len(v1["Contents"]) == 3 and v1["IsTruncated"], "list version 1 pages")
    part = s3.get_object(Bucket="basics", Key="plain.txt", Range="bytes=0-3")
    check(part["Body"].read() == b"body" and part["ContentRange"] == "bytes 0-3/17", "range get")
    head = s3.head_object(Bucket="basics", Key="plain.txt")
    check(head["ContentLength"] == 17, "head_object length")
    first = s3.put_object(Bucket="basics", Key="v", Body=b"one")["VersionId"]
    s3.put_object(Bucket="basics", Key="v", Body=b"two")
    check(s3.get_object(Bucket="basics", Key="v", VersionId=first)["Body"].read() == b"one", "older version")
    s3.copy_object(Bucket="basics", Key="copy", CopySource={"Bucket": "basics", "Key": "with space.txt"})
    check(s3.get_object(Bucket="basics", Key="copy")["Body"].read() == b"body of with space.txt", "copy")
    s3.put_object(Bucket="basics", Key="meta", Body=b"m", Metadata={"color": "red"}, ContentType="text/x-m")
    h = s3.head_object(Bucket="basics", Key="meta")
    check(h["Metadata"] == {"color": "red"} and h["ContentType"] == "text/x-m", "metadata and content type")
    # A copy keeps the source's labels unless it asks to replace them.
    meta_source = {"Bucket": "basics", "Key": "meta"}
    for directive, want in ((None, ("text/x-m", {"color": "red"})), ("COPY", ("text/x-m", {"color": "red"})),
                            ("REPLACE", ("text/x-new", {"shape": "round"}))):
        extra = {"MetadataDirective": directive} if directive else {}
        s3.copy_object(Bucket="basics", Key="copy", CopySource=meta_source, ContentType="text/x-new",
                       Metadata={"shape": "round"}, **extra)
        h = s3.head_object(Bucket="basics", Key="copy")
        check((h["ContentType"], h["Metadata"]) == want, "copy with %s: %r" % (directive, h))
    check(error_code(lambda: s3.get_object(Bucket="basics", Key="missing")) == "NoSuchKey", "NoSuchKey")
    check(error_code(lambda: s3.delete_bucket(Bucket="basics")) == "BucketNotEmpty", "BucketNotEmpty")
    for k in keys + ["v", "copy", "meta"]:
        s3.delete_object(Bucket="basics", Key=k)
    s3.delete_object(Bucket="basics", Key="never there")
    s3.delete_bucket(Bucket="basics")
    check(error_code(lambda: s3.head_bucket(Bucket="basics")) in ("404", "NoSuchBucket"), "bucket gone")
    check(error_code(lambda: client("wrong" + secret).list_buckets()) == "SignatureDoesNotMatch", "wrong secret")


def multipart():
    s3 = client()
    s3.create_bucket(Bucket="big")
    data = os.urandom(23 * 1024 * 1024 + 17)
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        cfg = TransferConfig(multipart_threshold=5 * 1024 * 1024, multipart_chunksize=5 * 1024 * 1024,
                             max_concurrency=10)
        s3.upload_file(f.name, "big", "file.bin", Config=cfg)
    head = s3.head_object(Bucket="big", Key="file.bin")
    check(head["ContentLength"] == len(data) and head["ETag"].endswith('-5"'), "multipart object: %r" % head["ETag"])
    got = s3.get_object(Bucket="big", Key="file.bin")["Body"].read()
    check(hashlib.sha256(got).digest() == hashlib.sha256(data).digest(), "multipart bytes")
    up = s3.create_multipart_upload(Bucket="big", Key="small")
    e1 = s3.upload_part(Bucket="big", Key="small", UploadId=up["UploadId"], PartNumber=1, Body=b"x")["ETag"]
    e2 = s3.upload_part(Bucket="big", Key="small", UploadId=up["UploadId"], PartNumber=2, Body=b"y")["ETag"]
    check(len(s3.list_parts(Bucket="big", Key="small", UploadId=up["UploadId"])["Parts"]) == 2, "list_parts")
    check(any(u["UploadId"] == up["UploadId"] for u in s3.list_multipart_uploads(Bucket="big")["Uploads"]),
          "list_multipart_uploads")
    err = error_code(lambda: s3.complete_multipart_upload(
        Bucket="big", Key="small", UploadId=up["UploadId"],
        MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]}))
    check(err == "EntityTooSmall", "a small non-last part: %r" % err)
    # An upload id belongs to its key: under another key (or bucket) no call finds it, and the
    # upload itself is left as it was.
    s3.create_bucket(Bucket="big2")
    for bucket, key in (("big", "other"), ("big2", "small")):
        o = {"Bucket": bucket, "Key": key, "UploadId": up["UploadId"]}
        calls = {
            "upload_part": lambda: s3.upload_part(PartNumber=3, Body=b"z", **o),
            "list_parts": lambda: s3.list_parts(**o),
            "complete": lambda: s3.complete_multipart_upload(
                MultipartUpload={"Parts": [{"PartNumber": 2, "ETag": e2}]}, **o),
            "abort": lambda: s3.abort_multipart_upload(**o),
        }
        for what, call in calls.items():
            check(error_code(call) == "NoSuchUpload", "%s under %s/%s: %r" % (what, bucket, key, error_code(call)))
        check(error_code(lambda: s3.head_object(Bucket=bucket, Key=key)) == "404", "nothing stored at " + key)
    parts = s3.list_parts(Bucket="big", Key="small", UploadId=up["UploadId"])["Parts"]
    check([p["PartNumber"] for p in parts] == [1, 2], "the upload keeps its own parts: %r" % parts)
    s3.abort_multipart_upload(Bucket="big", Key="small", UploadId=up["UploadId"])
    check(error_code(lambda: s3.list_parts(Bucket="big", Key="small", UploadId=up["UploadId"])) == "NoSuchUpload",
          "aborted upload is gone")
    # The part list answers to the digest signed or sent with it: one changed on the way joins
    # nothing, and the upload waits for the list its client meant.
    up = s3.create_multipart_upload(Bucket="big", Key="tampered")["UploadId"]
    etag = s3.upload_part(Bucket="big", Key="tampered", UploadId=up, PartNumber=1, Body=b"t")["ETag"]
    path, query = base_path + "/big/tampered", "uploadId=" + urllib.parse.quote(up, safe="-_.~")
    meant = ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + etag +
             "</ETag></Part></CompleteMultipartUpload>").encode()
    changed = meant.replace(b"<Part>", b"<Part> ")
    md5 = base64.b64encode(hashlib.md5(meant).digest()).decode()
    for what, signed, want in [("signed hash", signed_request("POST", path, body=meant, query=query)[0],
                                b"XAmzContentSHA256Mismatch"),
                               ("Content-MD5", signed_request("POST", path, payload_hash="UNSIGNED-PAYLOAD", query=query,
                                                              extra={"content-md5": md5})[0], b"BadDigest")]:
        status, body = send("POST", path, signed, changed, query)
        check(status == 400 and want in body, "a list changed on the way, %s: %r %r" % (what, status, body[:200]))
    check(error_code(lambda: s3.head_object(Bucket="big", Key="tampered")) == "404", "nothing joined")
    status, body = send("POST", path, signed_request("POST", path, body=meant, query=query)[0], meant, query)
    check(status == 200, "the list as signed: %r %r" % (status, body[:200]))
    # A part list past 1 MiB (10,000 parts with their checksums come to some 4 MiB) is read whole;
    # one past the limit is refused as too long, not taken as an empty list.
    up = s3.create_multipart_upload(Bucket="big", Key="listed")["UploadId"]
    etag = s3.upload_part(Bucket="big", Key="listed", UploadId=up, PartNumber=1, Body=b"z")["ETag"]
    path, query = base_path + "/big/listed", "uploadId=" + urllib.parse.quote(up, safe="-_.~")
    def complete(padding):
        body = ("<CompleteMultipartUpload>" + " " * padding + "<Part><PartNumber>1</PartNumber><ETag>" +
                etag + "</ETag></Part></CompleteMultipartUpload>").encode()
        h, *_ = signed_request("POST", path, body=body, query=query)
        return send("POST", path, h, body, query)
    status, body = complete(9 * 1024 * 1024)
    check(status == 400 and b"<Code>MaxMessageLengthExceeded</Code>" in body, "a list over the limit: %r" % body[:200])
    status, body = complete(1536 * 1024)
    check(status == 200 and b"CompleteMultipartUploadResult" in body, "a list over 1 MiB: %r %r" % (status, body[:200]))
    check(s3.get_object(Bucket="big", Key="listed")["Body"].read() == b"z", "the object of a long list")


def presigned():
    s3 = client()
    s3.create_bucket(Bucket="shared")
    s3.put_object(Bucket="shared", Key="report one.txt", Body=b"report")
    url = s3.generate_presigned_url("get_object", Params={"Bucket": "shared", "Key": "report one.txt"},
                                    ExpiresIn=300)
    out = curl(url)
    check(out == b"report\n200", "presigned GET: %r" % out)
    put_url = s3.generate_presigned_url("put_object", Params={"Bucket": "shared", "Key": "up+loaded"}, ExpiresIn=300)
    out = curl("-X", "PUT", "--data-binary", "via curl", put_url)
    check(out.endswith(b"200"), "presigned PUT: %r" % out)
    check(s3.get_object(Bucket="shared", Key="up+loaded")["Body"].read() == b"via curl", "presigned PUT stored")
    # Headers the signer did not sign cannot change the operation: the upload link does not
    # become a copy of another object, nor store metadata of the holder's choosing.
    s3.put_object(Bucket="shared", Key="private.txt", Body=b"private")
    for extra in (["-H", "x-amz-copy-source: shared/private.txt"], ["-H", "x-amz-meta-note: added"],
                  ["-H", "x-amz-copy-source: shared/private.txt", "-H", "x-amz-metadata-directive: REPLACE"]):
        out = curl("-X", "PUT", "--data-binary", "", *extra, put_url)
        check(out.endswith(b"403") and b"AccessDenied" in out, "unsigned %r: %r" % (extra, out))
    got = s3.get_object(Bucket="shared", Key="up+loaded")
    check(got["Body"].read() == b"via curl" and got["Metadata"] == {}, "refused requests changed nothing")
    meta_url = s3.generate_presigned_url("put_object", Params={"Bucket": "shared", "Key": "noted", "Metadata": {"note": "x"}},
                                         ExpiresIn=300)
    out = curl("-X", "PUT", "--data-binary", "n", "-H", "x-amz-meta-note: x", meta_url)
    check(out.endswith(b"200") and s3.head_object(Bucket="shared", Key="noted")["Metadata"] == {"note": "x"},
          "a signed metadata header is kept: %r" % out)
    # A digest signed into the URL (the JavaScript SDK's presigner adds one) binds the upload
    # to the bytes it was made for.
    meant = base64.b64encode(zlib.crc32(b"meant").to_bytes(4, "big")).decode()
    for name, value in (("x-amz-checksum-crc32", meant), ("x-amz-checksum-md5", meant)):
        q = presign("PUT", base_path + "/shared/bound", 300, datetime.datetime.utcnow(), extra={name: value})
        out = curl("-X", "PUT", "--data-binary", "other", "http://" + host + base_path + "/shared/bound?" + q)
        check(out.endswith(b"400") and (b"BadDigest" in out or b"InvalidRequest" in out), "%s in the URL: %r" % (name, out))
    check(error_code(lambda: s3.head_object(Bucket="shared", Key="bound")) == "404", "no unbound upload was stored")
    q = presign("PUT", base_path + "/shared/bound", 300, datetime.datetime.utcnow(),
                extra={"x-amz-checksum-crc32": meant})
    out = curl("-X", "PUT", "--data-binary", "meant", "http://" + host + base_path + "/shared/bound?" + q)
    check(out.endswith(b"200"), "the meant bytes: %r" % out)
    old = datetime.datetime.utcnow() - datetime.timedelta(seconds=400)
    q = presign("GET", base_path + "/shared/up%2Bloaded", 300, old)
    out = curl("http://" + host + base_path + "/shared/up%2Bloaded?" + q)
    check(b"the presigned URL has expired" in out and out.endswith(b"403"), "expired: %r" % out)
    q = presign("GET", base_path + "/shared/up%2Bloaded", 604801, datetime.datetime.utcnow())
    out = curl("http://" + host + base_path + "/shared/up%2Bloaded?" + q)
    check(b"AuthorizationQueryParametersError" in out and out.endswith(b"400"), "expires too long: %r" % out)
    q = presign("GET", base_path + "/shared/up%2Bloaded", 604800, datetime.datetime.utcnow())
    out = curl("http://" + host + base_path + "/shared/up%2Bloaded?" + q)
    check(out == b"via curl\n200", "expires at the limit: %r" % out)
    # Dated ahead, a URL would outlive the longest expiry; a signer's clock a little ahead is borne.
    for ahead, want in ((datetime.timedelta(days=365), b"403"), (datetime.timedelta(minutes=10), b"200")):
        q = presign("GET", base_path + "/shared/up%2Bloaded", 604800, datetime.datetime.utcnow() + ahead)
        out = curl("http://" + host + base_path + "/shared/up%2Bloaded?" + q)
        check(out.endswith(want) and (want == b"200" or b"AccessDenied" in out), "dated %s ahead: %r" % (ahead, out))


def signing():
    s3 = client()
    s3.create_bucket(Bucket="signed")
    path = base_path + "/signed/k"
    # A request time far from the server's clock is refused even with a good signature.
    skewed = datetime.datetime.utcnow() - datetime.timedelta(minutes=16)
    h, *_ = signed_request("GET", path, when=skewed)
    url = "http://" + host + path
    try:
        urllib.request.urlopen(urllib.request.Request(url, method="GET", headers=h))
        check(False, "a skewed request was served")
    except urllib.error.HTTPError as e:
        status, body, date = e.code, e.read(), e.headers.get("date")
    check(status == 403 and b"RequestTimeTooSkewed" in body, "skew: %r %r" % (status, body))
    # The refusal carries the server's clock, from which SDKs correct their offset.
    check(date is not None, "the skew refusal has no Date header")
    server_time = datetime.datetime.strptime(date, "%a, %d %b %Y %H:%M:%S GMT")
    check(abs((server_time - datetime.datetime.utcnow()).total_seconds()) < 120, "Date is the server's clock: %r" % date)
    h, *_ = signed_request("GET", base_path, when=datetime.datetime.utcnow() - datetime.timedelta(minutes=14))
    check(send("GET", base_path, h)[0] == 200, "within the window")
    h, *_ = signed_request("GET", base_path)
    h["authorization"] = h["authorization"][:-4] + "0000"
    status, body = send("GET", base_path, h)
    check(body == b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>SignatureDoesNotMatch</Code>'
                  b'<Message>the request signature does not match</Message></Error>' and status == 403,
          "exact mismatch answer: %r" % body)
    # Key ids that no key has are not counted towards a lock-out: there is no secret to guess,
    # and every such id a client makes up would be kept for the whole window.
    made_up = "key_" + os.urandom(8).hex() + "x" * 2000
    for _ in range(25):
        h, *_ = signed_request("GET", base_path)
        h["authorization"] = h["authorization"].replace("Credential=" + key_id + "/", "Credential=" + made_up + "/")
        status, body = send("GET", base_path, h)
        check(status == 403 and b"unknown access key id" in body, "made-up key id: %r %r" % (status, body))
    # A hex payload hash that does not match the bytes stores nothing.
    h, *_ = signed_request("PUT", path, body=b"claimed", payload_hash=hashlib.sha256(b"other").hexdigest())
    status, body = send("PUT", path, h, body=b"claimed")
    check(status == 400 and b"XAmzContentSHA256Mismatch" in body, "payload hash mismatch: %r" % body)
    md5 = base64.b64encode(hashlib.md5(b"other").digest()).decode()
    h, *_ = signed_request("PUT", path, body=b"claimed", extra={"content-md5": md5})
    status, body = send("PUT", path, h, body=b"claimed")
    check(status == 400 and b"BadDigest" in body, "content-md5 mismatch: %r" % body)
    crc = base64.b64encode(zlib.crc32(b"other").to_bytes(4, "big")).decode()
    h, *_ = signed_request("PUT", path, body=b"claimed", extra={"x-amz-checksum-crc32": crc})
    check(b"BadDigest" in send("PUT", path, h, body=b"claimed")[1], "checksum mismatch")
    # A payload hash that is no digest and no known form is refused, not taken as unsigned: a
    # digest cut short on the way would otherwise let any body through.
    digest = hashlib.sha256(b"other").hexdigest()
    for bad in (digest[:63], "z" * 64, "sha256-of-the-body"):
        h, *_ = signed_request("PUT", path, body=b"claimed", payload_hash=bad)
        status, body = send("PUT", path, h, body=b"claimed")
        check(status == 400 and b"<Code>InvalidArgument</Code>" in body, "payload hash %r: %r %r" % (bad, status, body))
    up = s3.create_multipart_upload(Bucket="signed", Key="k")["UploadId"]
    etag = s3.upload_part(Bucket="signed", Key="k", UploadId=up, PartNumber=1, Body=b"p")["ETag"]
    listing = ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + etag +
               "</ETag></Part></CompleteMultipartUpload>").encode()
    query = "uploadId=" + up
    for bad, want in ((hashlib.sha256(listing).hexdigest()[:63], (400, b"InvalidArgument")),
                      ("STREAMING-AWS4-HMAC-SHA256-PAYLOAD", (501, b"NotImplemented"))):
        h, *_ = signed_request("POST", path, body=listing, payload_hash=bad, query=query)
        status, body = send("POST", path, h, body=listing, query=query)
        check(status == want[0] and want[1] in body, "part list with payload hash %r: %r %r" % (bad, status, body))
    s3.abort_multipart_upload(Bucket="signed", Key="k", UploadId=up)
    check(error_code(lambda: s3.head_object(Bucket="signed", Key="k")) == "404", "nothing was stored")
    # A signed header sent twice is signed with all its values: a second one added on the way
    # breaks the signature, where the store would have kept it in place of the signed one.
    def send_twice(headers, name, value, body):
        conn = http.client.HTTPConnection(host, timeout=10)
        conn.putrequest("PUT", path, skip_host=True, skip_accept_encoding=True)
        for n, v in list(headers.items()) + [(name, value), ("content-length", str(len(body)))]:
            conn.putheader(n, v)
        conn.endheaders(body)
        r = conn.getresponse()
        return r.status, r.read()
    h, *_ = signed_request("PUT", path, body=b"m", extra={"x-amz-meta-a": "signed"})
    status, body = send_twice(h, "x-amz-meta-a", "added", b"m")
    check(status == 403 and b"SignatureDoesNotMatch" in body, "a signed header added to: %r %r" % (status, body))
    check(error_code(lambda: s3.head_object(Bucket="signed", Key="k")) == "404", "nothing stored for it")
    h, *_ = signed_request("PUT", path, body=b"m", extra={"x-amz-meta-a": "one,two"})
    status, body = send_twice({n: ("one" if n == "x-amz-meta-a" else v) for n, v in h.items()}, "x-amz-meta-a", "two", b"m")
    check(status == 200, "both values signed, joined by a comma: %r %r" % (status, body))
    s3.delete_object(Bucket="signed", Key="k")
    h, *_ = signed_request("PUT", path, payload_hash="STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD")
    status, body = send("PUT", path, h, body=b"x")
    check(status == 501 and b"NotImplemented" in body, "other streaming forms: %r %r" % (status, body))


def chunked_body(chunks, k, seed, amz_date, scope, signed=True, trailer=None):
    out = b""
    previous = seed
    empty = hashlib.sha256(b"").hexdigest()
    for c in chunks + [b""]:
        if signed:
            to_sign = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", amz_date, scope, previous, empty,
                                 hashlib.sha256(c).hexdigest()])
            previous = hmac_hex(k, to_sign)
            out += b"%x;chunk-signature=%s\r\n" % (len(c), previous.encode())
        else:
            out += b"%x\r\n" % len(c)
        if c or not trailer:
            out += c + b"\r\n"
    if trailer:
        name, value = trailer
        out += ("%s:%s\r\n" % (name, value)).encode()
        if signed:
            to_sign = "\n".join(["AWS4-HMAC-SHA256-TRAILER", amz_date, scope, previous,
                                 hashlib.sha256(("%s:%s\n" % (name, value)).encode()).hexdigest()])
            out += ("x-amz-trailer-signature:%s\r\n" % hmac_hex(k, to_sign)).encode()
        out += b"\r\n"
    return out


def chunked():
    s3 = client()
    s3.create_bucket(Bucket="chunked")
    data = [os.urandom(70000), os.urandom(65536), b"tail"]
    whole = b"".join(data)
    path = base_path + "/chunked/signed"
    extra = {"content-encoding": "aws-chunked", "x-amz-decoded-content-length": str(len(whole))}
    h, k, seed, amz_date, scope = signed_request("PUT", path, payload_hash="STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
                                                 extra=extra)
    status, body = send("PUT", path, h, body=chunked_body(data, k, seed, amz_date, scope))
    check(status == 200, "signed aws-chunked put: %r %r" % (status, body))
    check(s3.get_object(Bucket="chunked", Key="signed")["Body"].read() == whole, "framing is not stored")
    # A chunk changed on the way breaks its signature.
    h, k, seed, amz_date, scope = signed_request("PUT", path + "2", payload_hash="STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
                                                 extra=extra)
    framed = chunked_body(data, k, seed, amz_date, scope).replace(b"tail", b"tale")
    status, body = send("PUT", path + "2", h, body=framed)
    check(status == 403 and b"SignatureDoesNotMatch" in body, "tampered chunk: %r %r" % (status, body))
    # Unsigned chunks with a checksum trailer.
    crc = base64.b64encode(zlib.crc32(whole).to_bytes(4, "big")).decode()
    tr = dict(extra, **{"x-amz-trailer": "x-amz-checksum-crc32"})
    h, k, seed, amz_date, scope = signed_request("PUT", path + "3", payload_hash="STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                                                 extra=tr)
    status, body = send("PUT", path + "3", h,
                        body=chunked_body(data, k, seed, amz_date, scope, signed=False,
                                          trailer=("x-amz-checksum-crc32", crc)))
    check(status == 200, "trailer put: %r %r" % (status, body))
    bad = base64.b64encode(zlib.crc32(b"no").to_bytes(4, "big")).decode()
    h, k, seed, amz_date, scope = signed_request("PUT", path + "4", payload_hash="STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                                                 extra=tr)
    status, body = send("PUT", path + "4", h,
                        body=chunked_body(data, k, seed, amz_date, scope, signed=False,
                                          trailer=("x-amz-checksum-crc32", bad)))
    check(status == 400 and b"BadDigest" in body, "bad trailer checksum: %r %r" % (status, body))
    # The trailer adds no byte to the object and so nothing to its size limit: it is bounded by
    # itself, or a client could send trailer lines until the server's memory runs out.
    h, k, seed, amz_date, scope = signed_request("PUT", path + "6", payload_hash="STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                                                 extra=tr)
    framed = chunked_body(data, k, seed, amz_date, scope, signed=False, trailer=("x-amz-checksum-crc32", crc))
    padded = framed[:-2] + b"x-amz-meta-pad:" + b"v" * 8000 + b"\r\n\r\n"
    status, body = send("PUT", path + "6", h, body=padded)
    check(status == 200, "a trailer with one long line: %r %r" % (status, body))
    h, k, seed, amz_date, scope = signed_request("PUT", path + "7", payload_hash="STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                                                 extra=tr)
    padded = framed[:-2] + (b"x-amz-meta-pad:" + b"v" * 8000 + b"\r\n") * 40 + b"\r\n"
    status, body = send("PUT", path + "7", h, body=padded)
    check(status == 400 and b"IncompleteBody" in body, "a trailer of 320 KB: %r %r" % (status, body))
    # Signed chunks and a signed trailer.
    h, k, seed, amz_date, scope = signed_request("PUT", path + "5",
                                                 payload_hash="STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", extra=tr)
    status, body = send("PUT", path + "5", h,
                        body=chunked_body(data, k, seed, amz_date, scope, trailer=("x-amz-checksum-crc32", crc)))
    check(status == 200, "signed trailer put: %r %r" % (status, body))


def crc64nvme(data):
    crc = 0xFFFFFFFFFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x9A6C9329AC4BC9B5 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFFFFFFFFFF


def digests():
    """Every digest a client sends is computed and compared, or the body is refused."""
    check(crc64nvme(b"123456789") == 0xAE8B14860A799888, "the CRC-64/NVME helper itself")
    s3 = client()
    s3.create_bucket(Bucket="digests")
    path = base_path + "/digests/"
    body = os.urandom(3000) + b"end"
    b64 = lambda raw: base64.b64encode(raw).decode()
    good64 = b64(crc64nvme(body).to_bytes(8, "big"))
    bad64 = b64(crc64nvme(b"other").to_bytes(8, "big"))
    sha1 = b64(hashlib.sha1(body).digest())
    for name, extra, want in [
        ("crc64-good", {"x-amz-checksum-crc64nvme": good64}, 200),
        ("crc64-bad", {"x-amz-checksum-crc64nvme": bad64}, b"BadDigest"),
        ("unknown-alg", {"x-amz-checksum-md5": b64(hashlib.md5(body).digest())}, b"InvalidRequest"),
        # A plain body has no trailer to carry the digest it announces.
        ("plain-announces-trailer", {"x-amz-trailer": "x-amz-checksum-crc32"}, b"IncompleteBody"),
    ]:
        h, *_ = signed_request("PUT", path + name, body=body, extra=extra)
        status, answer = send("PUT", path + name, h, body=body)
        check(status == want if isinstance(want, int) else (status == 400 and want in answer),
              "%s: %r %r" % (name, status, answer))
    chunks = [body[:1000], body[1000:]]
    plain = {"content-encoding": "aws-chunked", "x-amz-decoded-content-length": str(len(body))}
    for name, announced, trailer, want in [
        ("trailer-crc64-good", "x-amz-checksum-crc64nvme", ("x-amz-checksum-crc64nvme", good64), 200),
        ("trailer-crc64-bad", "x-amz-checksum-crc64nvme", ("x-amz-checksum-crc64nvme", bad64), b"BadDigest"),
        ("trailer-unknown", "x-amz-checksum-md5", ("x-amz-checksum-md5", "AAAA"), b"InvalidRequest"),
        # Announced as one digest and sent as another: the other was never computed.
        ("trailer-unannounced", "x-amz-checksum-crc32", ("x-amz-checksum-sha1", sha1), b"InvalidRequest"),
        # Announced and never sent: nothing was checked.
        ("trailer-missing", "x-amz-checksum-crc64nvme", None, b"IncompleteBody"),
    ]:
        extra = dict(plain, **{"x-amz-trailer": announced})
        h, k, seed, amz_date, scope = signed_request("PUT", path + name,
                                                     payload_hash="STREAMING-UNSIGNED-PAYLOAD-TRAILER", extra=extra)
        status, answer = send("PUT", path + name, h,
                              body=chunked_body(chunks, k, seed, amz_date, scope, signed=False, trailer=trailer))
        check(status == want if isinstance(want, int) else (status == 400 and want in answer),
              "%s: %r %r" % (name, status, answer))
    stored = sorted(o["Key"] for o in s3.list_objects_v2(Bucket="digests").get("Contents", []))
    check(stored == ["crc64-good", "trailer-crc64-good"], "only the checked bodies are stored: %r" % stored)
    check(s3.get_object(Bucket="digests", Key="trailer-crc64-good")["Body"].read() == body, "trailer body bytes")


def parallel_parts():
    s3 = client()
    s3.create_bucket(Bucket="parallel")
    up = s3.create_multipart_upload(Bucket="parallel", Key="p")["UploadId"]
    parts = {n: os.urandom(5 * 1024 * 1024 if n < 32 else 1000) for n in range(1, 33)}

    def send_part(n):
        return n, client().upload_part(Bucket="parallel", Key="p", UploadId=up, PartNumber=n, Body=parts[n])["ETag"]

    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        etags = dict(pool.map(send_part, parts))
    listed = s3.list_parts(Bucket="parallel", Key="p", UploadId=up)["Parts"]
    check(len(listed) == 32, "every parallel part is recorded: %d" % len(listed))
    s3.complete_multipart_upload(Bucket="parallel", Key="p", UploadId=up,
                                 MultipartUpload={"Parts": [{"PartNumber": n, "ETag": etags[n]} for n in sorted(etags)]})
    got = s3.get_object(Bucket="parallel", Key="p")["Body"].read()
    check(got == b"".join(parts[n] for n in sorted(parts)), "joined bytes")


def completion_digests():
    """A digest stated with CompleteMultipartUpload, of the joined object or of one of its parts,
    is computed from the parts' bytes; one that does not match stores nothing and leaves the
    upload open, ready to complete with the right digests."""
    s3 = client()
    s3.create_bucket(Bucket="joined-digests")
    a, b = os.urandom(5 * 1024 * 1024), b"the tail"
    b64 = lambda raw: base64.b64encode(raw).decode()
    crc32 = lambda d: zlib.crc32(d).to_bytes(4, "big")
    sha256 = lambda d: hashlib.sha256(d).digest()
    crc64 = lambda d: crc64nvme(d).to_bytes(8, "big")
    composite = lambda f: b64(f(f(a) + f(b))) + "-2"

    def upload(key):
        up = s3.create_multipart_upload(Bucket="joined-digests", Key=key)["UploadId"]
        etags = [s3.upload_part(Bucket="joined-digests", Key=key, UploadId=up, PartNumber=n, Body=body)["ETag"]
                 for n, body in ((1, a), (2, b))]
        return up, etags

    def complete(key, up, etags, headers=None, part_elements=("", "")):
        parts = "".join("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag>%s</Part>" % (n + 1, etags[n], part_elements[n])
                        for n in range(2))
        body = ("<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>").encode()
        path, query = base_path + "/joined-digests/" + key, "uploadId=" + up
        h, *_ = signed_request("POST", path, body=body, query=query, extra=headers)
        return send("POST", path, h, body, query)

    up, etags = upload("refused")
    for what, headers, elements, want in [
        ("whole crc32", {"x-amz-checksum-crc32": b64(crc32(a + b + b"x"))}, ("", ""), b"BadDigest"),
        ("whole crc64nvme", {"x-amz-checksum-crc64nvme": b64(crc64(b + a))}, ("", ""), b"BadDigest"),
        ("composite of three", {"x-amz-checksum-sha256": b64(sha256(sha256(a) + sha256(b))) + "-3"}, ("", ""),
         b"BadDigest"),
        ("whole named composite", {"x-amz-checksum-crc32": b64(crc32(a + b)), "x-amz-checksum-type": "COMPOSITE"},
         ("", ""), b"BadDigest"),
        ("part 2's crc32", {}, ("", "<ChecksumCRC32>%s</ChecksumCRC32>" % b64(crc32(a))), b"InvalidPart"),
        ("unknown digest", {"x-amz-checksum-md5": b64(hashlib.md5(a + b).digest())}, ("", ""), b"InvalidRequest"),
        ("unknown part digest", {}, ("<ChecksumMD5>%s</ChecksumMD5>" % b64(hashlib.md5(a).digest()), ""),
         b"InvalidRequest"),
    ]:
        status, answer = complete("refused", up, etags, headers, elements)
        check(status == 400 and want in answer, "%s: %r %r" % (what, status, answer[:200]))
    # Named in a presigned URL, the same.
    path = base_path + "/joined-digests/refused"
    query = presign("POST", path, 60, datetime.datetime.utcnow(),
                    {"uploadId": up, "x-amz-checksum-crc32": b64(crc32(a + a))})
    listed = "".join("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n + 1, etags[n]) for n in range(2))
    status, answer = send("POST", path, {}, ("<CompleteMultipartUpload>" + listed + "</CompleteMultipartUpload>").encode(),
                          query)
    check(status == 400 and b"BadDigest" in answer, "presigned: %r %r" % (status, answer[:200]))
    check(error_code(lambda: s3.head_object(Bucket="joined-digests", Key="refused")) == "404", "nothing stored")
    status, answer = complete("refused", up, etags, {"x-amz-checksum-crc32": b64(crc32(a + b))},
                              ("<ChecksumCRC32>%s</ChecksumCRC32>" % b64(crc32(a)),
                               "<ChecksumCRC32>%s</ChecksumCRC32>" % b64(crc32(b))))
    check(status == 200, "the same upload with its right digests: %r %r" % (status, answer[:200]))
    check(s3.get_object(Bucket="joined-digests", Key="refused")["Body"].read() == a + b, "the joined bytes")
    # Right digests in every form a client may state them.
    for n, headers in enumerate([{"x-amz-checksum-crc64nvme": b64(crc64(a + b)), "x-amz-checksum-type": "FULL_OBJECT"},
                                 {"x-amz-checksum-sha256": composite(sha256)},
                                 {"x-amz-checksum-crc32": composite(crc32), "x-amz-checksum-type": "COMPOSITE"},
                                 {"x-amz-checksum-sha1": b64(hashlib.sha1(a + b).digest())}]):
        up, etags = upload("right%d" % n)
        status, answer = complete("right%d" % n, up, etags, headers)
        check(status == 200, "%r: %r %r" % (headers, status, answer[:200]))


def refused():
    s3 = client()
    s3.create_bucket(Bucket="refused")
    s3.create_bucket(Bucket="refused-empty")
    first = s3.put_object(Bucket="refused", Key="k", Body=b"keep me", Metadata={"m": "1"})
    o = {"Bucket": "refused", "Key": "k"}
    b = {"Bucket": "refused-empty"}
    tags = {"TagSet": [{"Key": "a", "Value": "b"}]}
    calls = {
        "put_object_acl": lambda: s3.put_object_acl(ACL="public-read", **o),
        "get_object_acl": lambda: s3.get_object_acl(**o),
        "put_object_tagging": lambda: s3.put_object_tagging(Tagging=tags, **o),
        "delete_object_tagging": lambda: s3.delete_object_tagging(**o),
        "put_object_retention": lambda: s3.put_object_retention(Retention={"Mode": "GOVERNANCE"}, **o),
        "delete_object with a version": lambda: s3.delete_object(VersionId=first["VersionId"], **o),
        "get_object by part number": lambda: s3.get_object(PartNumber=1, **o),
        "delete_bucket_policy": lambda: s3.delete_bucket_policy(**b),
        "get_bucket_policy": lambda: s3.get_bucket_policy(**b),
        "put_bucket_policy": lambda: s3.put_bucket_policy(Policy="{}", **b),
        "put_bucket_versioning": lambda: s3.put_bucket_versioning(
            VersioningConfiguration={"Status": "Suspended"}, **b),
        "get_bucket_versioning": lambda: s3.get_bucket_versioning(**b),
        "delete_bucket_lifecycle": lambda: s3.delete_bucket_lifecycle(**b),
        "delete_bucket_encryption": lambda: s3.delete_bucket_encryption(**b),
        "delete_public_access_block": lambda: s3.delete_public_access_block(**b),
        "delete_bucket_cors": lambda: s3.delete_bucket_cors(**b),
        "delete_bucket_website": lambda: s3.delete_bucket_website(**b),
        "get_object_lock_configuration": lambda: s3.get_object_lock_configuration(**b),
        "list_object_versions": lambda: s3.list_object_versions(**b),
        "delete_objects": lambda: s3.delete_objects(Delete={"Objects": [{"Key": "k"}]}, Bucket="refused"),
    }
    for name, call in calls.items():
        got = refusal(call)
        check(got == ("NotImplemented", 501), "%s: %r" % (name, got))
    got = s3.get_object(Bucket="refused", Key="k")
    check(got["Body"].read() == b"keep me" and got["VersionId"] == first["VersionId"] and
          got["ETag"] == first["ETag"] and got["Metadata"] == {"m": "1"}, "the object is unchanged")
    listed = s3.list_objects_v2(Bucket="refused")["Contents"]
    check([x["Key"] for x in listed] == ["k"], "no object was added: %r" % listed)
    s3.head_bucket(Bucket="refused-empty")
    # A method the level does not serve at all stays 405.
    h, *_ = signed_request("POST", base_path + "/refused/k")
    status, body = send("POST", base_path + "/refused/k", h)
    check(status == 405 and b"MethodNotAllowed" in body, "POST on an object: %r %r" % (status, body))


def downloads():
    """What copies and presigned downloads read: the (always empty) tag set, and the answer
    headers a GET names for itself."""
    s3 = client()
    s3.create_bucket(Bucket="downloads")
    put = s3.put_object(Bucket="downloads", Key="report.csv", Body=b"a,b\n", ContentType="text/csv")
    got = s3.get_object_tagging(Bucket="downloads", Key="report.csv")
    check(got["TagSet"] == [] and got.get("VersionId") == put["VersionId"], "tags: %r" % got)
    check(s3.get_object_tagging(Bucket="downloads", Key="report.csv", VersionId=put["VersionId"])["TagSet"] == [],
          "tags of a version")
    check(refusal(lambda: s3.get_object_tagging(Bucket="downloads", Key="nope")) == ("NoSuchKey", 404),
          "tags of a missing object")
    overrides = {"ResponseContentType": ("content-type", "application/octet-stream"),
                 "ResponseContentDisposition": ("content-disposition", 'attachment; filename="r é.csv"'),
                 "ResponseCacheControl": ("cache-control", "no-store"),
                 "ResponseContentLanguage": ("content-language", "de"),
                 "ResponseContentEncoding": ("content-encoding", "identity"),
                 "ResponseExpires": ("expires", "Thu, 01 Dec 1994 16:00:00 GMT")}
    args = {name: value for name, (_, value) in overrides.items()}
    args["ResponseExpires"] = datetime.datetime(1994, 12, 1, 16, 0, 0, tzinfo=datetime.timezone.utc)
    got = s3.get_object(Bucket="downloads", Key="report.csv", **args)
    headers = got["ResponseMetadata"]["HTTPHeaders"]
    check(got["Body"].read() == b"a,b\n", "the body is unchanged")
    for name, (header, value) in overrides.items():
        want = value.encode("utf-8").decode("latin-1")  # as the header's bytes arrive
        if header == "expires":  # the client writes the time in a form of its own
            check("1994" in headers.get(header, ""), "%s: %r" % (name, headers.get(header)))
        else:
            check(headers.get(header) == want, "%s: %r" % (name, headers.get(header)))
    plain = s3.head_object(Bucket="downloads", Key="report.csv")["ResponseMetadata"]["HTTPHeaders"]
    check(plain.get("content-type") == "text/csv" and "content-disposition" not in plain, "no override: %r" % plain)
    url = s3.generate_presigned_url("get_object", ExpiresIn=300, Params={
        "Bucket": "downloads", "Key": "report.csv", "ResponseContentDisposition": "attachment; filename=r.csv",
        "ResponseContentType": "application/x-download"})
    out = subprocess.run(["curl", "-s", "-D", "-", url], capture_output=True).stdout.lower()
    check(b"\r\ncontent-disposition: attachment; filename=r.csv\r\n" in out and
          b"\r\ncontent-type: application/x-download\r\n" in out and out.endswith(b"a,b\n"), "presigned: %r" % out)
    # A value that would end the header line is refused, not sent.
    url = s3.generate_presigned_url("get_object", ExpiresIn=300, Params={
        "Bucket": "downloads", "Key": "report.csv", "ResponseContentType": "text/plain\r\nset-cookie: a=b"})
    out = curl(url)
    check(out.endswith(b"400") and b"InvalidArgument" in out, "a line break: %r" % out)


def protections():
    """Writes that ask for what the store does not keep are refused and store nothing."""
    s3 = client()
    s3.create_bucket(Bucket="protected")
    s3.put_object(Bucket="protected", Key="src", Body=b"source")
    until = datetime.datetime.utcnow() + datetime.timedelta(days=30)
    asks = {
        "object lock": {"ObjectLockMode": "COMPLIANCE", "ObjectLockRetainUntilDate": until},
        "legal hold": {"ObjectLockLegalHoldStatus": "ON"},
        "customer key": {"SSECustomerAlgorithm": "AES256", "SSECustomerKey": "k" * 32},
        "kms": {"ServerSideEncryption": "aws:kms"},
        "kms key id": {"ServerSideEncryption": "aws:kms", "SSEKMSKeyId": "alias/mine"},
        "tags": {"Tagging": "owner=ops"},
        # Headers S3 serves back with the object, which this store would drop.
        "content encoding": {"ContentEncoding": "gzip"},
        "content disposition": {"ContentDisposition": 'attachment; filename="r.txt"'},
        "cache control": {"CacheControl": "max-age=60"},
        "content language": {"ContentLanguage": "de"},
        "expires": {"Expires": until},
    }
    for what, ask in asks.items():
        directive = {"TaggingDirective": "REPLACE"} if "Tagging" in ask else \
            {} if what in ("object lock", "legal hold", "customer key", "kms", "kms key id") else {"MetadataDirective": "REPLACE"}
        calls = {
            "put_object": lambda: s3.put_object(Bucket="protected", Key="k", Body=b"x", **ask),
            "create_multipart_upload": lambda: s3.create_multipart_upload(Bucket="protected", Key="k", **ask),
            "copy_object": lambda: s3.copy_object(Bucket="protected", Key="k", CopySource={
                "Bucket": "protected", "Key": "src"}, **dict(ask, **directive)),
        }
        for name, call in calls.items():
            got = refusal(call)
            check(got == ("NotImplemented", 501), "%s with %s: %r" % (name, what, got))
    check([o["Key"] for o in s3.list_objects_v2(Bucket="protected")["Contents"]] == ["src"], "nothing was stored")
    check(s3.list_multipart_uploads(Bucket="protected").get("Uploads", []) == [], "no upload was started")
    # Asked as query parameters of a presigned URL, the same.
    for name, value in (("x-amz-tagging", "owner=ops"), ("x-amz-object-lock-mode", "COMPLIANCE")):
        q = presign("PUT", base_path + "/protected/k", 300, datetime.datetime.utcnow(), {name: value})
        out = curl("-X", "PUT", "--data-binary", "x", "http://" + host + base_path + "/protected/k?" + q)
        check(out.endswith(b"501") and b"NotImplemented" in out, "presigned with %s: %r" % (name, out))
    check(error_code(lambda: s3.head_object(Bucket="protected", Key="k")) == "404", "nor through a presigned URL")
    # What asks for nothing the store misses is served: its own encryption, an empty tag set,
    # a copy that keeps the source's (empty) tags.
    s3.put_object(Bucket="protected", Key="sse", Body=b"x", ServerSideEncryption="AES256")
    s3.put_object(Bucket="protected", Key="untagged", Body=b"x", Tagging="")
    s3.put_object(Bucket="protected", Key="plain", Body=b"x", ContentEncoding="identity")
    s3.copy_object(Bucket="protected", Key="copy", CopySource={"Bucket": "protected", "Key": "src"},
                   TaggingDirective="COPY")
    check(s3.get_object(Bucket="protected", Key="copy")["Body"].read() == b"source", "the copy")


def folders():
    """1,100 folders of two keys each and one object after them, for the listing tests."""
    s3 = client()
    s3.create_bucket(Bucket="folders")
    keys = ["d%04d/%s" % (i, n) for i in range(1100) for n in ("a", "b")] + ["zzz-after.txt"]
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda k: s3.put_object(Bucket="folders", Key=k, Body=b"f"), keys))
    want = ["d%04d/" % i for i in range(1100)]
    for method in ("list_objects", "list_objects_v2"):
        seen, files = [], []
        for page in s3.get_paginator(method).paginate(Bucket="folders", Delimiter="/"):
            seen += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
            files += [o["Key"] for o in page.get("Contents", [])]
        check(seen == want and files == ["zzz-after.txt"],
              "%s pages: %d prefixes, %d distinct, files %r" % (method, len(seen), len(set(seen)), files))


def partcopy():
    s3 = client()
    s3.create_bucket(Bucket="partcopy")
    data = os.urandom(5 * 1024 * 1024 + 1000)
    etag = s3.put_object(Bucket="partcopy", Key="src", Body=data)["ETag"]
    up = s3.create_multipart_upload(Bucket="partcopy", Key="dst")["UploadId"]
    args = {"Bucket": "partcopy", "Key": "dst", "UploadId": up, "CopySource": {"Bucket": "partcopy", "Key": "src"}}
    split = 5 * 1024 * 1024
    p1 = s3.upload_part_copy(PartNumber=1, CopySourceRange="bytes=0-%d" % (split - 1), CopySourceIfMatch=etag,
                             **args)["CopyPartResult"]["ETag"]
    p2 = s3.upload_part_copy(PartNumber=2, CopySourceRange="bytes=%d-%d" % (split, len(data) - 1),
                             **args)["CopyPartResult"]["ETag"]
    refusals = {
        "range past the end": (lambda: s3.upload_part_copy(PartNumber=3, CopySourceRange="bytes=0-%d" % len(data),
                                                           **args), ("InvalidRange", 416)),
        "range without a last byte": (lambda: s3.upload_part_copy(PartNumber=3, CopySourceRange="bytes=5-", **args),
                                      ("InvalidArgument", 400)),
        "source ETag differs": (lambda: s3.upload_part_copy(PartNumber=3, CopySourceIfMatch='"0000"', **args),
                                ("PreconditionFailed", 412)),
        "source missing": (lambda: s3.upload_part_copy(
            PartNumber=3, **dict(args, CopySource={"Bucket": "partcopy", "Key": "nope"})), ("NoSuchKey", 404)),
        "upload missing": (lambda: s3.upload_part_copy(PartNumber=3, **dict(args, UploadId="f" * 32)),
                           ("NoSuchUpload", 404)),
    }
    for what, (call, want) in refusals.items():
        got = refusal(call)
        check(got == want, "%s: %r" % (what, got))
    parts = s3.list_parts(Bucket="partcopy", Key="dst", UploadId=up)["Parts"]
    check([(p["PartNumber"], p["Size"]) for p in parts] == [(1, split), (2, 1000)], "copied parts: %r" % parts)
    s3.complete_multipart_upload(Bucket="partcopy", Key="dst", UploadId=up, MultipartUpload={
        "Parts": [{"PartNumber": 1, "ETag": p1}, {"PartNumber": 2, "ETag": p2}]})
    check(s3.get_object(Bucket="partcopy", Key="dst")["Body"].read() == data, "the copy holds the source's bytes")


def put_with_header(s3, name, value, **kw):
    """put_object with one more header: not every botocore release takes conditions on a PUT."""
    def add(request, **_):
        request.headers[name] = value
    s3.meta.events.register("before-sign.s3.PutObject", add)
    try:
        return s3.put_object(**kw)
    finally:
        s3.meta.events.unregister("before-sign.s3.PutObject", add)


def conditions():
    s3 = client()
    s3.create_bucket(Bucket="conditions")
    etag = s3.put_object(Bucket="conditions", Key="ten", Body=b"0123456789")["ETag"]
    when = datetime.datetime(2001, 1, 1)
    o = {"Bucket": "conditions", "Key": "ten"}
    refusals = {
        "get If-Modified-Since": lambda: s3.get_object(IfModifiedSince=when, **o),
        "head If-Unmodified-Since": lambda: s3.head_object(IfUnmodifiedSince=when, **o),
        "put If-None-Match": lambda: put_with_header(s3, "If-None-Match", "*", Body=b"new", **o),
        "put If-Match": lambda: put_with_header(s3, "If-Match", etag, Body=b"new", **o),
        "copy if-modified-since": lambda: s3.copy_object(Bucket="conditions", Key="c", CopySource=o,
                                                         CopySourceIfModifiedSince=when),
    }
    for what, call in refusals.items():
        got = refusal(call)
        check(got and got[1] == 501 and got[0] in ("NotImplemented", "501"), "%s: %r" % (what, got))
    check(s3.get_object(**o)["Body"].read() == b"0123456789", "refused puts change nothing")
    check(error_code(lambda: s3.head_object(Bucket="conditions", Key="c")) == "404", "refused copies store nothing")
    # Honoured: If-Match, If-None-Match (lists and "*" too), x-amz-copy-source-if-match.
    check(s3.get_object(IfMatch=etag, **o)["Body"].read() == b"0123456789", "If-Match that matches")
    check(refusal(lambda: s3.get_object(IfMatch='"0000"', **o)) == ("PreconditionFailed", 412), "If-Match differs")
    for tags in (etag, etag.strip('"'), '"0000", ' + etag, "*"):
        try:
            s3.get_object(IfNoneMatch=tags, **o)
            check(False, "If-None-Match %s gives 304" % tags)
        except botocore.exceptions.ClientError as e:
            meta = e.response["ResponseMetadata"]
            check(meta["HTTPStatusCode"] == 304 and meta["HTTPHeaders"].get("etag") == etag,
                  "304 carries the ETag: %r" % meta)
    check(s3.get_object(IfNoneMatch="W/" + etag, **o)["Body"].read() == b"0123456789", "a weak tag never matches")
    s3.copy_object(Bucket="conditions", Key="c", CopySource=o, CopySourceIfMatch=etag)
    check(refusal(lambda: s3.copy_object(Bucket="conditions", Key="c2", CopySource=o, CopySourceIfNoneMatch=etag))
          == ("PreconditionFailed", 412), "copy-source-if-none-match that matches")
    # Ranges the object cannot satisfy answer 416 with the size; a malformed one is ignored.
    for r in ("bytes=10-", "bytes=20-30", "bytes=-0"):
        try:
            s3.get_object(Range=r, **o)
            check(False, r + " is refused")
        except botocore.exceptions.ClientError as e:
            meta = e.response["ResponseMetadata"]
            check(e.response["Error"]["Code"] == "InvalidRange" and meta["HTTPStatusCode"] == 416 and
                  meta["HTTPHeaders"].get("content-range") == "bytes */10", "%s: %r" % (r, e.response))
    # (range, body, Content-Range or None for a whole answer); a first bound that is no number
    # leaves the header ignored, never read as a suffix.
    for r, body, answered in (("bytes=6-2", b"0123456789", None), ("bytes=7-", b"789", "bytes 7-9/10"),
                              ("bytes=-30", b"0123456789", "bytes 0-9/10"), ("bytes=3-100", b"3456789", "bytes 3-9/10"),
                              ("bytes= 1-2", b"0123456789", None), ("bytes=x-2", b"0123456789", None),
                              ("bytes=0-1,3-4", b"0123456789", "bytes 0-9/10")):
        got = s3.get_object(Range=r, **o)
        check(got["Body"].read() == body and got.get("ContentRange") == answered, "range %s: %r" % (r, got))


def keys():
    s3 = client()
    s3.create_bucket(Bucket="keys")
    s3.put_object(Bucket="keys", Key="a//b", Body=b"double")
    check(s3.get_object(Bucket="keys", Key="a//b")["Body"].read() == b"double", "a//b reads back")
    check([o["Key"] for o in s3.list_objects_v2(Bucket="keys")["Contents"]] == ["a//b"], "a//b is listed as given")
    check(error_code(lambda: s3.head_object(Bucket="keys", Key="a/b")) == "404", "a//b is not a/b")
    for path in ("/keys/a/../b", "/keys/..", "/keys/a/..", "/keys//lead"):
        h, *_ = signed_request("PUT", base_path + path, body=b"x")
        status, body = send("PUT", base_path + path, h, body=b"x")
        check(status == 400 and b"<Code>InvalidArgument</Code>" in body, "%s: %r %r" % (path, status, body))
    # Keys whose bytes are not UTF-8 are refused: folded to U+FFFD they would all be one key.
    for path in ("/keys/bad%FF", "/keys/bad%FE", "/keys/half%C3"):
        for method in ("PUT", "GET", "DELETE"):
            h, *_ = signed_request(method, base_path + path, body=b"x" if method == "PUT" else b"")
            status, body = send(method, base_path + path, h, body=b"x" if method == "PUT" else b"")
            check(status == 400 and b"<Code>InvalidURI</Code>" in body, "%s %s: %r %r" % (method, path, status, body))
    h, *_ = signed_request("PUT", base_path + "/keys/copy", extra={"x-amz-copy-source": "/keys/a%FF"})
    status, body = send("PUT", base_path + "/keys/copy", h)
    check(status == 400 and b"<Code>InvalidArgument</Code>" in body, "copy from a key not UTF-8: %r %r" % (status, body))
    check([o["Key"] for o in s3.list_objects_v2(Bucket="keys")["Contents"]] == ["a//b"], "nothing else was stored")
    # Keys with bytes XML cannot carry list through encoding-type=url, which boto3 asks for;
    # the pages go on from their tokens even when the first one started after a key.
    odd = ["c\x01trl", "line\nbreak", "tab\tkey", "plus+ sp%25ace", "\u00fc/x", "z"]
    for k in odd:
        s3.put_object(Bucket="keys", Key=k, Body=b"o")
    listed = [o["Key"] for o in s3.list_objects_v2(Bucket="keys")["Contents"]]
    check(listed == sorted(["a//b"] + odd), "odd keys listed: %r" % listed)
    for v in ("list_objects_v2", "list_objects"):
        for start in ({}, {"StartAfter": "a//b"} if v == "list_objects_v2" else {"Marker": "a//b"}):
            pages = s3.get_paginator(v).paginate(Bucket="keys", PaginationConfig={"PageSize": 1}, **start)
            got = [o["Key"] for p in pages for o in p.get("Contents", [])]
            want = sorted(odd) if start else sorted(["a//b"] + odd)
            check(got == want, "%s pages %r: %r" % (v, start, got))
    rolled = s3.list_objects_v2(Bucket="keys", Delimiter="/", Prefix="")
    check([p["Prefix"] for p in rolled["CommonPrefixes"]] == ["a/", "\u00fc/"], "prefixes decoded: %r" % rolled)
    check(refusal(lambda: s3.list_objects_v2(Bucket="keys", EncodingType="base64")) == ("InvalidArgument", 400),
          "an unknown encoding-type is refused")
    # Without encoding-type (the JavaScript SDK's default) a carriage return must survive the
    # XML parser, which turns a literal one into a line feed; its tokens must lead on from it.
    s3.create_bucket(Bucket="crkeys")
    cr = ["a\rb", "a\r\nc", "a\nd"]
    for k in cr:
        s3.put_object(Bucket="crkeys", Key=k, Body=b"o")
    got, token = [], None
    for _ in range(5):
        query = ("continuation-token=" + urllib.parse.quote(token, safe="-_.~") + "&" if token else "") + \
            "list-type=2&max-keys=1"
        h, *_ = signed_request("GET", base_path + "/crkeys", query=query)
        status, body = send("GET", base_path + "/crkeys", h, query=query)
        check(status == 200, "raw listing: %r %r" % (status, body))
        doc = xml.etree.ElementTree.fromstring(body)
        got += [e.text for e in doc.iter() if e.tag.endswith("Key") and e.tag != "KeyCount"]
        token = next((e.text for e in doc.iter() if e.tag.endswith("NextContinuationToken")), None)
        if not token:
            break
    check(got == sorted(cr), "carriage returns listed as stored: %r" % got)


def limit():
    """Against a server started with --object-max-mb 6."""
    s3 = client()
    s3.create_bucket(Bucket="limited")
    five = os.urandom(5 * 1024 * 1024)
    up = s3.create_multipart_upload(Bucket="limited", Key="joined")
    o = {"Bucket": "limited", "Key": "joined", "UploadId": up["UploadId"]}
    parts = [{"PartNumber": n, "ETag": s3.upload_part(PartNumber=n, Body=five, **o)["ETag"]} for n in (1, 2)]
    got = refusal(lambda: s3.complete_multipart_upload(MultipartUpload={"Parts": parts}, **o))
    check(got == ("EntityTooLarge", 400), "10 MiB joined past a 6 MiB limit: %r" % (got,))
    check(error_code(lambda: s3.head_object(Bucket="limited", Key="joined")) == "404", "nothing was stored")
    s3.complete_multipart_upload(MultipartUpload={"Parts": parts[1:]}, **o)
    check(s3.head_object(Bucket="limited", Key="joined")["ContentLength"] == len(five), "within the limit it joins")


def minio_requests():
    """The listing requests of the minio JavaScript client, byte for byte: it sends an empty
    delimiter for a listing of every key, and looks for an upload to resume, under the key as
    the prefix, before each multipart upload."""
    s3 = client()
    s3.create_bucket(Bucket="minio")
    for k in ("a/1", "a/2", "b"):
        s3.put_object(Bucket="minio", Key=k, Body=b"m")

    def get(query, canonical):
        h, *_ = signed_request("GET", base_path + "/minio", query=canonical)
        status, body = send("GET", base_path + "/minio", h, query=query)
        check(status == 200, "%s: %d %r" % (query, status, body[:300]))
        return xml.etree.ElementTree.fromstring(body)

    def texts(doc, path):
        return [e.text for e in doc.iter() if e.tag.endswith(path)]

    for query in ("delimiter=&encoding-type=url&list-type=2&max-keys=1000&prefix=",
                  "delimiter=&encoding-type=url&max-keys=1000&prefix="):
        doc = get(query, query)
        check(texts(doc, "Key") == ["a/1", "a/2", "b"] and texts(doc, "Prefix") == [None],
              "every key listed under an empty delimiter: %r" % xml.etree.ElementTree.tostring(doc)[:400])

    ups = {k: s3.create_multipart_upload(Bucket="minio", Key=k)["UploadId"] for k in ("big", "big.bak", "dir/x", "dir/y")}
    cases = [
        ("prefix=big", "", ["big", "big.bak"], []),
        ("prefix=dir%2Fx", "", ["dir/x"], []),
        ("prefix=", "%2F", ["big", "big.bak"], ["dir/"]),
        ("prefix=nothing", "", [], []),
    ]
    for prefix, delimiter, keys, rolled in cases:
        query = "delimiter=" + delimiter + "&max-uploads=1000&" + prefix
        doc = get("uploads&" + query, query + "&uploads=")
        got = sorted(texts(doc, "Key")), texts(doc, "Prefix")
        check(got == (keys, rolled), "uploads under %s, delimiter %r: %r" % (prefix, delimiter, got))
    ids = [e.text for e in get("uploads&delimiter=&max-uploads=1000&prefix=big",
                               "delimiter=&max-uploads=1000&prefix=big&uploads=").iter() if e.tag.endswith("UploadId")]
    check(sorted(ids) == sorted([ups["big"], ups["big.bak"]]), "the upload ids: %r" % ids)
    for k, u in ups.items():
        s3.abort_multipart_upload(Bucket="minio", Key=k, UploadId=u)


def minio_completion():
    """The minio JavaScript client's CompleteMultipartUpload, its body as it sends it: it takes
    an answer without a Location for a failure of an upload that was in fact stored."""
    s3 = client()
    s3.create_bucket(Bucket="minio-joins")
    up = s3.create_multipart_upload(Bucket="minio-joins", Key="joined key")["UploadId"]
    etag = s3.upload_part(Bucket="minio-joins", Key="joined key", UploadId=up, PartNumber=1, Body=b"j")["ETag"].strip('"')
    body = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">\n  <Part>\n'
            '    <PartNumber>1</PartNumber>\n    <ETag>' + etag + '</ETag>\n  </Part>\n'
            '</CompleteMultipartUpload>').encode()
    path = base_path + "/minio-joins/joined%20key"
    h, *_ = signed_request("POST", path, body=body, query="uploadId=" + up)
    status, answer = send("POST", path, h, body=body, query="uploadId=" + up)
    check(status == 200, "completion: %d %r" % (status, answer[:300]))
    doc = xml.etree.ElementTree.fromstring(answer)
    got = [e.text for e in doc.iter() if e.tag.endswith("Location")], [e.text for e in doc.iter() if e.tag.endswith("Key")]
    check(got == (["http://" + host + path], ["joined key"]), "the completion's answer: %r" % answer)
    check(s3.get_object(Bucket="minio-joins", Key="joined key")["Body"].read() == b"j", "the joined bytes")
    # and, as a PutObject does, the version it made
    up = s3.create_multipart_upload(Bucket="minio-joins", Key="joined key")["UploadId"]
    etag = s3.upload_part(Bucket="minio-joins", Key="joined key", UploadId=up, PartNumber=1, Body=b"k")["ETag"]
    done = s3.complete_multipart_upload(Bucket="minio-joins", Key="joined key", UploadId=up,
                                        MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
    check(done.get("VersionId") == s3.head_object(Bucket="minio-joins", Key="joined key")["VersionId"],
          "the completion names its version: %r" % done.get("VersionId"))


def escaped_etags():
    """A CompleteMultipartUpload whose ETags' quotes are escaped as character references, as Go's
    encoding/xml writes them (the AWS SDK for Go v1 and v2, minio-go)."""
    s3 = client()
    s3.create_bucket(Bucket="escaped-etags")
    for n, quote in enumerate(("&#34;", "&#x22;", "&quot;")):
        key = "k%d" % n
        up = s3.create_multipart_upload(Bucket="escaped-etags", Key=key)["UploadId"]
        etag = s3.upload_part(Bucket="escaped-etags", Key=key, UploadId=up, PartNumber=1, Body=b"go")["ETag"].strip('"')
        body = ('<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Part><ETag>' + quote +
                etag + quote + '</ETag><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>').encode()
        path = base_path + "/escaped-etags/" + key
        h, *_ = signed_request("POST", path, body=body, query="uploadId=" + up)
        status, answer = send("POST", path, h, body=body, query="uploadId=" + up)
        check(status == 200, "completion with %s: %d %r" % (quote, status, answer[:300]))
        check(s3.get_object(Bucket="escaped-etags", Key=key)["Body"].read() == b"go", "the joined bytes of " + key)


def copy_versions():
    """A copy's answer names the version it made and the one it copied, as a PutObject's does;
    clients (boto3, minio) read both from the headers."""
    s3 = client()
    s3.create_bucket(Bucket="copy-versions")
    first = s3.put_object(Bucket="copy-versions", Key="src", Body=b"one")["VersionId"]
    s3.put_object(Bucket="copy-versions", Key="src", Body=b"two")
    for source, want in (({"Bucket": "copy-versions", "Key": "src"}, None),
                         ({"Bucket": "copy-versions", "Key": "src", "VersionId": first}, first)):
        done = s3.copy_object(Bucket="copy-versions", Key="dst", CopySource=source)
        head = s3.head_object(Bucket="copy-versions", Key="dst")
        latest = s3.head_object(Bucket="copy-versions", Key="src")["VersionId"]
        check(done.get("VersionId") == head["VersionId"] and done.get("CopySourceVersionId") == (want or latest),
              "copy of %r answers %r" % (source, {k: done.get(k) for k in ("VersionId", "CopySourceVersionId")}))


{"basics": basics, "refused": refused, "downloads": downloads, "protections": protections, "folders": folders, "partcopy": partcopy, "conditions": conditions,
 "keys": keys, "multipart": multipart, "presigned": presigned, "signing": signing, "chunked": chunked,
 "digests": digests, "parallel": parallel_parts, "completion-digests": completion_digests, "limit": limit, "minio": minio_requests, "minio-completion": minio_completion, "escaped-etags": escaped_etags, "copy-versions": copy_versions}[group]()
print("ok " + group)
