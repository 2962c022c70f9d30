"""Models that go wrong in the ways a musician meets, for the tests of console messages; write()
saves each as its class name in lower case, and pickled.ts, a state dict saved with torch.save."""
import os
from typing import List

import torch


class Raising(torch.nn.Module):
    """forward raises at every call."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if bool(x.sum() >= -1.0e30):
            raise ValueError("gain must be positive")
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


class Thirds(torch.nn.Module):
    """A method at ratio 3, which no power-of-two buffer can hold."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.crush_params = torch.tensor([1, 3, 1, 3])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def crush(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "crush"]


class Doubler(torch.nn.Module):
    """A first version of a model being worked on."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x * 2.0


class Tripler(torch.nn.Module):
    """The same model saved again with a change."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x * 3.0


class Refusing(torch.nn.Module):
    """forward returns a quarter of its buffer; the setter of gain raises for negative values."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.gain_params = torch.tensor([2])
        self.gain = 1.0

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x[:, :, : x.size(2) // 4]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["gain"]

    @torch.jit.export
    def get_gain(self) -> float:
        return self.gain

    @torch.jit.export
    def set_gain(self, value: float) -> int:
        if value < 0.0:
            raise ValueError("gain must be positive")
        self.gain = value
        return 0


class Ghost(torch.nn.Module):
    """get_methods lists ghost, which has its numbers but is not defined, before forward."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.ghost_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["ghost", "forward"]


def write(out_dir: str) -> None:
    for module in (Raising(), Thirds(), Doubler(), Tripler(), Refusing(), Ghost()):
        torch.jit.script(module).save(os.path.join(out_dir, type(module).__name__.lower() + ".ts"))
    # Saved with torch.save instead of TorchScript: the same zip archive, without code or constants.
    torch.save(Refusing().state_dict(), os.path.join(out_dir, "pickled.ts"))
