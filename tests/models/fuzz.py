"""The models the fuzzers start from, and the files derived from them that a server must refuse.

write(out_dir) saves:
  settings.ts        one setter per parameter type, plus setters that are broken on purpose (the
                     setting-text fuzzer's model)
  archives/          a handful of valid models (settings, identity, ratios, conv): the seeds of
                     the archive fuzzer and the models the command fuzzer loads
  broken/            damaged and wrong copies of them, with manifest.tsv (broken_models.py)
  known_crashes/     the LibTorch crash reproducers (known_crashes.py)

The broken files and the reproducers are made from these archives' bytes, so they are made here,
in the same cached folder, rather than by a second script that a caller has to run after this one.
"""
import os
from typing import List

import torch

import broken_models
import known_crashes
from identity import Identity


class Settings(torch.nn.Module):
    """One setting per setter parameter type; every getter reads back what its setter stored."""

    def __init__(self):
        super().__init__()
        self.flag = False
        self.count = 0
        self.gain = 0.0
        self.label = ""
        self.label_len = 0
        self.flag_params = torch.tensor([0])
        self.count_params = torch.tensor([1])
        self.gain_params = torch.tensor([2])
        self.label_params = torch.tensor([3])
        self.label_len_params = torch.tensor([1])
        # Two parameters where the registry passes one text.
        self.pair_params = torch.tensor([1, 2])
        self.bad_type_params = torch.tensor([7])
        self.refuse_params = torch.tensor([1])
        # Two dimensions: reading one type id from it fails inside the tensor library.
        self.matrix_params = torch.zeros(2, 2, dtype=torch.long)

    def forward(self, x):
        return x

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["flag", "count", "gain", "label", "label_len", "pair", "bad_type", "refuse", "matrix"]

    @torch.jit.export
    def get_flag(self) -> List[bool]:
        return [self.flag]

    @torch.jit.export
    def set_flag(self, value: bool) -> int:
        self.flag = value
        return 0

    @torch.jit.export
    def get_count(self) -> List[int]:
        return [self.count]

    @torch.jit.export
    def set_count(self, value: int) -> int:
        self.count = value
        return 0

    @torch.jit.export
    def get_gain(self) -> List[float]:
        return [self.gain]

    @torch.jit.export
    def set_gain(self, value: float) -> int:
        self.gain = value
        return 0

    @torch.jit.export
    def set_label(self, value: str) -> int:
        self.label = value
        self.label_len = len(value)
        return 0

    @torch.jit.export
    def get_label_len(self) -> List[int]:
        return [self.label_len]

    @torch.jit.export
    def set_pair(self, a: int, b: float) -> int:
        self.count = a
        self.gain = b
        return 0

    @torch.jit.export
    def set_bad_type(self, value: int) -> int:
        return 0

    @torch.jit.export
    def set_refuse(self, value: int) -> int:
        # Refuses every value but 0, as a model refuses an unusable setting.
        return 0 if value == 0 else 1

    @torch.jit.export
    def set_matrix(self, value: int) -> int:
        return 0


class Ratios(torch.nn.Module):
    """Two methods with ratios, a setting, and no listing methods (the fallback scans find them)."""

    def __init__(self):
        super().__init__()
        self.gain = 0.5
        self.forward_params = torch.tensor([2, 1, 2, 1])
        self.encode_params = torch.tensor([1, 4, 2, 8])
        self.gain_params = torch.tensor([2])

    def forward(self, x):
        return x * self.gain

    @torch.jit.export
    def encode(self, x):
        y = x[:, :, ::2]
        return torch.cat([y, -y], 1)

    @torch.jit.export
    def get_gain(self) -> float:
        return self.gain

    @torch.jit.export
    def set_gain(self, value: float) -> int:
        self.gain = value
        return 0


class Conv(torch.nn.Module):
    """A model with real weights, so that the archive holds tensor data records."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv1d(1, 1, 3, padding=1)
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x):
        return torch.tanh(self.conv(x))


def save(module, path):
    torch.jit.script(module).save(path)


def write(out_dir: str) -> None:
    torch.manual_seed(0)
    archives = os.path.join(out_dir, "archives")
    os.makedirs(archives, exist_ok=True)
    save(Settings(), os.path.join(out_dir, "settings.ts"))
    for name, module in (("settings", Settings()), ("identity", Identity()), ("ratios", Ratios()), ("conv", Conv())):
        save(module, os.path.join(archives, name + ".ts"))
    broken_models.generate(archives, os.path.join(out_dir, "broken"))
    known_crashes.generate(archives, os.path.join(out_dir, "known_crashes"))
