#!/usr/bin/python3
"""Builds the benchmark's folder tree: 20,000 folders in all (the top one included) over
several levels, with one wide folder.

  make_tree.py DIR
"""
import os
import sys

root = sys.argv[1]
os.makedirs(root, exist_ok=True)
count = 1
for a in range(10):
    for b in range(20):
        for c in range(50):
            os.makedirs(os.path.join(root, f"dept {a:02}", f"proj-{b:02}", f"folder_{c:02}"))
        count += 1 + 50  # proj-NN and its folders
    count += 1  # dept NN
wide = os.path.join(root, "wide")
os.mkdir(wide)
count += 1
i = 0
while count < 20000:
    os.mkdir(os.path.join(wide, f"w{i:05}"))
    count += 1
    i += 1
for a in range(10):
    open(os.path.join(root, f"dept {a:02}", "readme.txt"), "w").close()
print(count)
