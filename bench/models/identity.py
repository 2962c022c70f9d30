"""The overhead floor: a model whose one method returns its input unchanged."""
import sys
from typing import List

import torch
from torch import nn


class Identity(nn.Module):
    def __init__(self):
        super().__init__()
        # inDim, inRatio, outDim, outRatio
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1], dtype=torch.int32))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return []


if __name__ == "__main__":
    torch.jit.script(Identity().eval()).save(sys.argv[1])
