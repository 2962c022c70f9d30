"""Fixture models for running whole buffers through a model ("/tenz_process") on both servers."""
import os
from typing import List

import torch


class Shape(torch.nn.Module):
    """Stateless. forward: one channel bent by tanh; pair: two channels mixed into two; coarse: the
    input at ratio 4 (every fourth sample) out at ratio 2 (each value held twice)."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.pair_params = torch.tensor([2, 1, 2, 1])
        self.coarse_params = torch.tensor([1, 4, 1, 2])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return torch.tanh(3.0 * x)

    @torch.jit.export
    def pair(self, x: torch.Tensor) -> torch.Tensor:
        return torch.cat([x[:, 0:1] * x[:, 1:2], x[:, 0:1] - 0.5 * x[:, 1:2]], 1)

    @torch.jit.export
    def coarse(self, x: torch.Tensor) -> torch.Tensor:
        return torch.repeat_interleave(0.5 * x, 2, dim=2)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "pair", "coarse"]


class Running(torch.nn.Module):
    """Keeps state: forward outputs the running sum of its input, carried from buffer to buffer;
    spread gives two channels, the running sum and the input times the number of buffers seen."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.spread_params = torch.tensor([1, 1, 2, 1])
        self.register_buffer("total", torch.zeros(1))
        self.register_buffer("calls", torch.zeros(1))
        self.warm_up = False

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = torch.cumsum(x, 2) + self.total
        self.total.copy_(y[:, :, -1].reshape(1))
        return y

    @torch.jit.export
    def spread(self, x: torch.Tensor) -> torch.Tensor:
        self.calls.add_(1.0)
        y = torch.cumsum(x, 2) + self.total
        self.total.copy_(y[:, :, -1].reshape(1))
        return torch.cat([y, x * self.calls], 1)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "spread"]


class Picky(torch.nn.Module):
    """Raises on a buffer that holds a sample above 0.9, and takes buffers of 256 or more."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 256, 1, 256])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if bool((x > 0.9).any()):
            raise ValueError("sample above 0.9")
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


class Heavy(torch.nn.Module):
    """A few milliseconds per buffer of 2048, so that a run of some seconds of audio lasts long
    enough to be watched and cancelled in real time."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.register_buffer("weight", torch.full((256, 256), 1.0 / 256))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        h = torch.ones(64, 256) * x.mean()
        for _ in range(40):
            h = torch.tanh(h @ self.weight)
        return x + 0.0 * h.sum()

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


def write(out_dir: str) -> None:
    for name, module in (("shape", Shape()), ("running", Running()), ("picky", Picky()), ("heavy", Heavy())):
        torch.jit.script(module).save(os.path.join(out_dir, name + ".ts"))
