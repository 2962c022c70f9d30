"""The archive fuzzer's inputs: its seed corpus, made from the fuzz set's models, and the way back
from an input to the model file it loaded.

    /usr/bin/python3 fuzz/archive_inputs.py --model-of FUZZ_INPUT OUT.ts

An input is 'R' and the raw bytes of a model file, or 'S' and member records (see stored_zip.hpp)
that the fuzzer packs into a stored zip. The seeds are each valid archive in both forms and a few
broken files as raw bytes.
"""
import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "models"))
import broken_models  # noqa: E402


def records(entries):
    out = bytearray()
    for name, data in entries:
        encoded = name.encode()
        out += struct.pack("<H", len(encoded)) + encoded + struct.pack("<I", len(data)) + data
    return bytes(out)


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
        return broken_models.pack(parse_records(data[1:]))
    return data[1:]


def write_corpus(corpus_dir, fixture_dir):
    """The seeds, from the fuzz set's folder (its archives/ and broken/), in place of any older ones."""
    if os.path.isdir(corpus_dir):
        shutil.rmtree(corpus_dir)
    os.makedirs(corpus_dir)
    for path in broken_models.valid_archives(os.path.join(fixture_dir, "archives")):
        base = os.path.splitext(os.path.basename(path))[0]
        with open(path, "rb") as f:
            data = f.read()
        with open(os.path.join(corpus_dir, "raw-" + base), "wb") as f:
            f.write(b"R" + data)
        with open(os.path.join(corpus_dir, "records-" + base), "wb") as f:
            f.write(b"S" + records(broken_models.members(path)))
    broken = os.path.join(fixture_dir, "broken")
    with open(os.path.join(broken, "manifest.tsv")) as f:
        names = [line.split("\t")[0] for line in f if line.strip()]
    for name in names[::23]:
        with open(os.path.join(broken, name), "rb") as f, open(os.path.join(corpus_dir, "broken-" + name), "wb") as out:
            out.write(b"R" + f.read())


def main(argv):
    if len(argv) != 3 or argv[0] != "--model-of":
        sys.exit("usage: archive_inputs.py --model-of FUZZ_INPUT OUT.ts")
    with open(argv[1], "rb") as f, open(argv[2], "wb") as out:
        out.write(fuzz_input_to_model(f.read()))


if __name__ == "__main__":
    main(sys.argv[1:])
