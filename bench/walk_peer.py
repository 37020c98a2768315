#!/usr/bin/python3
"""Sequential boto3 walk sending the same requests as our bucket walk: depth-first
ListObjectsV2 with delimiter "/" and one PutObject marker per common prefix.

  walk_peer.py ENDPOINT BUCKET PREFIX      prints "<markers> <seconds> <cpu seconds>"
"""
import os
import sys
import time

import boto3
import botocore.config

endpoint, bucket, prefix = sys.argv[1], sys.argv[2], sys.argv[3]
s3 = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=os.environ.get("S3_ACCESS_KEY", "testkey"),
                  aws_secret_access_key=os.environ.get("S3_SECRET_KEY", "testsecret"),
                  region_name="us-east-1",
                  config=botocore.config.Config(s3={"addressing_style": "path"}))


def walk(prefixes, count):
    for p in prefixes:
        s3.put_object(Bucket=bucket, Key=p, Body=b"", ACL="private")
        count += 1
        answer = s3.list_objects_v2(Bucket=bucket, Prefix=p, Delimiter="/")
        count = walk([c["Prefix"] for c in answer.get("CommonPrefixes", [])], count)
        while answer["IsTruncated"]:
            answer = s3.list_objects_v2(Bucket=bucket, Prefix=p, Delimiter="/",
                                        ContinuationToken=answer["NextContinuationToken"])
            count = walk([c["Prefix"] for c in answer.get("CommonPrefixes", [])], count)
    return count


start, cpu = time.monotonic(), time.process_time()
count, token = 0, None
while True:
    kwargs = {"ContinuationToken": token} if token else {}
    answer = s3.list_objects_v2(Bucket=bucket, Prefix=prefix, Delimiter="/", **kwargs)
    count = walk([c["Prefix"] for c in answer.get("CommonPrefixes", [])], count)
    if not answer["IsTruncated"]:
        break
    token = answer["NextContinuationToken"]
print(count, time.monotonic() - start, time.process_time() - cpu)
