"""A tiny RIFF/WAVE reader and writer for IEEE-float files (the standard wave module reads PCM only)."""

import struct

import numpy

_FORMAT_PCM = 1
_FORMAT_FLOAT = 3
_FORMAT_EXTENSIBLE = 0xFFFE


def read_wav(path):
    """Returns (audio, sample_rate); audio is float32, shaped frames x channels (2-D also for mono)."""
    with open(path, "rb") as file:
        data = file.read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF/WAVE file")
    fmt = None
    samples = None
    offset = 12
    while offset + 8 <= len(data):
        chunk_id = data[offset : offset + 4]
        size = struct.unpack_from("<I", data, offset + 4)[0]
        body = data[offset + 8 : offset + 8 + size]
        if chunk_id == b"fmt ":
            fmt = body
        elif chunk_id == b"data":
            # A server that died mid-render leaves a header that promises more than the file holds.
            samples = body
        offset += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError(f"{path}: missing fmt or data chunk")
    tag, channels, sample_rate = struct.unpack_from("<HHI", fmt, 0)
    bits = struct.unpack_from("<H", fmt, 14)[0]
    if tag == _FORMAT_EXTENSIBLE:
        tag = struct.unpack_from("<H", fmt, 24)[0]
    if tag == _FORMAT_FLOAT and bits in (32, 64):
        dtype = "<f4" if bits == 32 else "<f8"
    elif tag == _FORMAT_PCM and bits in (16, 32):
        dtype = "<i2" if bits == 16 else "<i4"
    else:
        raise ValueError(f"{path}: unsupported sample format (tag {tag}, {bits} bits)")
    frame_bytes = channels * bits // 8
    whole = len(samples) // frame_bytes * frame_bytes
    audio = numpy.frombuffer(samples[:whole], dtype=dtype).reshape(-1, channels)
    if tag == _FORMAT_PCM:
        audio = audio / float(2 ** (bits - 1))
    return audio.astype(numpy.float32), sample_rate


def write_wav(path, audio, sample_rate):
    """Writes float32 IEEE samples; audio is frames x channels (a 1-D array is one channel)."""
    audio = numpy.asarray(audio, dtype="<f4")
    if audio.ndim == 1:
        audio = audio[:, None]
    if audio.ndim != 2:
        raise ValueError(f"audio must be frames x channels, got shape {audio.shape}")
    frames, channels = audio.shape
    payload = audio.tobytes()
    fmt = struct.pack("<HHIIHH", _FORMAT_FLOAT, channels, sample_rate, sample_rate * channels * 4, channels * 4, 32)
    fact = struct.pack("<I", frames)
    body = (
        b"WAVE"
        + b"fmt " + struct.pack("<I", len(fmt)) + fmt
        + b"fact" + struct.pack("<I", len(fact)) + fact
        + b"data" + struct.pack("<I", len(payload)) + payload
    )
    with open(path, "wb") as file:
        file.write(b"RIFF" + struct.pack("<I", len(body)) + body)
