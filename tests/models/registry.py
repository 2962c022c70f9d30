"""The registry tests' fixture models."""
import os
import shutil
from typing import List

import torch


class Example(torch.nn.Module):
    """Two processing methods and two settings, listed by the model itself."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.encode_params = torch.tensor([1, 512, 4, 512])
        self.gain = 0.5
        self.mode = 2

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def encode(self, x: torch.Tensor) -> torch.Tensor:
        return x.repeat(1, 4, 1)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "encode"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["gain", "mode"]

    @torch.jit.export
    def get_gain(self) -> float:
        return self.gain

    @torch.jit.export
    def get_mode(self) -> int:
        return self.mode


class Other(torch.nn.Module):
    """What a reload replaces Example with: other methods, size and settings."""

    def __init__(self):
        super().__init__()
        self.decode_params = torch.tensor([4, 256, 1, 256])
        self.pitch = 1.5

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def decode(self, x: torch.Tensor) -> torch.Tensor:
        return x[:, :1, :]

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["decode"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["pitch"]

    @torch.jit.export
    def get_pitch(self) -> float:
        return self.pitch


class Bare(torch.nn.Module):
    """Lists no methods and no settings."""

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        names: List[str] = []
        return names

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        names: List[str] = []
        return names


class Skips(torch.nn.Module):
    """Lists five methods of which only forward and encode are defined and have four usable numbers
    (negative has a negative channel count)."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.broken_params = torch.tensor([1, 2])
        self.negative_params = torch.tensor([1, 1, -1, 1])
        self.encode_params = torch.tensor([2, 8, 3, 4])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def encode(self, x: torch.Tensor) -> torch.Tensor:
        return torch.zeros(1, 3, x.shape[2] * 2)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "broken", "unlisted", "negative", "encode"]


class Settings(torch.nn.Module):
    """One setting per kind of getter value, and setters that accept, store or refuse a value."""

    def __init__(self):
        super().__init__()
        self.level = 0.25
        self.count = 3
        self.active = True
        self.quiet = False
        self.label = "hi"
        self.count_params = torch.tensor([1])
        self.label_params = torch.tensor([3])
        self.refuse_params = torch.tensor([1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["level", "count", "active", "quiet", "big", "precise", "pair", "label", "shape",
                "empty", "missing", "label_size", "refuse"]

    @torch.jit.export
    def get_level(self) -> float:
        return self.level

    @torch.jit.export
    def get_count(self) -> int:
        return self.count

    @torch.jit.export
    def set_count(self, value: int) -> int:
        self.count = value
        return 0

    @torch.jit.export
    def get_active(self) -> bool:
        return self.active

    @torch.jit.export
    def get_quiet(self) -> bool:
        return self.quiet

    @torch.jit.export
    def get_big(self) -> int:
        return 16777217

    @torch.jit.export
    def get_precise(self) -> float:
        return 0.1

    @torch.jit.export
    def get_pair(self) -> List[float]:
        return [0.75, 2.0]

    @torch.jit.export
    def get_label(self) -> str:
        return self.label

    @torch.jit.export
    def set_label(self, value: str) -> int:
        self.label = value
        return 0

    @torch.jit.export
    def get_label_size(self) -> int:
        return len(self.label)

    @torch.jit.export
    def get_shape(self) -> torch.Tensor:
        return torch.zeros(2)

    @torch.jit.export
    def get_empty(self) -> List[int]:
        values: List[int] = []
        return values

    @torch.jit.export
    def get_refuse(self) -> int:
        return 0

    @torch.jit.export
    def set_refuse(self, value: int) -> int:
        return 1


class Renames(torch.nn.Module):
    """A settings list that the model's own setter changes after the load."""

    def __init__(self):
        super().__init__()
        self.names: List[str] = ["names"]
        self.names_params = torch.tensor([3])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        names: List[str] = []
        return names

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return self.names

    @torch.jit.export
    def set_names(self, value: str) -> int:
        self.names = value.split(",")
        return 0


def write(out: str) -> None:
    for name, model in [("example", Example()), ("other", Other()), ("bare", Bare()), ("skips", Skips()),
                        ("settings", Settings()), ("renames", Renames())]:
        torch.jit.script(model).save(os.path.join(out, name + ".ts"))
    # Paths are reported unquoted, whatever they hold.
    shutil.copy(os.path.join(out, "example.ts"), os.path.join(out, "odd: name.ts"))
    with open(os.path.join(out, "not_a_model.ts"), "w") as f:
        f.write("not a TorchScript archive\n")
