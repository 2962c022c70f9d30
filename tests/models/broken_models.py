"""Broken model files, made deterministically from the fuzz set's valid archives (fuzz.py's write
calls generate() into its folder's broken/).

generate() writes the broken files and manifest.tsv (file name, kind); every kind is there at
least once and the damaged copies make up the rest of `count` files.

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
import io
import os
import random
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


class _RawName(zipfile.ZipInfo):
    """A member whose name need not be UTF-8: names a fuzzer made come here as the bytes it wrote,
    decoded with surrogateescape, and go into the archive as those bytes again (zipfile itself
    refuses them)."""

    def _encodeFilenameFlags(self):
        try:
            return super()._encodeFilenameFlags()
        except UnicodeEncodeError:
            return self.filename.encode("utf-8", "surrogateescape"), self.flag_bits


def pack(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        for name, data in entries:
            archive.writestr(_RawName(name, (1980, 1, 1, 0, 0, 0)), data)
    return out.getvalue()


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


def valid_archives(archive_dir):
    return [os.path.join(archive_dir, n) for n in sorted(os.listdir(archive_dir)) if n.endswith(".ts")]


def generate(archive_dir, out_dir, count=300, seed=1):
    """Writes the broken files made from the archives in archive_dir; returns the manifest."""
    rng = random.Random(seed)
    os.makedirs(out_dir, exist_ok=True)
    valid = valid_archives(archive_dir)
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
    return manifest
