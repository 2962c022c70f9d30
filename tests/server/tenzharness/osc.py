"""OSC 1.0 encoding and decoding, as the SuperCollider servers read and write it.

A message is a list: the address followed by its arguments, e.g. ["/s_new", "dc", 1000, 0, 1].
Python int -> 'i' (int32), float -> 'f' (float32), str -> 's', bytes -> 'b' (blob),
Double(x) -> 'd' (float64). Bundles carry a 64-bit fixed-point time tag.
"""

import numbers
import struct
import time

# Seconds between the NTP epoch (1900) and the Unix epoch (1970): real-time bundles use NTP time.
NTP_UNIX_OFFSET = 2208988800
# The time tag that means "at once".
IMMEDIATELY = 1


class Double:
    """Marks a number to be sent as a 64-bit float ('d') instead of the default float32."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = float(value)

    def __repr__(self):
        return f"Double({self.value!r})"


def _padded(data):
    return data + b"\0" * (4 - len(data) % 4)


def _string(text):
    return _padded(text.encode("utf-8"))


def _blob(data):
    data = bytes(data)
    padding = (4 - len(data) % 4) % 4
    return struct.pack(">i", len(data)) + data + b"\0" * padding


def encode_message(message):
    """Encodes one message given as [address, arg, ...]."""
    if isinstance(message, (bytes, bytearray)):
        return bytes(message)
    address, *args = message
    if not isinstance(address, str) or not address.startswith("/"):
        raise ValueError(f"OSC address must be a string starting with '/': {address!r}")
    tags = ","
    data = b""
    for arg in args:
        if isinstance(arg, bool):
            # True/False as 'i' would hide a mistake; the servers take no boolean tags.
            raise TypeError(f"bool argument {arg!r} in {address}: send 0 or 1")
        if isinstance(arg, Double):
            tags += "d"
            data += struct.pack(">d", arg.value)
        elif isinstance(arg, numbers.Integral):
            value = int(arg)
            if not -(2**31) <= value < 2**31:
                raise ValueError(f"int argument {value} in {address} does not fit in int32")
            tags += "i"
            data += struct.pack(">i", value)
        elif isinstance(arg, numbers.Real):
            tags += "f"
            data += struct.pack(">f", float(arg))
        elif isinstance(arg, str):
            tags += "s"
            data += _string(arg)
        elif isinstance(arg, (bytes, bytearray, memoryview)):
            tags += "b"
            data += _blob(arg)
        else:
            raise TypeError(f"cannot encode {type(arg).__name__} argument {arg!r} in {address}")
    return _string(address) + _string(tags) + data


def seconds_to_timetag(seconds):
    """Fixed-point time tag: whole seconds in the high 32 bits, the fraction in the low 32."""
    if seconds < 0:
        raise ValueError(f"negative bundle time {seconds}")
    return int(round(seconds * 2**32))


def ntp_timetag(delay=0.0):
    """The time tag of now + delay seconds on the NTP clock, for bundles sent to a running server."""
    return seconds_to_timetag(time.time() + NTP_UNIX_OFFSET + delay)


def encode_bundle(timetag, contents):
    """Encodes a bundle; timetag is the raw 64-bit tag, contents are messages or encoded packets."""
    packet = _string("#bundle") + struct.pack(">Q", timetag)
    for element in contents:
        encoded = encode_message(element)
        packet += struct.pack(">i", len(encoded)) + encoded
    return packet


def _read_string(data, offset):
    end = data.index(b"\0", offset)
    text = data[offset:end].decode("utf-8", errors="replace")
    return text, offset + (end - offset) // 4 * 4 + 4


def decode_message(data):
    """Decodes one message into [address, arg, ...]; 'd' arguments come back as plain floats."""
    address, offset = _read_string(data, 0)
    if offset >= len(data):
        return [address]
    tags, offset = _read_string(data, offset)
    if not tags.startswith(","):
        raise ValueError(f"malformed OSC type tags {tags!r} for {address}")
    result = [address]
    for tag in tags[1:]:
        if tag == "i":
            result.append(struct.unpack_from(">i", data, offset)[0])
            offset += 4
        elif tag == "f":
            result.append(struct.unpack_from(">f", data, offset)[0])
            offset += 4
        elif tag == "d":
            result.append(struct.unpack_from(">d", data, offset)[0])
            offset += 8
        elif tag == "h":
            result.append(struct.unpack_from(">q", data, offset)[0])
            offset += 8
        elif tag == "s":
            text, offset = _read_string(data, offset)
            result.append(text)
        elif tag == "b":
            size = struct.unpack_from(">i", data, offset)[0]
            result.append(bytes(data[offset + 4 : offset + 4 + size]))
            offset += 4 + (size + 3) // 4 * 4
        else:
            raise ValueError(f"unsupported OSC type tag {tag!r} in {address}")
    return result


def decode_packet(data):
    """Decodes a message or a bundle into a flat list of messages."""
    if data.startswith(b"#bundle\0"):
        messages = []
        offset = 16
        while offset < len(data):
            size = struct.unpack_from(">i", data, offset)[0]
            messages.extend(decode_packet(data[offset + 4 : offset + 4 + size]))
            offset += 4 + size
        return messages
    return [decode_message(data)]
