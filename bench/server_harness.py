"""The server tests' harness (tests/server/tenzharness), for the benchmarks that run the real
servers: harness_for(build) points it at a build's plug-ins and returns it."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "server"))


def harness_for(build):
    """The harness module, with the plug-ins of BUILD (a build folder) unless the environment
    already names others. Imported here, after the environment is set, because the harness reads
    it when it is imported."""
    build = os.path.abspath(build)
    for server in ("scsynth", "supernova"):
        os.environ.setdefault(f"TENZ_PLUGIN_DIR_{server.upper()}", os.path.join(build, "plugins", server))
    os.environ.setdefault("TENZ_SOURCE_DIR", SOURCE)
    import tenzharness

    return tenzharness
