"""Where the servers, our plug-in builds and the project's sources are."""

import os
import shutil

SERVERS = ("scsynth", "supernova")
# Debian installs both servers' standard UGens here; supernova's carry a _supernova suffix and
# each server skips the other's, so both can search the same folder.
STANDARD_PLUGIN_DIR = "/usr/lib/SuperCollider/plugins"
SCLANG_CLASS_LIBRARY = "/usr/share/SuperCollider/SCClassLibrary"
PYTHON = "/usr/bin/python3"

_PLUGIN_DIR_VARIABLES = {"scsynth": "TENZ_PLUGIN_DIR_SCSYNTH", "supernova": "TENZ_PLUGIN_DIR_SUPERNOVA"}


class HarnessError(RuntimeError):
    """A server, sclang or Python step did not do what the test needed; the text says what it printed."""


def check_server(server):
    if server not in SERVERS:
        raise ValueError(f"unknown server {server!r}, expected one of {SERVERS}")
    return server


def server_executable(server):
    path = shutil.which(check_server(server))
    if path is None:
        raise HarnessError(f"{server} is not installed")
    return path


def plugin_dir(server):
    """The folder that holds just our plug-in build for `server` (set by CTest for every server test)."""
    variable = _PLUGIN_DIR_VARIABLES[check_server(server)]
    folder = os.environ.get(variable)
    if not folder:
        raise HarnessError(f"{variable} is not set; run the test through ctest or set it to the build's plug-in folder")
    if not os.path.isdir(folder):
        raise HarnessError(f"{variable}={folder} is not a folder")
    return folder


def plugin_path(server):
    """The plug-in library itself, e.g. .../plugins/scsynth/TenzUGens_scsynth.so."""
    return os.path.join(plugin_dir(server), f"TenzUGens_{server}.so")


def ugen_search_path(server, standard_plugins=True, plugin_folder=None):
    """The value for the server's -U: our folder (plugin_dir(server) unless given), then the standard
    UGens when a SynthDef needs them."""
    folders = [plugin_folder or plugin_dir(server)]
    if standard_plugins:
        folders.append(STANDARD_PLUGIN_DIR)
    return ":".join(folders)


def source_dir():
    """The project's source tree: TENZ_SOURCE_DIR, else the checkout that holds this harness."""
    folder = os.environ.get("TENZ_SOURCE_DIR")
    if folder:
        return folder
    return os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def class_dir():
    """The project's sclang class folder (may not exist yet)."""
    return os.path.join(source_dir(), "sc", "Classes")


def cache_dir(kind):
    """A per-machine cache folder for compiled SynthDefs and scripted models."""
    root = os.environ.get("TENZ_TEST_CACHE") or os.path.join("/tmp", f"tenz-test-cache-{os.getuid()}")
    folder = os.path.join(root, kind)
    os.makedirs(folder, exist_ok=True)
    return folder
