"""A small convolutional effect at audio rate: five dilated 1-D convolutions, about 28k weights."""
import sys
from typing import List

import torch
from torch import nn


class ConvSmall(nn.Module):
    def __init__(self, channels: int = 32, kernel: int = 9):
        super().__init__()
        layers = [nn.Conv1d(1, channels, kernel, padding=kernel // 2), nn.Tanh()]
        for dilation in (1, 2, 4):
            layers += [nn.Conv1d(channels, channels, kernel, padding=dilation * (kernel // 2), dilation=dilation),
                       nn.Tanh()]
        layers += [nn.Conv1d(channels, 1, kernel, padding=kernel // 2)]
        self.net = nn.Sequential(*layers)
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1], dtype=torch.int32))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x + self.net(x)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return []


if __name__ == "__main__":
    torch.manual_seed(1)
    torch.jit.script(ConvSmall().eval()).save(sys.argv[1])
