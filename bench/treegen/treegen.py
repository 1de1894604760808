#!/usr/bin/env python3
"""Writes a reproducible tree of files for the sync benchmarks.

The same seed, counts and sizes give byte-identical trees, so runs on different commits sync
the same data. Folders are spread as a tree of the given depth and fan-out; files are dealt to
the leaf folders in turn.
"""

import argparse
import os
import random
import sys

SIZE_SUFFIXES = {"": 1, "k": 1024, "m": 1024**2, "g": 1024**3}


def parse_size(text):
    text = text.strip().lower().removesuffix("ib").removesuffix("b")
    suffix = text[-1:] if text[-1:] in SIZE_SUFFIXES else ""
    number = text[: len(text) - len(suffix)]
    try:
        value = int(float(number) * SIZE_SUFFIXES[suffix])
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r}")
    if value < 0:
        raise argparse.ArgumentTypeError(f"negative size: {text!r}")
    return value


def parse_distribution(text):
    """"4k" is a fixed size; "1k:90,1m:10" picks each size with the given weight."""
    sizes, weights = [], []
    for part in text.split(","):
        size, _, weight = part.partition(":")
        sizes.append(parse_size(size))
        try:
            weights.append(float(weight) if weight else 1.0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a weight: {weight!r}")
    if not sizes or sum(weights) <= 0:
        raise argparse.ArgumentTypeError(f"no usable size in {text!r}")
    return sizes, weights


def leaf_folders(depth, fanout):
    """Relative paths of the folders that hold files: fanout**depth of them ("" for depth 0)."""
    leaves = [""]
    for level in range(depth):
        leaves = [os.path.join(parent, f"d{level}_{i:04d}") for parent in leaves for i in range(fanout)]
    return leaves


def write_file(path, size, rng, chunk=1 << 20):
    with open(path, "wb") as out:
        remaining = size
        # Random bytes keep compression and deduplication from flattering any side.
        while remaining > 0:
            n = min(chunk, remaining)
            out.write(rng.randbytes(n))
            remaining -= n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", help="folder to fill (created; must be empty or missing)")
    parser.add_argument("--files", type=int, required=True, help="number of files")
    parser.add_argument("--size", type=parse_distribution, default=parse_distribution("4k"),
                        help='file size, or weighted sizes like "1k:90,1m:10" (default 4k)')
    parser.add_argument("--depth", type=int, default=1, help="folder levels above the files (default 1)")
    parser.add_argument("--fanout", type=int, default=100, help="sub-folders per folder (default 100)")
    parser.add_argument("--seed", type=int, default=1, help="seed of names' order, sizes and contents")
    args = parser.parse_args()

    if args.files < 0 or args.depth < 0 or args.fanout < 1:
        parser.error("--files and --depth must be >= 0 and --fanout >= 1")
    if os.path.exists(args.root) and os.listdir(args.root):
        parser.error(f"{args.root} is not empty; refusing to mix trees")

    rng = random.Random(args.seed)
    sizes, weights = args.size
    leaves = leaf_folders(args.depth, args.fanout)
    total = 0
    for leaf in leaves:
        os.makedirs(os.path.join(args.root, leaf), exist_ok=True)
    for n in range(args.files):
        size = sizes[0] if len(sizes) == 1 else rng.choices(sizes, weights)[0]
        leaf = leaves[n % len(leaves)]
        write_file(os.path.join(args.root, leaf, f"f{n:07d}.bin"), size, rng)
        total += size
    print(f"{args.files} files, {len(leaves)} folders, {total} bytes in {args.root}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
