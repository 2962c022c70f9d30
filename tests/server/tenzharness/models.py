"""TorchScript fixture models, scripted by Debian's Python torch from classes in real .py files."""

import hashlib
import os
import shutil
import subprocess
import tempfile

from .paths import PYTHON, HarnessError, cache_dir, source_dir

_TORCH_VERSION_FILE = "/usr/lib/python3/dist-packages/torch/version.py"
# torch.jit.script reads the class's source, so the class is imported from its file, not pasted in.
_SCRIPT = """
import importlib.util, sys
import torch
path, class_name, out_path = sys.argv[1:4]
loader_spec = importlib.util.spec_from_file_location("tenz_fixture_model", path)
module = importlib.util.module_from_spec(loader_spec)
sys.modules[loader_spec.name] = module
loader_spec.loader.exec_module(module)
torch.jit.script(getattr(module, class_name)()).save(out_path)
"""


def _torch_version():
    # A cached archive is only as good as the torch that wrote it.
    try:
        with open(_TORCH_VERSION_FILE, "rb") as file:
            return file.read()
    except OSError:
        return PYTHON.encode()


def script_model(py_source_file, class_name, out_path, timeout=180):
    """Scripts class_name() from py_source_file with torch.jit.script and saves it to out_path.

    The class is constructed without arguments. Results are cached by file content and class name,
    so many tests can share a model without paying Python's torch import each time. Returns out_path.
    """
    with open(py_source_file, "rb") as file:
        source = file.read()
    key = hashlib.sha256(source + b"\0" + class_name.encode() + b"\0" + _torch_version()).hexdigest()[:32]
    cached = os.path.join(cache_dir("models"), f"{key}.pt")
    if not os.path.exists(cached):
        handle, partial = tempfile.mkstemp(suffix=".pt", dir=os.path.dirname(cached))
        os.close(handle)
        try:
            env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "1"))
            try:
                done = subprocess.run(
                    [PYTHON, "-c", _SCRIPT, os.path.abspath(py_source_file), class_name, partial],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, env=env,
                )
            except subprocess.TimeoutExpired:
                raise HarnessError(f"scripting {class_name} from {py_source_file} took over {timeout} s") from None
            if done.returncode != 0:
                raise HarnessError(f"could not script {class_name} from {py_source_file}:\n{done.stdout}{done.stderr}")
            os.replace(partial, cached)
        finally:
            if os.path.exists(partial):
                os.remove(partial)
    out_dir = os.path.dirname(os.path.abspath(out_path))
    os.makedirs(out_dir, exist_ok=True)
    shutil.copyfile(cached, out_path)
    return out_path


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
