"""TorchScript fixture models: the sets of tests/models/, scripted by Debian's Python torch."""

import os
import shutil
import subprocess

from .paths import PYTHON, HarnessError, cache_dir, source_dir

def model_set(set_name, timeout=300):
    """The folder holding the models of one set of tests/models/ (a script's name without ".py"),
    scripted by tests/models/script_models.py into the cache the C++ tests share."""
    entry = os.path.join(source_dir(), "tests", "models", "script_models.py")
    try:
        done = subprocess.run([PYTHON, entry, cache_dir("model-sets"), set_name], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise HarnessError(f"scripting the models of {set_name} took over {timeout} s") from None
    if done.returncode != 0:
        raise HarnessError(f"could not script the models of {set_name}:\n{done.stdout}{done.stderr}")
    return done.stdout.strip()


def fixture_model(set_name, name, out_path=None):
    """The path of model `name` (its file name without ".ts") of a set of tests/models/; copied to
    out_path first when given (a test that wants the model in a folder of its own). Returns the path."""
    path = os.path.join(model_set(set_name), name + ".ts")
    if not os.path.exists(path):
        raise HarnessError(f"the set {set_name} has no model {name}")
    if out_path is None:
        return path
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    shutil.copyfile(path, out_path)
    return out_path
