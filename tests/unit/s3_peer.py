"""An S3 client independent of ours, for the storage tests: it makes buckets and reports
what reached them. Arguments and printed keys are hex-encoded UTF-8, so that keys of any
characters pass through the command line and the pipe unchanged.

  s3_peer.py create-bucket [other]        prints the new bucket's name
  s3_peer.py keys BUCKET                   prints every key of the bucket, one hex line each
  s3_peer.py storage-class BUCKET KEYHEX   prints the object's storage class or "-"
  s3_peer.py put-random BUCKET KEYHEX SIZE stores SIZE random bytes, prints their MD5
"""
import hashlib
import os
import random
import sys
import uuid

import boto3
import botocore.config


def client(other=False):
    prefix = "S3_OTHER_" if other else "S3_"
    return boto3.client(
        "s3", endpoint_url=os.environ["S3_ENDPOINT"],
        aws_access_key_id=os.environ[prefix + "ACCESS_KEY"],
        aws_secret_access_key=os.environ[prefix + "SECRET_KEY"], region_name="us-east-1",
        config=botocore.config.Config(s3={"addressing_style": "path"},
                                      retries={"max_attempts": 1}))


def main(argv):
    command = argv[0]
    if command == "create-bucket":
        name = "u-" + uuid.uuid4().hex[:20]
        client(other=argv[1:] == ["other"]).create_bucket(Bucket=name)
        print(name)
    elif command == "keys":
        paginator = client().get_paginator("list_objects_v2")
        for page in paginator.paginate(Bucket=argv[1]):
            for entry in page.get("Contents", []):
                print(entry["Key"].encode("utf-8").hex())
    elif command == "storage-class":
        head = client().head_object(Bucket=argv[1], Key=bytes.fromhex(argv[2]).decode("utf-8"))
        print(head.get("StorageClass", "-"))
    elif command == "put-random":
        # An object of SIZE random bytes (seeded by SIZE); prints the MD5 of its content.
        size = int(argv[3])
        body = random.Random(size).randbytes(size)
        client().put_object(Bucket=argv[1], Key=bytes.fromhex(argv[2]).decode("utf-8"), Body=body)
        print(hashlib.md5(body).hexdigest())
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv[1:])
