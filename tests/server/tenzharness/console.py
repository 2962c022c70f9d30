"""Matching server console text. The servers add lines of their own. scsynth's console is one
ordered stream. supernova's is not: what its threads write at the same moment (our reports and
error texts from the non-real-time thread, its own progress lines and our messages from another)
comes out interleaved character by character under load, each thread's characters in their own
order, none lost; so a line of ours may hold a stray space or digit of another line, and lose one
of its own to it (tests/README.md shows what was seen). Exact texts are compared through files, or
on scsynth's console; on supernova's console only the order of the characters is reliable."""

import difflib
import re

# The servers' own progress lines in offline renders. supernova prints its from another thread than
# ours, so one can land in the middle of a line of ours ("outRatio: 1  Next OSC bundle: 0.5...").
_SERVER_CHATTER = re.compile(r"  Next OSC bundle: [0-9.]+\n|^nextOSCPacket [^\n]*\n", re.MULTILINE)


def without_server_chatter(console):
    """The console without the servers' offline progress lines, wherever they were spliced in."""
    return _SERVER_CHATTER.sub("", console)


# The lines the plug-in prints once when a server loads it (the math library it computes with, the
# thread policy) and once the first unit shows the audio thread (where the workers were placed, and
# whether supernova's DSP threads take every core): no command or unit of a test makes them.
_PLUGIN_LOAD_LINES = re.compile(
    r"^TenzBackend: (math library |[0-9]+ workers? below the audio thread|workers at |workers could not be given |"
    r"supernova's [0-9]+ DSP threads take every core)"
    r"[^\n]*\n",
    re.MULTILINE)


def without_plugin_load_lines(console):
    """The console without the lines the plug-in prints once at load."""
    return _PLUGIN_LOAD_LINES.sub("", console)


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


# Characters of other output that one line of ours may hold on supernova's console: a few whole
# lines of the other threads (one was seen; a progress line is 31 characters, a message about 100).
_FOREIGN_CHARACTERS_PER_LINE = 256


def _end_in_order(console, text, position):
    """One past the last character of the earliest match of text's characters in order at or after
    position, spread over no more than len(text) + _FOREIGN_CHARACTERS_PER_LINE characters; -1 if none."""
    start = console.find(text[0], position)
    while start >= 0:
        end = start + 1
        for char in text[1:]:
            end = console.find(char, end)
            if end < 0:
                return -1  # a later start cannot find what this one did not
            end += 1
        if end - start <= len(text) + _FOREIGN_CHARACTERS_PER_LINE:
            return end
        start = console.find(text[0], start + 1)
    return -1


def first_missing_in_order(console, expected_lines):
    """The first of expected_lines whose characters and the line end after it do not appear in order,
    within a few lines' room (_FOREIGN_CHARACTERS_PER_LINE), after those of the previous line; None
    when all do. This is what supernova's console keeps of our text when other threads print at the
    same time."""
    position = 0
    for expected in expected_lines:
        position = _end_in_order(console, expected.rstrip("\r\n ") + "\n", position)
        if position < 0:
            return expected
    return None


def first_missing_on_console(server, console, expected_lines):
    """first_missing_line on scsynth, whose console keeps lines whole; first_missing_in_order on
    supernova, whose console keeps only the order of each thread's characters."""
    if server == "supernova":
        return first_missing_in_order(console, expected_lines)
    return first_missing_line(console, expected_lines)


def lines_in_order(console, expected_lines):
    """True when every expected line appears as a whole console line, in this order."""
    return first_missing_line(console, expected_lines) is None


def count(console, text):
    """How often `text` occurs in the console (non-overlapping)."""
    if not text:
        raise ValueError("count of an empty text")
    return console.count(text)


def count_in_order(console, text):
    """How many times, one after the other, text's characters appear in order within a few lines'
    room (_FOREIGN_CHARACTERS_PER_LINE). It counts a text broken by other threads' characters, and
    also a text whose characters another line holds in order ("loaded P" in "already loaded P")."""
    if not text:
        raise ValueError("count of an empty text")
    found, position = 0, 0
    while True:
        position = _end_in_order(console, text, position)
        if position < 0:
            return found
        found += 1


def occurs_on_console(server, console, text, times):
    """True when `text` occurs `times` times. Exactly on scsynth. On supernova, where other threads'
    characters may break an occurrence and so hide it from an exact count, the exact count may not
    exceed `times` and the in-order count may not fall short of it: a message printed once too often
    or once too few is still caught, unless the console also broke or mimicked one."""
    exact = count(console, text)
    if server != "supernova":
        return exact == times
    return exact <= times <= count_in_order(console, text)


def text_diff(actual, expected, name="text"):
    """A unified diff of two texts, empty when they are equal byte for byte; for long outputs such as
    a report written to a file."""
    if actual == expected:
        return ""
    diff = difflib.unified_diff(
        expected.splitlines(keepends=True), actual.splitlines(keepends=True), f"expected {name}", f"actual {name}"
    )
    return "".join(diff) or f"{name} differs only in line endings or a final newline: {actual!r} vs {expected!r}"
