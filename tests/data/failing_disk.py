#!/usr/bin/python3
"""A folder on a disk that fails inside one file, for the tests of files that open but cannot
be read to their end (Linux side, as root).

  failing_disk.py make TREE MOUNT NAME   copies the files of the folder TREE into a small ext2
                                         disk image (MOUNT.img), the file NAME last, mounts it
                                         read-only at MOUNT and cuts the disk short in the
                                         middle of NAME: NAME opens, its first half reads and a
                                         read past its middle fails with EIO ("Input/output
                                         error"); every other file reads whole
  failing_disk.py remove MOUNT           unmounts MOUNT and removes it and its image

Exits 77 with the reason on standard output when this machine cannot make such a disk (not
root, no e2fsprogs, no loop devices), 1 on any other failure.
"""
import os
import shutil
import subprocess
import sys

BLOCK = 4096
CANNOT = 77


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def cannot(reason):
    print(reason)
    sys.exit(CANNOT)


def files_in(tree, last):
    """Every file of tree relative to it, last at the end; every folder before its files."""
    folders, files = [], []
    for folder, subfolders, names in os.walk(tree):
        relative = os.path.relpath(folder, tree)
        folders += [os.path.normpath(os.path.join(relative, s)) for s in sorted(subfolders)]
        files += [os.path.normpath(os.path.join(relative, n)) for n in sorted(names)]
    files.sort(key=lambda f: f == last)
    return folders, files


def make(tree, mount, last):
    if os.geteuid() != 0:
        cannot("a disk image is mounted by root alone")
    for tool in ("mkfs.ext2", "debugfs", "losetup", "mount", "findmnt"):
        if shutil.which(tool) is None:
            cannot(f"{tool} is missing")
    image = mount + ".img"
    with open(image, "wb") as f:
        f.truncate(4 << 20)
    made = run("mkfs.ext2", "-q", "-F", "-b", str(BLOCK), image)
    if made.returncode != 0:
        sys.exit(f"mkfs.ext2: {made.stderr}")
    folders, files = files_in(tree, last)
    requests = [f'mkdir "{f}"' for f in folders]
    requests += [f'write "{os.path.join(tree, f)}" "{f}"' for f in files]
    written = subprocess.run(["debugfs", "-w", "-f", "-", image], input="\n".join(requests),
                             capture_output=True, text=True)
    if written.returncode != 0:
        sys.exit(f"debugfs: {written.stderr}")
    # The disk ends at the block that holds the middle of the last file, written last: the
    # blocks of its second half are the last ones the image uses.
    middle = os.path.getsize(os.path.join(tree, last)) // 2 // BLOCK
    mapped = run("debugfs", "-R", f'bmap "{last}" {middle}', image)
    block = int(mapped.stdout.split()[-1])
    os.makedirs(mount, exist_ok=True)
    mounted = run("mount", "-o", "loop,ro", image, mount)
    if mounted.returncode != 0:
        cannot(f"cannot mount a disk image: {mounted.stderr.strip()}")
    device = run("findmnt", "-n", "-o", "SOURCE", mount).stdout.strip()
    with open(image, "r+b") as f:
        f.truncate(block * BLOCK)
    resized = run("losetup", "-c", device)
    if resized.returncode != 0:
        remove(mount)
        sys.exit(f"losetup -c {device}: {resized.stderr}")
    fd = os.open(os.path.join(mount, last), os.O_RDONLY)
    try:
        os.pread(fd, 1, middle * BLOCK)
        remove(mount)
        sys.exit(f"{last} reads past its middle: the disk was not cut inside it")
    except OSError:
        pass
    finally:
        os.close(fd)


def remove(mount):
    if os.path.ismount(mount):
        run("umount", mount)
    if os.path.isdir(mount) and not os.path.ismount(mount):
        os.rmdir(mount)
    if os.path.exists(mount + ".img"):
        os.remove(mount + ".img")


def main():
    if sys.argv[1:2] == ["make"] and len(sys.argv) == 5:
        make(*sys.argv[2:])
    elif sys.argv[1:2] == ["remove"] and len(sys.argv) == 3:
        remove(sys.argv[2])
    else:
        sys.exit(__doc__)


main()
