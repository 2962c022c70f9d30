"""The smallest model that follows the naming convention: one processing method, passing audio through.
The one identity model of the tests; other sets save it under their own folders."""
import os
from typing import List

import torch


class Identity(torch.nn.Module):
    def __init__(self):
        super().__init__()
        # in channels, in ratio, out channels, out ratio
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


def write(out_dir: str) -> None:
    torch.jit.script(Identity()).save(os.path.join(out_dir, "identity.ts"))
