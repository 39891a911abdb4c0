#!/usr/bin/python3
"""Signs every request of a case table with botocore, an independent SigV4 implementation.

Usage: sigv4_reference.py CASES.json  ->  JSON list on stdout, one result per case, in order.
Each result holds the host and encoded path botocore would send, the canonical query, the
signed-header list, the signature and the Authorization header value.
"""
import hashlib
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def address(case):
    # Where the request goes: virtual host puts the bucket in the host name, path style in the path.
    key = case.get("key", "")
    if case.get("vhost"):
        return case["bucket"] + "." + case["endpoint"], "/" + key
    if key == "":
        return case["endpoint"], "/" + case["bucket"]
    return case["endpoint"], "/" + case["bucket"] + "/" + key


def sign(case):
    host, raw_path = address(case)
    path = percent_encode(raw_path, safe="/~")
    if "payloadHash" in case:
        payload_hash = case["payloadHash"]
    else:
        payload_hash = hashlib.sha256(case.get("body", "").encode("utf-8")).hexdigest()
    headers = {"host": host, "X-Amz-Date": case["date"], "X-Amz-Content-SHA256": payload_hash}
    headers.update(case.get("extraHeaders", {}))
    request = AWSRequest(method=case["method"], url="https://" + host + path, headers=headers,
                         params=case.get("query", {}))
    request.context["timestamp"] = case["date"]
    auth = S3SigV4Auth(Credentials(case["access"], case["secret"]), "s3", case["region"])
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    signed_headers = auth.signed_headers(auth.headers_to_sign(request))
    auth._inject_signature_to_request(request, signature)
    return {
        "name": case["name"],
        "host": host,
        "path": path,
        "query": auth.canonical_query_string(request),
        "payloadHash": payload_hash,
        "canonicalRequest": canonical,
        "signedHeaders": signed_headers,
        "signature": signature,
        "authorization": request.headers["Authorization"],
    }


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    json.dump([sign(c) for c in cases], sys.stdout, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
