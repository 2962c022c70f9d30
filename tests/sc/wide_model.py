"""A model whose minimum buffer size (256) is larger than the block: both methods pass the input.

    forward  1, 1, 1, 1
    coarse   1, 256, 1, 256   one sample in 256, held for 256
"""
from typing import List

import torch
from torch import nn


class WideModel(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1]))
        self.register_buffer("coarse_params", torch.tensor([1, 256, 1, 256]))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def coarse(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "coarse"]
