"""Matching server console text: the servers add lines of their own, and supernova prints plug-in
messages from another thread, so its lines can land between the lines of one of our reports."""

import difflib
import re

# The servers' own progress lines in offline renders. supernova prints its from another thread than
# ours, so one can land in the middle of a line of ours ("outRatio: 1  Next OSC bundle: 0.5...").
_SERVER_CHATTER = re.compile(r"  Next OSC bundle: [0-9.]+\n|^nextOSCPacket [^\n]*\n", re.MULTILINE)


def without_server_chatter(console):
    """The console without the servers' offline progress lines, wherever they were spliced in."""
    return _SERVER_CHATTER.sub("", console)


def _lines(console):
    return [line.rstrip("\r\n ") for line in without_server_chatter(console).splitlines()]


def first_missing_line(console, expected_lines):
    """The first of expected_lines that does not appear, as a whole line, after the previous one
    matched; None when all appear in this order (other lines may come between them). The servers'
    progress lines are taken out first (without_server_chatter)."""
    lines = iter(_lines(console))
    for expected in expected_lines:
        wanted = expected.rstrip("\r\n ")
        if not any(line == wanted for line in lines):
            return expected
    return None


def lines_in_order(console, expected_lines):
    """True when every expected line appears as a whole console line, in this order."""
    return first_missing_line(console, expected_lines) is None


def count(console, text):
    """How often `text` occurs in the console (non-overlapping)."""
    if not text:
        raise ValueError("count of an empty text")
    return console.count(text)


def text_diff(actual, expected, name="text"):
    """A unified diff of two texts, empty when they are equal byte for byte; for long outputs such as
    a report written to a file."""
    if actual == expected:
        return ""
    diff = difflib.unified_diff(
        expected.splitlines(keepends=True), actual.splitlines(keepends=True), f"expected {name}", f"actual {name}"
    )
    return "".join(diff) or f"{name} differs only in line endings or a final newline: {actual!r} vs {expected!r}"
