#!/usr/bin/env bash
# A sample migration on a fresh Debian machine: installs what is missing, builds, starts a
# throw-away S3 server on 127.0.0.1, and runs korvane_migration in a demo folder with two
# tasks: an upload of a small folder tree (with directory markers) and a download of a
# prefix. Then shows the runner's log, the status files and the bucket's listing.
# The demo folder stays (its path is printed); the server is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh
scripts/build.sh >/dev/null

work=$(mktemp -d /tmp/korvane-demo.XXXXXX)
stop_server() { scripts/rgw-server stop "$work/rgw" >/dev/null 2>&1 || true; }
trap stop_server EXIT
port=$(scripts/free-port)
scripts/rgw-server "$work/rgw" "$port" >/dev/null
# shellcheck disable=SC1091
set -a
. "$work/rgw/env"
set +a
# rclone 1.60 fails with a CA bundle set in the environment; the server speaks plain HTTP.
unset AWS_CA_BUNDLE

# The bucket and one object to download, made with rclone and a configuration of its own.
bucket=demo-bucket
admin_conf=$work/admin-rclone.conf
cat >"$admin_conf" <<EOF
[admin]
type = s3
provider = Ceph
access_key_id = $S3_ACCESS_KEY
secret_access_key = $S3_SECRET_KEY
endpoint = $S3_ENDPOINT
EOF
chmod 600 "$admin_conf"
rclone --config "$admin_conf" mkdir "admin:$bucket"
printf 'shared by the team\n' | rclone --config "$admin_conf" rcat "admin:$bucket/shared/readme.txt"

# The demo folder: the data folder tree, a sample tree to upload, and the task file.
demo=$work/demo
data="$demo/C:/ProgramData/korvane-migration"
mkdir -p "$data/config" "$data/log/status" "$data/log/rclone"
sample=$demo/sample
mkdir -p "$sample/docs/2024" "$sample/docs/empty folder" "$sample/photos/trip"
printf 'quarterly report\n' >"$sample/docs/2024/report.txt"
printf 'not really a picture\n' >"$sample/photos/trip/img1.txt"
printf 'top-level note\n' >"$sample/note.txt"

common="type = s3
access_key = $S3_ACCESS_KEY
secret_key = $S3_SECRET_KEY
endpoint = $S3_ENDPOINT
dest_bucket = $bucket
acl = default
storage_class = default
conflict_mode = default
bandwidth = 0
checkers = 8
transfers = 4"
cat >"$data/config/migrations.conf" <<EOF
[upload-sample]
enabled = true
name = upload-sample
$common
src_path = $sample
dest_prefix = backup/sample
reverse = false
upload_dir = true

[download-shared]
enabled = true
name = download-shared
$common
src_path = $demo/restored
dest_prefix = shared
reverse = true
upload_dir = false
EOF
chmod 600 "$data/config/migrations.conf"

echo "== korvane_migration (in $demo)"
(cd "$demo" && echo | "$root/build/korvane_migration")
echo
echo "== runner log"
cat "$data/log/migration.log"
for f in "$data"/log/status/*.log; do
  echo "== status file $(basename "$f")"
  cat "$f"
done
echo "== object keys in bucket $bucket (directory markers end in /)"
/usr/bin/python3 - "$bucket" <<'EOF'
import os, sys
import boto3, botocore.config
client = boto3.client("s3", endpoint_url=os.environ["S3_ENDPOINT"], region_name="us-east-1",
                      aws_access_key_id=os.environ["S3_ACCESS_KEY"],
                      aws_secret_access_key=os.environ["S3_SECRET_KEY"],
                      config=botocore.config.Config(s3={"addressing_style": "path"}))
for page in client.get_paginator("list_objects_v2").paginate(Bucket=sys.argv[1]):
    for item in page.get("Contents", []):
        print(item["Key"])
EOF
echo "== downloaded into $demo/restored"
find "$demo/restored" -type f | sed "s|^$demo/restored/||"
