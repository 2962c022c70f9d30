"""The two models of the soak test: one processing method [1, 1, 1, 1] and one float setting,
gain, each; the soak reloads them in turn under the same ids while synths play them. write() saves
SoakGain.ts and SoakDrive.ts."""
import os
from typing import List

import torch


class SoakGain(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.gain = 0.5
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.gain_params = torch.tensor([2])

    def forward(self, x):
        return x * self.gain

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["gain"]

    @torch.jit.export
    def get_gain(self) -> List[float]:
        return [self.gain]

    @torch.jit.export
    def set_gain(self, value: float) -> int:
        if value < 0.0 or value > 1.0:
            return 1
        self.gain = value
        return 0


class SoakDrive(torch.nn.Module):
    """A small convolution and a saturation, so that a reload has weights to read."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(3)
        self.conv = torch.nn.Conv1d(1, 1, 5, padding=2)
        self.gain = 0.5
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.gain_params = torch.tensor([2])

    def forward(self, x):
        return torch.tanh(self.conv(x)) * self.gain

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["gain"]

    @torch.jit.export
    def get_gain(self) -> List[float]:
        return [self.gain]

    @torch.jit.export
    def set_gain(self, value: float) -> int:
        if value < 0.0 or value > 1.0:
            return 1
        self.gain = value
        return 0


def write(out_dir: str) -> None:
    for module in (SoakGain(), SoakDrive()):
        torch.jit.script(module).save(os.path.join(out_dir, type(module).__name__ + ".ts"))
