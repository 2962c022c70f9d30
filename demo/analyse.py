"""Measures what the demo render shows: the latency of the model-running unit (by the click and by
cross-correlation of input and output), the drive read back by TenzGet before and after the
change, and the output level.

    /usr/bin/python3 demo/analyse.py RENDER.f32 CHANNELS RATE BUFFER BLOCK CHANGE_SECONDS
RENDER.f32 holds the render as interleaved 32-bit floats (sox render.wav -t f32 render.f32).
"""
import sys

import numpy as np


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
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    path, channels, rate, buffer_size, block, change = sys.argv[1:]
    channels, rate, buffer_size, block = int(channels), int(rate), int(buffer_size), int(block)
    change_at = int(float(change) * rate)
    frames = np.fromfile(path, dtype="<f4").reshape(-1, channels)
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
    print(f"latency: cross-correlation of input and output: {lag} samples")
    print(f"latency: expected B - b = {buffer_size} - {block} = {expected} samples "
          f"({1000.0 * expected / rate:.1f} ms; a real-time server's worker thread adds B: "
          f"2B - b = {2 * buffer_size - block})")
    print(f"setting: drive read back by TenzGet {np.median(drive[before]):g} before the change, "
          f"{np.median(drive[after]):g} after")
    print(f"level: output {level(wet[before]):.1f} dBFS before the change, {level(wet[after]):.1f} dBFS after")
    if click_out - click_in != expected or lag != expected:
        sys.exit("analyse: the measured latency differs from B - b")


if __name__ == "__main__":
    main()
