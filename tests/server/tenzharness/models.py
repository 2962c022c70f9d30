"""TorchScript fixture models, scripted by Debian's Python torch from classes in real .py files."""

import hashlib
import os
import shutil
import subprocess
import tempfile

from .paths import PYTHON, HarnessError, cache_dir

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
