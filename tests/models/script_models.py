"""Writes a named set of fixture models into a cache folder and prints that folder.

    script_models.py CACHE_ROOT SET

SET names a script in this folder (one per family of models) whose write(out_dir) saves its
models. The folder is CACHE_ROOT/SET-KEY, KEY a hash of every script here and of the torch that
scripts them, so an edited model makes a new folder and an unchanged one is scripted once for all
the processes that share CACHE_ROOT. Processes run side by side: each one that finds no folder
scripts into a temporary one of its own and renames it into place; the first rename wins.
"""
import hashlib
import importlib
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
_TORCH_VERSION_FILE = "/usr/lib/python3/dist-packages/torch/version.py"


def content_key():
    """A hash of the model scripts and of the torch version (a cached archive is only as good as
    the torch that wrote it); computed without importing torch, so a cache hit stays cheap."""
    digest = hashlib.sha256()
    for name in sorted(os.listdir(HERE)):
        if name.endswith(".py"):
            with open(os.path.join(HERE, name), "rb") as file:
                digest.update(name.encode() + b"\0" + file.read() + b"\0")
    try:
        with open(_TORCH_VERSION_FILE, "rb") as file:
            digest.update(file.read())
    except OSError:
        digest.update(sys.executable.encode())
    return digest.hexdigest()[:16]


def set_folder(cache_root, set_name):
    """The folder that holds set_name's models below cache_root, scripted first when missing."""
    folder = os.path.join(cache_root, f"{set_name}-{content_key()}")
    if os.path.isdir(folder):
        return folder
    os.makedirs(cache_root, exist_ok=True)
    partial = tempfile.mkdtemp(prefix=f"tmp-{set_name}-", dir=cache_root)
    try:
        os.environ.setdefault("OMP_NUM_THREADS", "1")
        sys.path.insert(0, HERE)
        importlib.import_module(set_name).write(partial)
        try:
            os.rename(partial, folder)
        except OSError:
            if not os.path.isdir(folder):
                raise
    finally:
        if os.path.isdir(partial):
            shutil.rmtree(partial)
    return folder


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: script_models.py CACHE_ROOT SET")
    print(set_folder(sys.argv[1], sys.argv[2]))


if __name__ == "__main__":
    main()
