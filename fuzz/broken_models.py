"""Broken model files, made deterministically from the valid fixture models.

    /usr/bin/python3 fuzz/broken_models.py FIXTURE_DIR OUT_DIR [--count N] [--seed S] [--corpus DIR]
    /usr/bin/python3 fuzz/broken_models.py --model-of FUZZ_INPUT OUT.ts

FIXTURE_DIR is what fixture_models.py wrote. OUT_DIR receives the broken files and manifest.tsv
(file name, kind); every kind is there at least once and the damaged copies make up the rest of
N files. With --corpus, DIR also receives the seeds of the archive fuzzer: each valid archive and
a few broken ones as raw bytes ('R' first) and as member records ('S' first; see stored_zip.hpp).
The second form turns an input of the archive fuzzer into the model file it loaded, to reproduce
a finding outside the fuzzer.

Kinds:
  empty           a file of no bytes
  not-archive     text, random bytes, a picture header, a zip of unrelated files
  truncated       a valid archive cut short
  bit-flipped     a valid archive with a few bits inverted
  member-damaged  a valid archive whose one member is damaged and re-packed with a correct
                  checksum, so that the damage reaches the unpickler or the compiler
  no-code         a valid archive with its code members taken out
  wrong-params    a valid TorchScript model whose "_params" tensor has the wrong shape or values
"""
import argparse
import io
import os
import random
import struct
import sys
import zipfile
from typing import List

import torch


class Params(torch.nn.Module):
    """The identity with whatever "_params" it is given."""

    def __init__(self, params):
        super().__init__()
        self.forward_params = params

    def forward(self, x):
        return x


class ListedParams(torch.nn.Module):
    """A listed method whose "_params" is not a tensor at all."""

    def __init__(self):
        super().__init__()
        self.forward_params = [1, 1, 1, 1]

    def forward(self, x):
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


WRONG_PARAMS = {
    "two-entries": torch.tensor([1, 1]),
    "matrix-4x2": torch.ones(4, 2, dtype=torch.long),
    "scalar": torch.tensor(1),
    "empty": torch.tensor([], dtype=torch.long),
    "float-nan": torch.tensor([1.0, float("nan"), 1.0, 1.0]),
    "zero-ratios": torch.tensor([1, 0, 1, 0]),
    "negative": torch.tensor([-1, -4, -1, -4]),
    "huge-ratio": torch.tensor([1, 1 << 30, 1, 1 << 30]),
    "huge-channels": torch.tensor([1 << 20, 1, 1 << 20, 1]),
    "zero-channels": torch.tensor([0, 1, 0, 1]),
    "bool": torch.tensor([True, True, True, True]),
    "eight-entries": torch.tensor([1, 1, 1, 1, 9, 9, 9, 9]),
}


def members(path):
    with zipfile.ZipFile(path) as archive:
        return [(info.filename, archive.read(info.filename)) for info in archive.infolist()]


def pack(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)
    return out.getvalue()


def records(entries):
    out = bytearray()
    for name, data in entries:
        encoded = name.encode()
        out += struct.pack("<H", len(encoded)) + encoded + struct.pack("<I", len(data)) + data
    return bytes(out)


def flip_bits(data, rng, count):
    data = bytearray(data)
    for _ in range(count):
        at = rng.randrange(len(data))
        data[at] ^= 1 << rng.randrange(8)
    return bytes(data)


def damage_member(entries, rng):
    entries = list(entries)
    k = rng.randrange(len(entries))
    name, data = entries[k]
    how = rng.randrange(4)
    if how == 0 and data:
        data = flip_bits(data, rng, rng.randint(1, 4))
    elif how == 1:
        data = data[: rng.randrange(len(data) + 1)]
    elif how == 2 and data:
        at = rng.randrange(len(data))
        data = data[:at] + bytes([rng.randrange(256)]) * rng.randint(1, 8) + data[at:]
    else:
        data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 32)))
    entries[k] = (name, data)
    return entries


def not_archives(rng, valid):
    unrelated = io.BytesIO()
    with zipfile.ZipFile(unrelated, "w") as archive:
        archive.writestr("readme.txt", "not a model\n")
    return [
        b"this is not a TorchScript model\n",
        bytes(rng.randrange(256) for _ in range(4096)),
        b"\x89PNG\r\n\x1a\n" + bytes(64),
        unrelated.getvalue(),
        b"PK\x03\x04" + bytes(26),
        # The end record of a valid archive without anything before it.
        valid[-22:],
    ]


def generate(fixture_dir, out_dir, count, seed):
    rng = random.Random(seed)
    os.makedirs(out_dir, exist_ok=True)
    archive_dir = os.path.join(fixture_dir, "archives")
    valid = [os.path.join(archive_dir, n) for n in sorted(os.listdir(archive_dir)) if n.endswith(".ts")]
    manifest = []

    def write(name, kind, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        manifest.append((name, kind))

    write("empty.ts", "empty", b"")
    first = open(valid[0], "rb").read()
    for k, data in enumerate(not_archives(rng, first)):
        write("not-archive-%d.ts" % k, "not-archive", data)
    write("truncated.ts", "truncated", first[: len(first) // 2])
    for tag, params in WRONG_PARAMS.items():
        torch.jit.script(Params(params)).save(os.path.join(out_dir, "wrong-params-%s.ts" % tag))
        manifest.append(("wrong-params-%s.ts" % tag, "wrong-params"))
    torch.jit.script(ListedParams()).save(os.path.join(out_dir, "wrong-params-list.ts"))
    manifest.append(("wrong-params-list.ts", "wrong-params"))
    for path in valid:
        base = os.path.splitext(os.path.basename(path))[0]
        entries = members(path)
        write("no-code-%s.ts" % base, "no-code", pack([e for e in entries if "/code/" not in e[0]]))

    n = 0
    while len(manifest) < count:
        path = valid[n % len(valid)]
        base = os.path.splitext(os.path.basename(path))[0]
        data = open(path, "rb").read()
        kind = ("truncated", "bit-flipped", "bit-flipped", "member-damaged", "member-damaged")[n % 5]
        if kind == "truncated":
            damaged = data[: rng.randrange(1, len(data))]
        elif kind == "bit-flipped":
            damaged = flip_bits(data, rng, rng.choice((1, 1, 2, 8, 64)))
        else:
            damaged = pack(damage_member(members(path), rng))
        write("%s-%s-%03d.ts" % (kind, base, n), kind, damaged)
        n += 1

    with open(os.path.join(out_dir, "manifest.tsv"), "w") as f:
        for name, kind in manifest:
            f.write("%s\t%s\n" % (name, kind))
    return valid, manifest


def write_corpus(corpus_dir, valid, out_dir, manifest):
    os.makedirs(corpus_dir, exist_ok=True)
    for path in valid:
        base = os.path.splitext(os.path.basename(path))[0]
        data = open(path, "rb").read()
        with open(os.path.join(corpus_dir, "raw-" + base), "wb") as f:
            f.write(b"R" + data)
        with open(os.path.join(corpus_dir, "records-" + base), "wb") as f:
            f.write(b"S" + records(members(path)))
    for name, kind in manifest[::23]:
        with open(os.path.join(corpus_dir, "broken-" + name), "wb") as f:
            f.write(b"R" + open(os.path.join(out_dir, name), "rb").read())


def parse_records(data):
    """The inverse of records(); a record cut short keeps what is there, as stored_zip.cpp reads it."""
    entries, at = [], 0
    while len(data) - at >= 2:
        (name_len,) = struct.unpack_from("<H", data, at)
        at += 2
        name = data[at : at + name_len]
        at += len(name)
        size_bytes = data[at : at + 4]
        at += len(size_bytes)
        size = int.from_bytes(size_bytes, "little")
        entries.append((name.decode("utf-8", "surrogateescape"), data[at : at + size]))
        at += len(entries[-1][1])
    return entries


def fuzz_input_to_model(data):
    """The model file the archive fuzzer loads for one of its inputs (to reproduce a finding)."""
    if not data:
        return b""
    if data[:1] == b"S":
        return pack_raw_names(parse_records(data[1:]))
    return data[1:]


def pack_raw_names(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        for name, data in entries:
            archive.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)
    return out.getvalue()


def main(argv):
    if argv[:1] == ["--model-of"]:
        with open(argv[1], "rb") as f, open(argv[2], "wb") as out:
            out.write(fuzz_input_to_model(f.read()))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("fixture_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--corpus")
    args = parser.parse_args(argv)
    valid, manifest = generate(args.fixture_dir, args.out_dir, args.count, args.seed)
    if args.corpus:
        write_corpus(args.corpus, valid, args.out_dir, manifest)


if __name__ == "__main__":
    main(sys.argv[1:])
