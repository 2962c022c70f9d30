"""Scores for offline rendering: timed bundles, written as [int32 big-endian size][bundle]..."""

import struct

from .osc import encode_bundle, seconds_to_timetag

# The servers stop rendering at the last bundle; this one changes nothing audible.
END_MESSAGE = ["/c_set", 0, 0]
# The group clients put their synths in, as in real time (RealTimeServer creates it too).
DEFAULT_GROUP = 1


class Score:
    """Timed bundles for one offline render of `duration` seconds.

    add(time, *messages) appends one bundle; bundles keep the order in which they were added
    (stable among equal times). The final bundle at `duration` ends the render. With
    default_group, a first bundle creates group 1 at the head of the root node.
    """

    def __init__(self, duration, default_group=True):
        if duration < 0:
            raise ValueError(f"negative score duration {duration}")
        self.duration = float(duration)
        self.default_group = default_group
        self.bundles = []

    def add(self, time, *messages):
        if not messages:
            raise ValueError("a bundle needs at least one message")
        if not 0 <= time <= self.duration:
            raise ValueError(f"bundle time {time} outside the score's 0..{self.duration} s")
        self.bundles.append((float(time), [list(m) if not isinstance(m, bytes) else m for m in messages]))
        return self

    def encode(self, prelude=()):
        """The score file's bytes; prelude messages go into the first bundle, after the group."""
        first = ([["/g_new", DEFAULT_GROUP, 0, 0]] if self.default_group else []) + list(prelude)
        data = b""
        ordered = sorted(self.bundles, key=lambda bundle: bundle[0])
        for time, messages in ([(0.0, first)] if first else []) + ordered + [(self.duration, [END_MESSAGE])]:
            packet = encode_bundle(seconds_to_timetag(time), messages)
            data += struct.pack(">i", len(packet)) + packet
        return data

    def write(self, path, prelude=()):
        with open(path, "wb") as file:
            file.write(self.encode(prelude))


def expected_frames(server, duration, sample_rate=48000, block=64):
    """Frames an offline render of a score ending at `duration` produces.

    scsynth also renders the block that holds the final bundle; supernova stops before it.
    """
    samples = seconds_to_timetag(duration) * sample_rate // 2**32
    blocks = samples // block
    return (blocks + 1) * block if server == "scsynth" else blocks * block
