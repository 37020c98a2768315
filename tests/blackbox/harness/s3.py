"""The S3 server of a run, and the tests' own client of it (boto3, independent of ours).

The server is the one that scripts/test.sh started (S3_ENDPOINT and the keys in the
environment); a suite run alone starts its own with scripts/rgw-server."""
import contextlib
import os
import subprocess
import uuid

import boto3
import botocore.config

from harness.builds import ROOT


class S3:
    def __init__(self, endpoint, access_key, secret_key, other_access_key, other_secret_key):
        self.endpoint = endpoint
        self.access_key = access_key
        self.secret_key = secret_key
        self.other_access_key = other_access_key
        self.other_secret_key = other_secret_key
        self.client = self.make_client(access_key, secret_key)

    def make_client(self, access_key, secret_key):
        return boto3.client("s3", endpoint_url=self.endpoint, aws_access_key_id=access_key,
                            aws_secret_access_key=secret_key, region_name="us-east-1",
                            config=botocore.config.Config(s3={"addressing_style": "path"},
                                                          retries={"max_attempts": 1}))

    def new_bucket(self, client=None):
        name = "t-" + uuid.uuid4().hex[:20]
        (client or self.client).create_bucket(Bucket=name)
        return name

    def keys(self, bucket, prefix=""):
        """Every object key in the bucket, listed independently of our client."""
        out = []
        for page in self.client.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
            out += [o["Key"] for o in page.get("Contents", [])]
        return out

    def task(self, name, bucket, src_path, **overrides):
        """The text of a task section for this server, with overrides of any key."""
        keys = {
            "enabled": "true", "name": name, "type": "s3", "access_key": self.access_key,
            "secret_key": self.secret_key, "endpoint": self.endpoint, "src_path": src_path,
            "dest_bucket": bucket, "dest_prefix": "", "acl": "default",
            "storage_class": "default", "conflict_mode": "default", "reverse": "false",
            "bandwidth": "0", "checkers": "8", "transfers": "4", "upload_dir": "false",
        }
        keys.update(overrides)
        return f"[{name}]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items()) + "\n"


@contextlib.contextmanager
def s3_server(data):
    """The run's server when the environment names one, else one of our own with its data
    in the folder data, stopped at the end."""
    if os.environ.get("S3_ENDPOINT"):
        yield S3(os.environ["S3_ENDPOINT"], os.environ["S3_ACCESS_KEY"], os.environ["S3_SECRET_KEY"],
                 os.environ["S3_OTHER_ACCESS_KEY"], os.environ["S3_OTHER_SECRET_KEY"])
        return
    port = subprocess.check_output([str(ROOT / "scripts/free-port")], text=True).strip()
    log = data.parent / f"{data.name}-server.log"
    with open(log, "wb") as out:  # the server's daemons keep it open; never our output
        subprocess.run([str(ROOT / "scripts/rgw-server"), str(data), port], check=True,
                       stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    try:
        yield S3(f"http://127.0.0.1:{port}", "testkey", "testsecret", "otherkey", "othersecret")
    finally:
        subprocess.run([str(ROOT / "scripts/rgw-server"), "stop", str(data)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
