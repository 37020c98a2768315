"""The peer of storage_put_bench: the same markers stored with boto3, THREADS threads,
each with a client of its own. Prints the wall-clock and CPU seconds of the stores alone
(start-up, import and client set-up left out)."""
import sys
import threading
import time

import boto3
import botocore.config


def main(endpoint, access, secret, bucket, threads, count, prefix):
    threads, count = int(threads), int(count)
    config = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 5},
                                    max_pool_connections=threads)
    session = boto3.session.Session()
    clients = [session.client("s3", endpoint_url=endpoint, aws_access_key_id=access,
                              aws_secret_access_key=secret, region_name="us-east-1", config=config)
               for _ in range(threads)]
    keys = iter(range(count))
    lock = threading.Lock()

    def work(client):
        while True:
            with lock:
                n = next(keys, None)
            if n is None:
                return
            client.put_object(Bucket=bucket, Key=f"{prefix}{n}/", Body=b"", ACL="private")

    started = time.monotonic()
    cpu_started = time.process_time()
    workers = [threading.Thread(target=work, args=(c,)) for c in clients]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print(f"{time.monotonic() - started:.6f} {time.process_time() - cpu_started:.6f}")


if __name__ == "__main__":
    main(*sys.argv[1:])
