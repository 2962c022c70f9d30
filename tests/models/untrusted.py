"""Models that a server should refuse, or load with a warning, after trying them in its checker;
write() saves each as its class name in lower case, with the identity model beside them."""
import os
from typing import List

import torch

from identity import Identity


class Gain(torch.nn.Module):
    """Doubles its input: tells a working model apart from the identity."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x * 2.0

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


class EndlessListing(torch.nn.Module):
    """Its listing method never returns."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        i = 0
        while i >= 0:
            i = (i + 1) % 7
        return ["forward"]


class SlowListing(torch.nn.Module):
    """Triples its input, after a listing method that takes about a quarter of a second (the load
    calls it more than once)."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x * 3.0

    @torch.jit.export
    def get_methods(self) -> List[str]:
        i = 0
        while i < 1000000:
            i += 1
        return ["forward"]


class MemoryHog(torch.nn.Module):
    """Asks for 32 GB in every call."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        big = torch.zeros(8589934592)
        return x + big[0]

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


class Mistakes(torch.nn.Module):
    """Loads, but a listed method is missing, one returns float64 and one a wrong channel count."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.wide_params = torch.tensor([1, 1, 2, 1])
        self.ghost_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x.double()

    @torch.jit.export
    def wide(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "wide", "ghost"]


class NoMethods(torch.nn.Module):
    """No get_methods and no "_params": nothing to play."""

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x


def write(out_dir: str) -> None:
    for module in (Identity(), Gain(), EndlessListing(), SlowListing(), MemoryHog(), Mistakes(), NoMethods()):
        torch.jit.script(module).save(os.path.join(out_dir, type(module).__name__.lower() + ".ts"))
