"""SynthDefs compiled by the real sclang, with the standard class library and ours, cached by source."""

import glob
import hashlib
import os
import shutil
import subprocess
import tempfile

from .paths import SCLANG_CLASS_LIBRARY, HarnessError, cache_dir, class_dir
from .processes import free_udp_port, poll_until, read_text, stop_process

_WRITTEN = "TENZ-SYNTHDEFS-WRITTEN"
_FAILED = "TENZ-SYNTHDEFS-FAILED"
# sclang does not exit when its class library fails to compile; it waits for input forever.
_LIBRARY_FAILED = "Library has not been compiled successfully"
_BIND_FAILED = "unable to bind udp socket"


def _sc_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _class_dirs():
    folder = class_dir()
    return [folder] if os.path.isdir(folder) else []


def _cache_key(sc_source, class_dirs):
    digest = hashlib.sha256()
    sclang = shutil.which("sclang") or "sclang"
    stat = os.stat(sclang) if os.path.exists(sclang) else None
    digest.update(repr((stat.st_size, stat.st_mtime_ns) if stat else None).encode())
    digest.update(sc_source.encode("utf-8"))
    for folder in class_dirs:
        for path in sorted(glob.glob(os.path.join(folder, "**", "*.sc"), recursive=True)):
            digest.update(path.encode())
            with open(path, "rb") as file:
                digest.update(file.read())
    return digest.hexdigest()[:32]


def _driver(source_path, out_dir):
    return f"""var fn = thisProcess.interpreter.compileFile({_sc_string(source_path)});
if(fn.isNil) {{
    "{_FAILED}: the SynthDef source does not compile".postln;
}} {{
    {{
        var defs = fn.value.asArray;
        defs.do {{ |def|
            if(def.isKindOf(SynthDef).not) {{ Error("not a SynthDef: " ++ def.asCompileString).throw }};
            def.writeDefFile({_sc_string(out_dir)});
        }};
        "{_WRITTEN}".postln;
    }}.try {{ |error| error.reportError; "{_FAILED}".postln }};
}};
0.exit;
"""


def _run_sclang(folder, class_dirs, timeout):
    config = os.path.join(folder, "config.yaml")
    with open(config, "w") as file:
        file.write("includePaths:\n")
        for path in [SCLANG_CLASS_LIBRARY, *class_dirs]:
            file.write(f"    - {_sc_string(path)}\n")
        file.write("excludePaths: []\nexcludeDefaultPaths: true\n")
    log_path = os.path.join(folder, "sclang.txt")
    env = dict(os.environ, QTWEBENGINE_DISABLE_SANDBOX="1", QT_QPA_PLATFORM="offscreen")
    # A port of its own: parallel sclangs on the default port fail to bind and report an error.
    command = ["sclang", "-u", str(free_udp_port()), "-l", config, os.path.join(folder, "driver.scd")]
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=folder
        )
    try:
        poll_until(lambda: process.poll() is not None or _LIBRARY_FAILED in read_text(log_path), timeout)
    finally:
        returncode = stop_process(process, grace=0 if process.poll() is None else 5)
    return returncode, read_text(log_path)


def compile_synthdefs(sc_source, out_dir, timeout=90):
    """Compiles SynthDefs with sclang and writes them to out_dir as NAME.scsyndef; returns the names.

    sc_source is SuperCollider code whose value is a SynthDef or an Array of SynthDefs, e.g.
        'SynthDef(\\dc, { |out = 0| Out.ar(out, DC.ar(0.5)) })'
    It may start with var declarations. sclang sees the standard class library and the project's
    sc/Classes. Any "ERROR:" in sclang's output, a failed class library or no SynthDef raises
    HarnessError with sclang's output. Results are cached by source text and class files.
    """
    class_dirs = _class_dirs()
    cached = os.path.join(cache_dir("synthdefs"), _cache_key(sc_source, class_dirs))
    if not os.path.isdir(cached):
        work = tempfile.mkdtemp(prefix="compile-", dir=os.path.dirname(cached))
        try:
            defs = os.path.join(work, "defs")
            os.makedirs(defs)
            source_path = os.path.join(work, "source.scd")
            with open(source_path, "w") as file:
                file.write(sc_source)
            with open(os.path.join(work, "driver.scd"), "w") as file:
                file.write(_driver(source_path, defs))
            for _ in range(2):
                returncode, output = _run_sclang(work, class_dirs, timeout)
                if _BIND_FAILED not in output:
                    break
            written = glob.glob(os.path.join(defs, "*.scsyndef"))
            if returncode != 0 or _WRITTEN not in output or "ERROR:" in output or not written:
                raise HarnessError(f"sclang could not compile the SynthDefs (exit code {returncode}):\n{output}")
            try:
                os.rename(defs, cached)
            except OSError:
                if not os.path.isdir(cached):  # a parallel test may have cached the same source first
                    raise
        finally:
            shutil.rmtree(work, ignore_errors=True)
    os.makedirs(out_dir, exist_ok=True)
    names = []
    for path in sorted(glob.glob(os.path.join(cached, "*.scsyndef"))):
        shutil.copy(path, out_dir)
        names.append(os.path.basename(path)[: -len(".scsyndef")])
    return names


def synthdef_bytes(name, out_dir):
    """The compiled SynthDef file NAME.scsyndef from out_dir, ready for ["/d_recv", bytes]."""
    path = os.path.join(out_dir, f"{name}.scsyndef")
    if not os.path.exists(path):
        raise HarnessError(f"no SynthDef {name!r} in {out_dir}")
    with open(path, "rb") as file:
        return file.read()
