#!/usr/bin/env python3
"""Writes a large configuration for the stratifex benchmark.

    gen_config.py OUT_DIR [SCALE]

OUT_DIR receives config.xml (root <morvel>, about 100,000 elements at scale 1), config.d/ with
50 override files and includes.xml with the targets of the "incl" attributes. SCALE (a positive
integer, default 1) multiplies the size of everything: the lists, the include targets and what
each override file merges, removes, replaces and adds. The number of override files stays 50.
The output is deterministic. Up to scale 4 the distinct element names (u0, u1, ...) fit the
loader's name pool of 65521 entries; from scale 5 on, parsing fails with a pool overflow.
"""

import os
import sys

INDENT = "    "

# Per-scale-unit sizes.
LIST_SIZE = 10_000          # children of <users>, <shards> and <settings>
SECTIONS = 1_400            # <section_i> elements, each with SECTION_KEYS leaves
SECTION_KEYS = 20
OVERRIDE_FILES = 50
NET_TARGETS = 50            # include targets for <networks incl=...>
MACRO_TARGETS = 50          # include targets for <macros incl=...>
NETWORKS_EVERY = 20         # every 20th user takes its networks from the include file
MACROS_EVERY = 10           # every 10th section takes its macros from the include file

# Per override file: how many existing children of each big list are merged, removed and
# replaced, and how many new children are added.
MERGED, REMOVED, REPLACED, ADDED = 20, 5, 5, 40
SECTIONS_MERGED, SECTIONS_ADDED, EXTRA_CHILDREN = 10, 2, 20


class Writer:
    """Indented XML lines; counts the elements it opens."""

    def __init__(self):
        self.lines = ['<?xml version="1.0"?>']
        self.depth = 0
        self.elements = 0

    def open(self, tag, attrs=""):
        self.lines.append(f"{INDENT * self.depth}<{tag}{attrs}>")
        self.depth += 1
        self.elements += 1

    def close(self, tag):
        self.depth -= 1
        self.lines.append(f"{INDENT * self.depth}</{tag}>")

    def leaf(self, tag, text="", attrs=""):
        self.elements += 1
        if text:
            self.lines.append(f"{INDENT * self.depth}<{tag}{attrs}>{text}</{tag}>")
        else:
            self.lines.append(f"{INDENT * self.depth}<{tag}{attrs}/>")

    def save(self, path):
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(self.lines) + "\n")


def spread(block, count, files, size):
    """Indices of one override file's block, spread over the whole list, disjoint between files."""
    stride = max(1, size // (files * count))
    return [((block * count + k) * stride) % size for k in range(count)]


def write_main(out_dir, scale, include_path):
    size = LIST_SIZE * scale
    w = Writer()
    w.open("morvel")
    w.leaf("include_from", include_path)
    w.open("logger")
    w.leaf("level", "information")
    w.leaf("log", "/var/log/pellund/server.log")
    w.close("logger")

    w.open("users")
    for i in range(size):
        w.open(f"u{i}")
        w.leaf("password", f"secret{i}")
        w.leaf("profile", "default")
        if i % NETWORKS_EVERY == 0:
            w.leaf("networks", attrs=f' incl="net_{(i // NETWORKS_EVERY) % (NET_TARGETS * scale)}" replace="1"')
        w.close(f"u{i}")
    w.close("users")

    w.open("shards")
    for i in range(size):
        w.open("shard", f' id="{i}"')
        w.leaf("host", f"host{i}.example")
        w.leaf("port", "9000")
        w.close("shard")
    w.close("shards")

    w.open("settings")
    for i in range(size):
        w.leaf("setting", str(i), f' name="k{i}"')
    w.close("settings")

    w.open("sections")
    for i in range(SECTIONS * scale):
        w.open(f"section_{i}")
        for k in range(SECTION_KEYS):
            w.leaf(f"key_{k}", f"value {i} {k}")
        if i % MACROS_EVERY == 0:
            w.leaf("macros", attrs=f' incl="macro_{(i // MACROS_EVERY) % (MACRO_TARGETS * scale)}"')
        w.close(f"section_{i}")
    w.close("sections")
    w.close("morvel")
    w.save(os.path.join(out_dir, "config.xml"))
    return w.elements


def write_override(path, f, files, scale):
    size = LIST_SIZE * scale
    w = Writer()
    w.open("morvel")

    # Each file touches its own block of every big list: merged, removed, replaced.
    n_merged, n_removed, n_replaced, n_added = (n * scale for n in (MERGED, REMOVED, REPLACED, ADDED))
    touched = spread(f, n_merged + n_removed + n_replaced, files, size)
    merged = touched[:n_merged]
    removed = touched[n_merged:n_merged + n_removed]
    replaced = touched[n_merged + n_removed:]
    w.open("users")
    for i in merged:
        w.open(f"u{i}")
        w.leaf("password", f"changed{f}")
        w.close(f"u{i}")
    for i in removed:
        w.leaf(f"u{i}", attrs=' remove="1"')
    for i in replaced:
        w.open(f"u{i}", ' replace="1"')
        w.leaf("password", f"replaced{f}")
        w.leaf("profile", "readonly")
        w.close(f"u{i}")
    for k in range(n_added):
        w.open(f"n{f}_{k}")
        w.leaf("password", f"new{f}_{k}")
        w.leaf("profile", "default")
        w.close(f"n{f}_{k}")
    w.close("users")

    w.open("shards")
    for i in merged:
        w.open("shard", f' id="{i}"')
        w.leaf("port", str(9100 + f))
        w.close("shard")
    for i in removed:
        w.leaf("shard", attrs=f' id="{i}" remove="1"')
    for i in replaced:
        w.open("shard", f' id="{i}" replace="1"')
        w.leaf("host", f"replacement{f}.example")
        w.leaf("port", "9440")
        w.close("shard")
    for k in range(n_added):
        w.open("shard", f' id="n{f}_{k}"')
        w.leaf("host", f"new{f}-{k}.example")
        w.leaf("port", "9000")
        w.close("shard")
    w.close("shards")

    w.open("settings")
    for i in merged:
        w.leaf("setting", f"changed{f}", f' name="k{i}"')
    for i in removed:
        w.leaf("setting", attrs=f' name="k{i}" remove="1"')
    for i in replaced:
        w.leaf("setting", f"replaced{f}", f' name="k{i}" replace="1"')
    for k in range(n_added):
        w.leaf("setting", f"new{f}", f' name="n{f}_{k}"')
    w.close("settings")

    w.open("sections")
    for i in spread(f, SECTIONS_MERGED * scale, files, SECTIONS * scale):
        w.open(f"section_{i}")
        w.leaf("key_3", f"changed by {f}")
        w.leaf(f"key_new_{f}", "added")
        w.close(f"section_{i}")
    for k in range(SECTIONS_ADDED * scale):
        w.open(f"section_new_{f}_{k}")
        for j in range(SECTION_KEYS):
            w.leaf(f"key_{j}", f"new {f} {k} {j}")
        w.close(f"section_new_{f}_{k}")
    w.close("sections")

    w.open(f"extra_{f}")
    for k in range(EXTRA_CHILDREN * scale):
        w.leaf(f"option_{k}", str(k))
    w.close(f"extra_{f}")

    w.close("morvel")
    w.save(path)
    return w.elements


def write_includes(path, scale):
    w = Writer()
    w.open("morvel")
    for t in range(NET_TARGETS * scale):
        w.open(f"net_{t}")
        for k in range(4):
            w.leaf("ip", f"10.{t % 256}.{k}.0/24")
        w.close(f"net_{t}")
    for t in range(MACRO_TARGETS * scale):
        w.open(f"macro_{t}", f' origin="include{t}"')
        w.leaf("shard", f"{t:02d}")
        w.leaf("replica", f"replica{t}")
        w.leaf("cluster", "main")
        w.close(f"macro_{t}")
    w.close("morvel")
    w.save(path)
    return w.elements


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(f"usage: {sys.argv[0]} OUT_DIR [SCALE]")
    out_dir = os.path.abspath(sys.argv[1])
    scale = int(sys.argv[2]) if len(sys.argv) == 3 else 1
    if scale < 1:
        sys.exit("SCALE must be a positive integer")

    os.makedirs(os.path.join(out_dir, "config.d"), exist_ok=True)
    include_path = os.path.join(out_dir, "includes.xml")
    main_elements = write_main(out_dir, scale, include_path)
    files = OVERRIDE_FILES
    override_elements = sum(
        write_override(os.path.join(out_dir, "config.d", f"{f:03d}.xml"), f, files, scale)
        for f in range(files))
    include_elements = write_includes(include_path, scale)
    print(f"scale {scale}: config.xml {main_elements} elements, {files} override files "
          f"{override_elements} elements, includes.xml {include_elements} elements", file=sys.stderr)


if __name__ == "__main__":
    main()
