"""Seed corpora of the text and command fuzzers (the archive fuzzer's come from archive_inputs.py).

    /usr/bin/python3 fuzz/make_corpus.py SEED_TEXTS OUT_DIR

OUT_DIR/setting_text gets every seed text once per setting selector; OUT_DIR/commands gets a few
fixed pseudo-random programs (the command fuzzer reads any bytes as a program).
"""
import os
import random
import sys


def main(seed_texts, out_dir):
    text_dir = os.path.join(out_dir, "fuzz_setting_text")
    os.makedirs(text_dir, exist_ok=True)
    with open(seed_texts, "rb") as f:
        texts = f.read().split(b"\n")
    for k, text in enumerate(texts):
        for selector in range(6):
            with open(os.path.join(text_dir, "seed-%02d-%d" % (k, selector)), "wb") as f:
                f.write(bytes([selector]) + text)
    command_dir = os.path.join(out_dir, "fuzz_commands")
    os.makedirs(command_dir, exist_ok=True)
    rng = random.Random(7)
    for k in range(16):
        with open(os.path.join(command_dir, "seed-%02d" % k), "wb") as f:
            f.write(bytes(rng.randrange(256) for _ in range(rng.randint(16, 512))))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
