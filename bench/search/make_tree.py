#!/usr/bin/env python3
# Generates the benchmark tree: DIRS directories in a ternary tree (mean depth about log3(DIRS)),
# FILES empty files in each; one file name in 1000 holds the key word "kw7q".
#   make_tree.py ROOT DIRS FILES
import os
import sys

root, dirs, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
paths = [root]
os.makedirs(root, exist_ok=True)
for i in range(1, dirs):
    path = paths[(i - 1) // 3] + "/d%d" % i
    os.mkdir(path)
    paths.append(path)
n = 0
for path in paths:
    for _ in range(files):
        name = ("f%d-kw7q" % n) if n % 1000 == 0 else ("f%d" % n)
        os.close(os.open(path + "/" + name, os.O_CREAT | os.O_WRONLY, 0o644))
        n += 1
