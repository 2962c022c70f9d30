"""Scripts the soak models for the C++ reliability tests: make_models.py OUT_DIR writes
OUT_DIR/SoakGain.ts and OUT_DIR/SoakDrive.ts (run with Debian's Python, which has torch)."""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_models  # noqa: E402

out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
for name in ("SoakGain", "SoakDrive"):
    torch.jit.script(getattr(soak_models, name)()).save(os.path.join(out_dir, name + ".ts"))
