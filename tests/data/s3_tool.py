#!/usr/bin/python3
"""Independent view of the test S3 server for the unit tests (boto3, not our client).

  s3_tool.py mkbucket                 creates a fresh bucket, prints its name
  s3_tool.py put BUCKET < keys        stores each key of stdin (one a line) with a small body
  s3_tool.py putfiles BUCKET PREFIX FOLDER
                                      stores every file under FOLDER with its bytes, as the key
                                      PREFIX/<its path below FOLDER>
  s3_tool.py list BUCKET              prints "key<TAB>size<TAB>storage class<TAB>acl" per object,
                                      acl being "public-read" when everyone may read, else
                                      "private"

Endpoint and keys come from S3_ENDPOINT, S3_ACCESS_KEY and S3_SECRET_KEY.
"""
import concurrent.futures
import os
import sys
import uuid

import boto3
import botocore.config


def client():
    return boto3.client(
        "s3", endpoint_url=os.environ["S3_ENDPOINT"],
        aws_access_key_id=os.environ["S3_ACCESS_KEY"],
        aws_secret_access_key=os.environ["S3_SECRET_KEY"], region_name="us-east-1",
        config=botocore.config.Config(s3={"addressing_style": "path"},
                                      max_pool_connections=16))


def acl_of(s3, bucket, key):
    grants = s3.get_object_acl(Bucket=bucket, Key=key)["Grants"]
    public = any(g["Grantee"].get("URI", "").endswith("/AllUsers") and g["Permission"] == "READ"
                 for g in grants)
    return "public-read" if public else "private"


def main():
    s3 = client()
    command = sys.argv[1]
    if command == "mkbucket":
        name = "t-" + uuid.uuid4().hex[:20]
        s3.create_bucket(Bucket=name)
        print(name)
    elif command == "put":
        bucket = sys.argv[2]
        keys = [line.rstrip("\n") for line in sys.stdin if line.strip()]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(lambda k: s3.put_object(Bucket=bucket, Key=k, Body=b"x"), keys))
    elif command == "putfiles":
        bucket, prefix, folder = sys.argv[2:5]
        for root, _, names in os.walk(folder):
            for name in names:
                path = os.path.join(root, name)
                key = prefix + "/" + os.path.relpath(path, folder).replace(os.sep, "/")
                with open(path, "rb") as f:
                    s3.put_object(Bucket=bucket, Key=key, Body=f.read())
    elif command == "list":
        bucket = sys.argv[2]
        objects = []
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
            objects += page.get("Contents", [])
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            acls = list(pool.map(lambda o: acl_of(s3, bucket, o["Key"]), objects))
        for o, acl in zip(objects, acls):
            print(f'{o["Key"]}\t{o["Size"]}\t{o.get("StorageClass", "STANDARD")}\t{acl}')
    else:
        sys.exit(f"unknown command {command}")


main()
