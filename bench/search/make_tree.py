#!/usr/bin/env python3
# Generates the benchmark tree, shaped like a real disk's rather than a regular one: directories
# grow by a random walk (each new directory goes below the last one made, or below one of its
# ancestors, so fan-out and depth vary as they do on a host: long chains, bushy folders, a few
# hundred children here and there), and each directory holds a heavy-tailed random number of empty
# files (mean FILES; most hold a handful, a few hold thousands). Names are random lowercase words
# of 3 to 16 letters, some with an extension. One file name in 1000 holds the key word "kw7q",
# which no other name can (digits appear in no other name).
#
#   make_tree.py ROOT DIRS FILES [SEED]
#
# The defaults of the benches (125000 directories, 7 files each on average) give about a million
# entries with a mean depth of about 11 below ROOT. Prints the tree's figures when done.
import math
import os
import random
import sys

root, dirs, files = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
# Chance of going one level further up before the next directory is made: slightly above one half,
# so that the walk drifts back up and the depth stays around ten instead of growing without end.
CLIMB = 0.527
LETTERS = "abcdefghijklmnopqrstuvwxyz"
EXTENSIONS = ["", "", "", ".txt", ".conf", ".log", ".so", ".py", ".h", ".c", ".json", ".gz", ".html"]


def word():
    return "".join(rng.choice(LETTERS) for _ in range(rng.randint(3, 16)))


parents, depths, paths = [-1], [0], [root]
os.makedirs(root, exist_ok=True)
current = 0
for i in range(1, dirs):
    parent = current
    # The top level is left rarely: most of a disk lies below a few top directories.
    while depths[parent] > 0 and rng.random() < CLIMB and (depths[parent] > 1 or rng.random() < 0.01):
        parent = parents[parent]
    path = "%s/%s%d" % (paths[parent], word(), i)
    os.mkdir(path)
    parents.append(parent)
    depths.append(depths[parent] + 1)
    paths.append(path)
    current = i

# Log-normal file counts with mean FILES.
sigma = 1.2
mu = math.log(max(files, 0.01)) - sigma * sigma / 2
n = 0
depth_sum = sum(depths[1:])
for index, path in enumerate(paths):
    for _ in range(min(int(rng.lognormvariate(mu, sigma) + 0.5), 20000)):
        name = "%s%d%s" % (word(), n, rng.choice(EXTENSIONS))
        if n % 1000 == 0:
            name = "kw7q-" + name
        os.close(os.open(path + "/" + name, os.O_CREAT | os.O_WRONLY, 0o644))
        depth_sum += depths[index] + 1
        n += 1
print("make_tree: %d directories, %d files, %d entries, mean depth %.1f, deepest directory %d"
      % (dirs, n, dirs - 1 + n, depth_sum / max(dirs - 1 + n, 1), max(depths)))
