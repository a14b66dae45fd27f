#!/usr/bin/env python3
"""Writes one input file for the glyfix benchmark.

    gen_utf8.py KIND OUT_FILE [MIB]

KIND is one of
  ascii         English-like words, punctuation and line breaks: every byte below 80.
  multilingual  valid UTF-8 words in several scripts, each word in one script: of the letters
                about 35% are of 1 byte, 27% of 2, 24% of 3 and 13% of 4 bytes; with the
                ASCII separators, each length has roughly a quarter of the bytes.
  corrupted     the multilingual text with 0.1% of its bytes, at random places, replaced by a
                different random byte.
  random        uniformly random bytes.
MIB is the size in MiB (default 256); the file has exactly that many bytes. The output is
deterministic: the same arguments give the same file.
"""

import itertools
import random
import sys

CHUNK = 8 << 20

# Code point ranges of letters, by number of bytes in UTF-8, and the weight of words in each.
SCRIPTS = [
    # 1 byte
    ([(0x61, 0x7A)], 30),                       # Latin
    # 2 bytes
    ([(0xE0, 0xFF), (0x61, 0x7A)], 8),          # Latin with accents, mixed with plain letters
    ([(0x430, 0x44F)], 10),                     # Cyrillic
    ([(0x3B1, 0x3C9)], 6),                      # Greek
    ([(0x5D0, 0x5EA)], 3),                      # Hebrew
    ([(0x627, 0x64A)], 3),                      # Arabic
    # 3 bytes
    ([(0x4E00, 0x9FFF)], 10),                   # CJK ideographs
    ([(0x3041, 0x3096), (0x30A1, 0x30FA)], 4),  # kana
    ([(0xAC00, 0xD7A3)], 4),                    # Hangul
    ([(0x905, 0x939)], 3),                      # Devanagari
    ([(0xE01, 0xE2E)], 2),                      # Thai
    # 4 bytes
    ([(0x1F300, 0x1F64F)], 6),                  # emoji
    ([(0x20000, 0x2A6DF)], 4),                  # CJK extension B
    ([(0x1D400, 0x1D6A5)], 3),                  # mathematical letters
]

ASCII_PUNCT = [",", ".", ";", ":", "!", "?", " -", ")", '"']


def word_pool(rng, alphabets, count):
    """`count` words, each drawn from one of the alphabets by weight."""
    letters = []
    weights = []
    for ranges, weight in alphabets:
        letters.append([chr(c) for lo, hi in ranges for c in range(lo, hi + 1)])
        weights.append(weight)
    words = []
    for alphabet in rng.choices(letters, weights, k=count):
        words.append("".join(rng.choices(alphabet, k=rng.randint(1, 10))))
    return words


def text_chunks(rng, words, size):
    """Words joined by spaces, line breaks and punctuation, encoded, until `size` bytes."""
    separators = [" ", "\n"] + [p + " " for p in ASCII_PUNCT]
    weights = [88, 8] + [4 / len(ASCII_PUNCT)] * len(ASCII_PUNCT)
    # Words average about 10 bytes in UTF-8 with their separator.
    count = CHUNK // 10
    produced = 0
    while produced < size:
        chosen = rng.choices(words, k=count)
        between = rng.choices(separators, weights, k=count)
        data = "".join(itertools.chain.from_iterable(zip(chosen, between))).encode("utf-8")
        yield data[: size - produced]
        produced += len(data)


def corrupt(rng, data, rate):
    buf = bytearray(data)
    for i in rng.sample(range(len(buf)), round(len(buf) * rate)):
        buf[i] = (buf[i] + rng.randint(1, 255)) & 0xFF
    return bytes(buf)


def cut_to_valid(data):
    """Drops the last bytes if they are an incomplete sequence, so that a valid file stays valid."""
    end = len(data)
    for back in range(1, min(4, end) + 1):
        byte = data[end - back]
        if byte < 0x80:
            return data
        if byte >= 0xC0:
            needed = 2 if byte < 0xE0 else 3 if byte < 0xF0 else 4
            return data if needed == back else data[: end - back]
    return data


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("ascii", "multilingual", "corrupted", "random"):
        sys.exit(__doc__)
    kind, out = sys.argv[1], sys.argv[2]
    size = (int(sys.argv[3]) if len(sys.argv) == 4 else 256) << 20
    # The corrupted file is the multilingual one with some bytes changed: same text seed.
    rng = random.Random("glyfix " + ("multilingual" if kind == "corrupted" else kind))
    damage = random.Random("glyfix damage")

    with open(out, "wb") as f:
        if kind == "random":
            for start in range(0, size, CHUNK):
                f.write(rng.randbytes(min(CHUNK, size - start)))
            return
        words = word_pool(rng, SCRIPTS[:1] if kind == "ascii" else SCRIPTS, 50_000)
        written = 0
        for data in text_chunks(rng, words, size):
            if written + len(data) == size:
                # Padding with spaces keeps the size exact and the text valid.
                cut = cut_to_valid(data)
                data = cut + b" " * (len(data) - len(cut))
            if kind == "corrupted":
                data = corrupt(damage, data, 0.001)
            f.write(data)
            written += len(data)


if __name__ == "__main__":
    main()
