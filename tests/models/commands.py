"""Fixture models for the command tests; write(out_dir) saves
gain.ts   one method (forward, 1 in / 1 out, ratios 1) and two settings, gain (float) and
          mode (int), each with a getter and a setter, so that a "/tenz_set" shows in a
          later reading or report;
encoder.ts two methods, forward and encode (1 in at ratio 512, 4 out at ratio 512), and no
          settings, so that its report has a minimum buffer size of 512 and no settings.
extendable.ts a setting, extended, whose setter adds a second setting, detail (the server tests).
"""
import os
from typing import List

import torch


class Gain(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.gain = 1.0
        self.gain_params = torch.tensor([2])
        self.mode = 0
        self.mode_params = torch.tensor([1])

    def forward(self, x):
        return x * self.gain

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["gain", "mode"]

    @torch.jit.export
    def get_gain(self) -> float:
        return self.gain

    @torch.jit.export
    def set_gain(self, value: float) -> int:
        self.gain = value
        return 0

    @torch.jit.export
    def get_mode(self) -> int:
        return self.mode

    @torch.jit.export
    def set_mode(self, value: int) -> int:
        if value < 0:
            return 1
        self.mode = value
        return 0


class Encoder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.encode_params = torch.tensor([1, 512, 4, 512])

    def forward(self, x):
        return x

    @torch.jit.export
    def encode(self, x):
        return x.repeat(1, 4, 1)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "encode"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return []


class Extendable(torch.nn.Module):
    """One boolean setting, extended; while it is true the model lists a second setting, detail,
    so that a "/tenz_set" shows in the next info report (which asks the model for its settings)."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.extended = False
        self.extended_params = torch.tensor([0])
        self.detail = 0
        self.detail_params = torch.tensor([1])

    def forward(self, x):
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        names = ["extended"]
        if self.extended:
            names.append("detail")
        return names

    @torch.jit.export
    def get_extended(self) -> bool:
        return self.extended

    @torch.jit.export
    def set_extended(self, value: bool) -> int:
        self.extended = value
        return 0

    @torch.jit.export
    def get_detail(self) -> int:
        return self.detail

    @torch.jit.export
    def set_detail(self, value: int) -> int:
        self.detail = value
        return 0


def write(out_dir: str) -> None:
    for name, module in (("gain", Gain()), ("encoder", Encoder()), ("extendable", Extendable())):
        torch.jit.script(module).save(os.path.join(out_dir, name + ".ts"))
