"""Compares the demo's input run through forward by "/tenz_process" (processed.wav) with forward's
render (render.wav's second channel, as the server wrote it: out.wav went through sox, which rounds)
shifted back by the latency, over the buffers computed before the settings change.

    /usr/bin/python3 demo/compare_process.py OUT_DIR BUFFER LATENCY CHANGE_SECONDS
"""
import os
import sys

import numpy

from analyse import read_float_wav


def main() -> None:
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    out, buffer_size, latency, change = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    processed = read_float_wav(os.path.join(out, "processed.wav"))[0][:, 0]
    render = read_float_wav(os.path.join(out, "render.wav"))[0]
    rendered, heard = render[:, 1], render[:, 0]
    # The render's buffers that ended a buffer before the change were computed with the first settings.
    length = (int(change * 48000) // buffer_size - 1) * buffer_size
    same = numpy.array_equal(processed[:length], rendered[latency : latency + length])
    print(f"process: {len(processed)} frames for {len(heard)} input frames; the first {length} "
          f"{'equal' if same else 'differ from'} the render shifted by {latency} samples")


if __name__ == "__main__":
    main()
