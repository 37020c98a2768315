#!/usr/bin/python3
"""16-thread boto3 peer of our marker creation: the same keys cut into the same shares,
one client per thread, one empty PutObject (ACL private) per key.

  markers_peer.py ENDPOINT BUCKET KEYFILE     prints "<markers> <seconds> <cpu seconds>"
"""
import os
import sys
import threading
import time

import boto3
import botocore.config

endpoint, bucket, keyfile = sys.argv[1:4]
keys = [line.rstrip("\n") for line in open(keyfile, encoding="utf-8") if line.strip()]
size = -(-len(keys) // 16)
shares = [keys[i:i + size] for i in range(0, len(keys), size)]
config = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 5})
clients = [boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", config=config,
                        aws_access_key_id=os.environ.get("S3_ACCESS_KEY", "testkey"),
                        aws_secret_access_key=os.environ.get("S3_SECRET_KEY", "testsecret"))
           for _ in shares]


def work(client, share):
    for key in share:
        client.put_object(Bucket=bucket, Key=key, Body=b"", ACL="private")


threads = [threading.Thread(target=work, args=(c, s)) for c, s in zip(clients, shares)]
start, cpu = time.monotonic(), time.process_time()
for t in threads:
    t.start()
for t in threads:
    t.join()
print(len(keys), time.monotonic() - start, time.process_time() - cpu)
