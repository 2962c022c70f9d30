"""The model the language-side tests load: a gain, and a ratio-4 method with two output channels.

    forward  1, 1, 1, 1   gain * x
    split    1, 4, 2, 4   gain * x and -gain * x, one sample in four
    gain     float setting, refused when negative
"""
from typing import List

import torch
from torch import nn


class GainModel(nn.Module):
    def __init__(self):
        super().__init__()
        self.gain: float = 1.0
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1]))
        self.register_buffer("split_params", torch.tensor([1, 4, 2, 4]))
        self.register_buffer("gain_params", torch.tensor([2]))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x * self.gain

    @torch.jit.export
    def split(self, x: torch.Tensor) -> torch.Tensor:
        return torch.cat([x * self.gain, -x * self.gain], dim=1)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "split"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["gain"]

    @torch.jit.export
    def get_gain(self) -> List[float]:
        return [self.gain]

    @torch.jit.export
    def set_gain(self, gain: float) -> int:
        if gain < 0.0:
            return 1
        self.gain = gain
        return 0
