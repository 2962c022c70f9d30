"""Offline rendering of a score on the real scsynth or supernova with our plug-in."""

import os
import shutil
import tempfile

import numpy

from .osc import encode_bundle
from .paths import check_server, server_executable, ugen_search_path
from .processes import read_text, reserve_udp_port, run_logged
from .sclang import compile_synthdefs, synthdef_bytes
from .score import DEFAULT_GROUP, Score
from .wav import read_wav, write_wav

# supernova 3.13 renders silence from an offline input file, so its input buses are played from a
# buffer instead, by a synth ahead of the default group (on scsynth the file itself is the input).
FEEDER_BUFFER = 1023
FEEDER_NODE = 2000000000
FEEDER_SOURCE = """
(1..16).collect { |n|
    SynthDef(("tenz_feed_" ++ n).asSymbol, { |bufnum = 0| Out.ar(NumOutputBuses.ir, PlayBuf.ar(n, bufnum)) })
}
"""


def _feeder_prelude(folder, in_path, channels, before_default_group):
    if not 1 <= channels <= 16:
        raise ValueError(f"in_audio on supernova takes 1 to 16 channels, not {channels}")
    compile_synthdefs(FEEDER_SOURCE, folder)
    name = f"tenz_feed_{channels}"
    placement = [2, DEFAULT_GROUP] if before_default_group else [0, 0]
    return [
        ["/d_recv", synthdef_bytes(name, folder)],
        ["/b_allocRead", FEEDER_BUFFER, in_path],
        ["/s_new", name, FEEDER_NODE, *placement, "bufnum", FEEDER_BUFFER],
    ]


class RenderResult:
    """What one offline render left: exit code, console text (stdout and stderr in one), audio.

    audio is float32 frames x out_channels, or None when the server wrote no readable file.
    """

    def __init__(self, server, command, returncode, console, audio, sample_rate, workdir):
        self.server = server
        self.command = command
        self.returncode = returncode
        self.console = console
        self.audio = audio
        self.sample_rate = sample_rate
        self.workdir = workdir

    @property
    def frames(self):
        return 0 if self.audio is None else self.audio.shape[0]

    def describe(self):
        """Command, exit code and console, for assertion messages."""
        return f"{' '.join(self.command)}\nexit code {self.returncode}\n--- console ---\n{self.console}"


def render_nrt(
    server,
    score,
    out_channels,
    in_audio=None,
    sample_rate=48000,
    block=64,
    extra_args=(),
    standard_plugins=True,
    workdir=None,
    timeout=120,
    env=None,
    threads=1,
    plugin_folder=None,
):
    """Renders `score` (a Score, or encoded score bytes) offline and returns a RenderResult.

    in_audio: numpy array frames x channels, written to a float WAV and passed as the input file;
      on supernova, whose offline input file stays silent, a synth ahead of group 1 plays it into the
      input buses from buffer 1023 instead: read the input from synths in group 1 (or later nodes).
    standard_plugins: also search the server's own UGens (In, Out, DC, ...), not only our plug-in.
    workdir: folder for score, input, output and console files, kept afterwards (files that the
      score's commands write can go there too); by default a temporary folder that is removed.
    env: extra environment variables for the server. threads: supernova's DSP threads (-T).
    plugin_folder: another folder to load the plug-in from instead of plugin_dir(server).
    A render that does not end within `timeout` seconds is killed and raises HarnessError.
    """
    check_server(server)
    own_dir = workdir is None
    folder = tempfile.mkdtemp(prefix=f"tenz-nrt-{server}-") if own_dir else workdir
    os.makedirs(folder, exist_ok=True)
    try:
        in_path = "_"
        in_args = []
        prelude = []
        if in_audio is not None:
            in_audio = numpy.asarray(in_audio, dtype=numpy.float32)
            if in_audio.ndim == 1:
                in_audio = in_audio[:, None]
            wav_path = os.path.join(folder, "in.wav")
            write_wav(wav_path, in_audio, sample_rate)
            in_args = ["-i", str(in_audio.shape[1])]
            if server == "supernova":
                in_group = isinstance(score, Score) and score.default_group
                prelude = _feeder_prelude(os.path.join(folder, "synthdefs"), wav_path, in_audio.shape[1], in_group)
            else:
                in_path = wav_path
        score_path = os.path.join(folder, "score.osc")
        with open(score_path, "wb") as file:
            if isinstance(score, Score):
                file.write(score.encode(prelude))
            else:
                if prelude:
                    first = encode_bundle(0, prelude)
                    file.write(len(first).to_bytes(4, "big", signed=True) + first)
                file.write(bytes(score))
        out_path = os.path.join(folder, "out.wav")
        if os.path.exists(out_path):
            os.remove(out_path)
        command = [
            server_executable(server),
            "-U", ugen_search_path(server, standard_plugins, plugin_folder),
            # No SynthDefs from the user's folder: a test sees only what its score sends.
            "-D", "0",
        ]
        reservation = None
        if server == "supernova":
            # supernova names its shared memory after the UDP port even offline (without binding it):
            # holding the port bound keeps parallel renders on distinct names.
            reservation, port = reserve_udp_port()
            command += ["-u", str(port), "-T", str(threads)]
        command += ["-N", score_path, in_path, out_path, str(sample_rate), "WAV", "float"]
        command += ["-o", str(out_channels), *in_args, "-z", str(block), *map(str, extra_args)]
        process_env = dict(os.environ)
        process_env.update(env or {})
        console_path = os.path.join(folder, "console.txt")
        try:
            returncode = run_logged(command, console_path, timeout, env=process_env, cwd=folder)
        finally:
            if reservation is not None:
                reservation.close()
        audio = None
        if os.path.exists(out_path):
            try:
                audio, _ = read_wav(out_path)
            except ValueError:
                audio = None
        kept = None if own_dir else folder
        return RenderResult(server, command, returncode, read_text(console_path), audio, sample_rate, kept)
    finally:
        if own_dir:
            shutil.rmtree(folder, ignore_errors=True)
