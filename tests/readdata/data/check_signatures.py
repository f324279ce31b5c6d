#!/usr/bin/python3
"""Recomputes the signatures of recorded storage requests independently.

Input (argv[1]): a JSON list of requests {kind: "s3"|"oss", method, host,
target, headers: [[name, value], ...], access_key, secret, region}.
S3 requests are checked with botocore's S3SigV4Auth over the headers the
request names as signed; OSS requests by rebuilding the string to sign from
the wire and HMAC-SHA1. Prints one line per mismatch and the count; exits 1
when any request does not match.
"""
import base64
import hashlib
import hmac
import json
import sys
from urllib.parse import urlsplit, parse_qsl

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def check_s3(r):
    headers = dict(r["headers"])
    auth = headers.get("Authorization", "")
    try:
        fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    except ValueError:
        return "unparsable Authorization"
    signed = fields["SignedHeaders"].split(";")
    scope = fields["Credential"].split("/")
    if scope[0] != r["access_key"]:
        return "wrong access key"
    lower = {k.lower(): v for k, v in r["headers"]}
    req = AWSRequest(method=r["method"], url="https://" + r["host"] + r["target"],
                     headers={n: lower[n] for n in signed}, data=b"")
    req.context["timestamp"] = lower["x-amz-date"]
    signer = S3SigV4Auth(Credentials(r["access_key"], r["secret"], lower.get("x-amz-security-token")),
                         scope[3], scope[2])
    cr = signer.canonical_request(req)
    sts = signer.string_to_sign(req, cr)
    if signer.signature(sts, req) != fields["Signature"]:
        return "signature mismatch"
    if scope[2] != r["region"]:
        return "region %s, want %s" % (scope[2], r["region"])
    return None


def check_oss(r):
    h = {}
    for k, v in r["headers"]:
        h[k] = v
    lower = {k.lower(): v for k, v in r["headers"]}
    bucket = lower["host"].split(".")[0]
    path, _, query = r["target"].partition("?")
    oss = "".join("%s:%s\n" % (k.lower(), v)
                  for k, v in sorted(r["headers"]) if k.lower().startswith("x-oss-"))
    resource = "/" + bucket + path
    if query:
        items = {}
        for part in query.split("&"):
            k, _, v = part.partition("=")
            items.setdefault(k, v)
        resource += "?" + "&".join("%s=%s" % kv for kv in sorted(items.items()))
    sts = "\n".join([r["method"], lower.get("content-md5", ""), lower.get("content-type", ""),
                     lower.get("date", "")]) + "\n" + oss + resource
    mac = base64.b64encode(hmac.new(r["secret"].encode(), sts.encode(), hashlib.sha1).digest()).decode()
    if lower.get("authorization") != "OSS %s:%s" % (r["access_key"], mac):
        return "signature mismatch"
    return None


def main():
    reqs = json.load(open(sys.argv[1]))
    bad = 0
    for r in reqs:
        why = check_s3(r) if r["kind"] == "s3" else check_oss(r)
        if why:
            bad += 1
            print("%s %s %s%s: %s" % (r["kind"], r["method"], r["host"], r["target"], why))
    print("checked %d, mismatches %d" % (len(reqs), bad))
    sys.exit(1 if bad else 0)


main()
