#!/usr/bin/python3
"""Seeded game trees for the install benchmark (bench/install_bench.sh).

  make_game_tree.py make DIR BYTES [--small-files N] [--seed S]
      Writes a tree of about BYTES bytes into the empty or missing folder DIR: two large archives
      (data/world.pak, data/textures.pak, 35 % of BYTES each) and N small files below assets/ (30 % together,
      sizes spread over two orders of magnitude). 40 % of the bytes are incompressible (seeded random bytes), the
      rest structured text lines drawn from a seeded pool, which zstd compresses several times over.

  make_game_tree.py change DIR FRACTION [--seed S]
      Rewrites about FRACTION of the tree's bytes in place: half as whole small files (new content of the same
      size), half as one slice in the middle of data/world.pak. Prints the bytes it rewrote.

The same arguments always give the same bytes.
"""

import argparse
import os
import random
import sys

INCOMPRESSIBLE_SHARE = 0.4
SEGMENT = 1 << 20  # archives alternate between random and text segments of about this size


class Content:
    """Makes blocks of bytes and keeps 40 % of all the bytes it made incompressible."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.made = 0
        self.random_made = 0
        words = ["".join(self.rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(self.rng.randint(3, 9)))
                 for _ in range(512)]
        self.lines = []
        for i in range(16384):
            self.lines.append(
                ('{"id":%d,"name":"%s_%s","kind":"%s","pos":[%.3f,%.3f,%.3f],"hp":%d,"tags":["%s","%s"]}\n' % (
                    i, self.rng.choice(words), self.rng.choice(words), self.rng.choice(words),
                    self.rng.uniform(-1e3, 1e3), self.rng.uniform(-1e3, 1e3), self.rng.uniform(0, 200),
                    self.rng.randint(1, 5000), self.rng.choice(words), self.rng.choice(words))).encode())

    def _text(self, size):
        parts = []
        have = 0
        while have < size:
            chunk = self.rng.choices(self.lines, k=max(1, min(4096, (size - have) // 90 + 1)))
            parts.extend(chunk)
            have += sum(len(c) for c in chunk)
        return b"".join(parts)[:size]

    def block(self, size):
        """`size` bytes, random when the incompressible share so far is below its target."""
        incompressible = self.random_made + size / 2 <= INCOMPRESSIBLE_SHARE * (self.made + size)
        self.made += size
        if incompressible:
            self.random_made += size
            return self.rng.randbytes(size)
        return self._text(size)


def write_mixed(f, content, size):
    while size > 0:
        n = min(size, content.rng.randint(SEGMENT // 4, SEGMENT * 2))
        f.write(content.block(n))
        size -= n


def small_sizes(rng, count, total):
    weights = [rng.lognormvariate(0, 1.2) for _ in range(count)]
    scale = total / sum(weights)
    return [max(1, int(w * scale)) for w in weights]


EXTENSIONS = ["json", "lua", "png", "ogg", "txt", "bin", "cfg", "mesh"]


def make(args):
    root = args.dir
    if os.path.exists(root) and os.listdir(root):
        sys.exit(f"make_game_tree.py: {root} is not empty")
    content = Content(args.seed)
    archive = int(args.bytes * 0.35)
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    for name in ("world.pak", "textures.pak"):
        with open(os.path.join(root, "data", name), "wb") as f:
            write_mixed(f, content, archive)
    sizes = small_sizes(content.rng, args.small_files, args.bytes - 2 * archive)
    for i, size in enumerate(sizes):
        folder = os.path.join(root, "assets", "d%02d" % (i % 64), "s%d" % (i % 7))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d.%s" % (i, EXTENSIONS[i % len(EXTENSIONS)])), "wb") as f:
            f.write(content.block(size))
    print(content.made, content.random_made)


def change(args):
    root = args.dir
    rng = random.Random(args.seed)
    content = Content(args.seed)
    files = []
    for folder, _, names in os.walk(os.path.join(root, "assets")):
        files.extend(os.path.join(folder, n) for n in names)
    files.sort()
    total = sum(os.path.getsize(os.path.join(folder, n)) for folder, _, names in os.walk(root) for n in names)
    budget = int(total * args.fraction / 2)
    rng.shuffle(files)
    rewritten = 0
    for path in files:
        if rewritten >= budget:
            break
        size = os.path.getsize(path)
        if rewritten + size > budget * 1.2:
            continue
        with open(path, "wb") as f:
            f.write(content.block(size))
        rewritten += size
    world = os.path.join(root, "data", "world.pak")
    size = os.path.getsize(world)
    with open(world, "r+b") as f:
        f.seek(size // 2 - budget // 2)
        write_mixed(f, content, budget)
    print(rewritten + budget)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make")
    m.add_argument("dir")
    m.add_argument("bytes", type=int)
    m.add_argument("--small-files", type=int, default=3000)
    m.add_argument("--seed", type=int, default=1)
    c = sub.add_parser("change")
    c.add_argument("dir")
    c.add_argument("fraction", type=float)
    c.add_argument("--seed", type=int, default=2)
    args = parser.parse_args()
    make(args) if args.command == "make" else change(args)


if __name__ == "__main__":
    main()
