"""Measures what the demo render shows: the latency of the model-running unit (by the click and by
cross-correlation of input and output), the drive read back by TenzGet before and after the
change, and the output level.

    /usr/bin/python3 demo/analyse.py RENDER.wav BUFFER BLOCK CHANGE_SECONDS LANGUAGE_LATENCY
RENDER.wav is the server's 32-bit float render: input, forward, crush, the drive read back and the
mix. LANGUAGE_LATENCY is forward's latency in samples as TenzModel:latency computed it.
"""
import struct
import sys

import numpy as np


def read_float_wav(path: str) -> tuple:
    """The frames (frames x channels) and the sample rate of a 32-bit float WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"analyse: {path} is not a WAV file")
    pos, channels, rate, frames = 12, 0, 0, None
    while pos + 8 <= len(data):
        chunk, size = data[pos : pos + 4], struct.unpack("<I", data[pos + 4 : pos + 8])[0]
        body = data[pos + 8 : pos + 8 + size]
        if chunk == b"fmt ":
            _, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if bits != 32:
                sys.exit(f"analyse: {path} holds {bits}-bit samples, not 32-bit floats")
        elif chunk == b"data":
            frames = np.frombuffer(body, dtype="<f4").reshape(-1, channels)
        pos += 8 + size + (size & 1)
    if frames is None:
        sys.exit(f"analyse: {path} has no audio")
    return frames, rate


def first_sound(signal: np.ndarray, threshold: float = 1e-4) -> int:
    loud = np.flatnonzero(np.abs(signal) > threshold)
    return int(loud[0]) if loud.size else -1


def correlation_lag(dry: np.ndarray, wet: np.ndarray, max_lag: int) -> int:
    """The lag, 0 to max_lag samples, at which wet best matches dry."""
    n = 1 << int(np.ceil(np.log2(len(dry) + len(wet))))
    spectrum = np.fft.rfft(wet, n) * np.conj(np.fft.rfft(dry, n))
    correlation = np.fft.irfft(spectrum, n)[: max_lag + 1]
    return int(np.argmax(correlation))


def main() -> None:
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    path, buffer_size, block, change, language_latency = sys.argv[1:]
    buffer_size, block, language_latency = int(buffer_size), int(block), int(language_latency)
    frames, rate = read_float_wav(path)
    change_at = int(float(change) * rate)
    dry, wet, drive = frames[:, 0], frames[:, 1], frames[:, 3]
    expected = buffer_size - block

    # The click is the only sound in the first 0.25 s of the input.
    click_in, click_out = first_sound(dry[: rate // 4]), first_sound(wet[: rate // 4 + expected])
    # The sweep before the change, compared over a window that the latency cannot leave.
    window = slice(rate // 4, change_at - 2 * buffer_size)
    lag = correlation_lag(dry[window], wet[window.start : window.stop + 2 * buffer_size], 2 * buffer_size)

    def level(part: np.ndarray) -> float:
        return float(20 * np.log10(np.sqrt(np.mean(part**2)) + 1e-12))

    before, after = slice(rate // 2, change_at), slice(change_at + 2 * buffer_size, len(wet) - rate // 2)
    print(f"latency: click at input sample {click_in}, at output sample {click_out}: "
          f"{click_out - click_in} samples")
    filter_note = f" ({lag - expected:+d}: the model's tone filter adds a little delay of its own)" if lag != expected else ""
    print(f"latency: cross-correlation of input and output: {lag} samples{filter_note}")
    print(f"latency: expected B - b = {buffer_size} - {block} = {expected} samples "
          f"({1000.0 * expected / rate:.1f} ms; a real-time server's worker thread adds B: "
          f"2B - b = {2 * buffer_size - block})")
    print(f"latency: TenzModel:latency computed {language_latency} samples for the render")
    print(f"setting: drive read back by TenzGet {np.median(drive[before]):g} before the change, "
          f"{np.median(drive[after]):g} after")
    print(f"level: output {level(wet[before]):.1f} dBFS before the change, {level(wet[after]):.1f} dBFS after")
    if click_out - click_in != expected or abs(lag - expected) > 2:
        sys.exit("analyse: the measured latency differs from B - b")
    if language_latency != expected:
        sys.exit("analyse: TenzModel:latency differs from the measured latency")


if __name__ == "__main__":
    main()
