"""The small convolutional effect with one setting, gain, read and written while it plays.

    conv_gain.py OUT.ts [HIDDEN_CHANNELS]
"""
import sys
from typing import List

import torch
from torch import nn


class ConvGain(nn.Module):
    def __init__(self, channels: int = 32, kernel: int = 9):
        super().__init__()
        layers = [nn.Conv1d(1, channels, kernel, padding=kernel // 2), nn.Tanh()]
        for dilation in (1, 2, 4):
            layers += [nn.Conv1d(channels, channels, kernel, padding=dilation * (kernel // 2), dilation=dilation),
                       nn.Tanh()]
        layers += [nn.Conv1d(channels, 1, kernel, padding=kernel // 2)]
        self.net = nn.Sequential(*layers)
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1], dtype=torch.int32))
        self.register_buffer("gain_params", torch.tensor([2], dtype=torch.int32))
        self.gain = 1.0

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.gain * (x + self.net(x))

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["gain"]

    @torch.jit.export
    def get_gain(self) -> float:
        return self.gain

    @torch.jit.export
    def set_gain(self, value: float) -> int:
        self.gain = value
        return 0


if __name__ == "__main__":
    torch.manual_seed(1)
    # An optional second argument: the hidden channels (the load benchmark uses 48).
    channels = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    torch.jit.script(ConvGain(channels).eval()).save(sys.argv[1])
