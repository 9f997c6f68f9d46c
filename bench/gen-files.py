#!/usr/bin/env python3
"""Writes a game folder of many small files for bench/scale.sh, or changes a share of them.

gen-files.py make DIR FILES FOLDERS MIN MAX    files of MIN..MAX bytes spread over FOLDERS
gen-files.py touch DIR PERCENT                 rewrites PERCENT of the files with new bytes
"""
import os
import random
import sys

WORDS = (b"the a of to and in is that for it as was with be by on not this are or from at "
         b"which but have an they you were her she there one all we their can has been if "
         b"more when will would who so no player quest guild moor quill level stone").split()


def pool(rng, size):
    # Text-like bytes, so compression has work to do; random ids keep the files apart.
    parts = []
    total = 0
    while total < size:
        line = b"%d [%s] %s %s id=%d\n" % (rng.randrange(10**6), rng.choice(WORDS),
                                           rng.choice(WORDS), rng.choice(WORDS),
                                           rng.randrange(10**9))
        parts.append(line)
        total += len(line)
    return b"".join(parts)


def content(rng, text, size):
    start = rng.randrange(len(text) - size)
    return os.urandom(16) + text[start:start + size - 16]


def make(root, files, folders, low, high):
    rng = random.Random(1)
    text = pool(rng, max(high * 4, 1 << 20))
    for folder in range(folders):
        os.makedirs(os.path.join(root, "d%04d" % folder), exist_ok=True)
    for index in range(files):
        path = os.path.join(root, "d%04d" % (index % folders), "f%07d.dat" % index)
        with open(path, "wb") as out:
            out.write(content(rng, text, rng.randint(low, high)))


def touch(root, percent):
    rng = random.Random(2)
    paths = sorted(os.path.join(d, f) for d, _, names in os.walk(root) for f in names)
    text = pool(rng, 1 << 20)
    for path in rng.sample(paths, max(1, len(paths) * percent // 100)):
        size = max(16, os.path.getsize(path))
        with open(path, "wb") as out:
            out.write(content(rng, text, min(size, len(text) - 1)))


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "make":
        make(sys.argv[2], *map(int, sys.argv[3:]))
    elif len(sys.argv) == 4 and sys.argv[1] == "touch":
        touch(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)
