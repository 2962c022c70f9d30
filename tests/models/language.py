"""The models the language-side tests load; write() saves gain.ts, wide.ts and pair.ts.

GainModel: a gain, and a ratio-4 method with two output channels.
    forward  1, 1, 1, 1   gain * x
    split    1, 4, 2, 4   gain * x and -gain * x, one sample in four
    gain     float setting, refused when negative

WideModel: a minimum buffer size (256) larger than the block; both methods pass the input.
    forward  1, 1, 1, 1
    coarse   1, 256, 1, 256   one sample in 256, held for 256

PairModel: a method of two inputs, whose output tells which channel came first.
    forward  2, 1, 1, 1   first - 2 * second
CountingModel: counts its buffers in the setting calls (per voice); forward passes the input.
GhostModel: get_methods lists ghost, which has numbers but is not defined; forward passes the input.
LevelModel: its input times a level fixed in the file (level_one.ts 1, level_half.ts 0.5): a reload
    from one file to the other under a playing synth shows its crossfade as the ratio of output to
    input.
"""
import os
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


class PairModel(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("forward_params", torch.tensor([2, 1, 1, 1]))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x[:, 0:1] - 2 * x[:, 1:2]

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]
class CountingModel(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1]))
        self.register_buffer("calls_params", torch.tensor([2]))
        self.calls = 0.0

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        self.calls += 1.0
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["calls"]

    @torch.jit.export
    def get_calls(self) -> float:
        return self.calls

    @torch.jit.export
    def set_calls(self, calls: float) -> int:
        self.calls = calls
        return 0


class GhostModel(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1]))
        self.register_buffer("ghost_params", torch.tensor([1, 1, 1, 1]))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["ghost", "forward"]


class LevelModel(nn.Module):
    def __init__(self, level: float):
        super().__init__()
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1]))
        self.level = level

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x * self.level

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


def write(out_dir: str) -> None:
    torch.jit.script(GainModel()).save(os.path.join(out_dir, "gain.ts"))
    torch.jit.script(WideModel()).save(os.path.join(out_dir, "wide.ts"))
    torch.jit.script(PairModel()).save(os.path.join(out_dir, "pair.ts"))
    torch.jit.script(GhostModel()).save(os.path.join(out_dir, "ghost.ts"))
    torch.jit.script(CountingModel()).save(os.path.join(out_dir, "counting.ts"))
    torch.jit.script(LevelModel(1.0)).save(os.path.join(out_dir, "level_one.ts"))
    torch.jit.script(LevelModel(0.5)).save(os.path.join(out_dir, "level_half.ts"))
