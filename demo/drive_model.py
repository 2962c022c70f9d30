"""The demo model: a drive stage whose waveshaper is a small network trained here to imitate a
soft clipper, followed by a short tone filter, and a decimating bit crusher.

    /usr/bin/python3 demo/drive_model.py out/demo/drive.ts

Methods (inDim, inRatio, outDim, outRatio):
    forward  1, 1, 1, 1     drive -> learned waveshaper -> tone filter
    crush    1, 16, 1, 16   one sample in 16 kept, quantised to `bits` bits, held 16 samples
Settings:
    drive    float, input gain before the waveshaper (0 < drive <= 100)
    bits     int, resolution of the crusher (1 to 16)
"""
import sys
from typing import List

import torch
from torch import nn

TYPE_INT = 1
TYPE_FLOAT = 2


def train_shaper(steps: int = 600) -> nn.Module:
    """Fits a one-in, one-out network to tanh over the range a driven signal reaches."""
    torch.manual_seed(7)
    shaper = nn.Sequential(nn.Linear(1, 16), nn.Tanh(), nn.Linear(16, 1))
    optimiser = torch.optim.Adam(shaper.parameters(), lr=0.02)
    for _ in range(steps):
        x = torch.rand(512, 1) * 24.0 - 12.0
        loss = torch.mean((shaper(x) - torch.tanh(x)) ** 2)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    print(f"drive_model: waveshaper trained, mean squared error {loss.item():.2e}")
    return shaper


class DriveModel(nn.Module):
    def __init__(self, shaper: nn.Module):
        super().__init__()
        self.shaper = shaper
        for p in self.shaper.parameters():
            p.requires_grad_(False)
        # A short causal low-pass whose first tap is the largest, so an impulse keeps its place.
        taps = 0.5 ** torch.arange(8, dtype=torch.float32)
        self.register_buffer("tone_taps", (taps / taps.sum()).flip(0).reshape(1, 1, -1))
        # The last input samples of the previous buffer, so the filter runs on without seams.
        self.register_buffer("tone_history", torch.zeros(1, 1, 7))
        self.drive: float = 1.0
        self.bits: int = 8
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1]))
        self.register_buffer("crush_params", torch.tensor([1, 16, 1, 16]))
        self.register_buffer("drive_params", torch.tensor([TYPE_FLOAT]))
        self.register_buffer("bits_params", torch.tensor([TYPE_INT]))

    def shape(self, x: torch.Tensor) -> torch.Tensor:
        y = self.shaper(x.unsqueeze(-1)).squeeze(-1)
        return y - self.shaper(torch.zeros(1, 1)).squeeze()

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = self.shape(x * self.drive)
        if x.size(0) == 1:
            history = self.tone_history
        else:
            history = torch.zeros(x.size(0), 1, 7)
        padded = torch.cat([history, y], dim=-1)
        if x.size(0) == 1:
            self.tone_history = padded[:, :, -7:].clone()
        return 0.8 * torch.nn.functional.conv1d(padded, self.tone_taps)

    @torch.jit.export
    def crush(self, x: torch.Tensor) -> torch.Tensor:
        levels = float(2 ** (self.bits - 1))
        return torch.round(x * levels) / levels

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "crush"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["drive", "bits"]

    @torch.jit.export
    def get_drive(self) -> List[float]:
        return [self.drive]

    @torch.jit.export
    def set_drive(self, drive: float) -> int:
        if drive <= 0.0 or drive > 100.0:
            return 1
        self.drive = drive
        return 0

    @torch.jit.export
    def get_bits(self) -> List[int]:
        return [self.bits]

    @torch.jit.export
    def set_bits(self, bits: int) -> int:
        if bits < 1 or bits > 16:
            return 1
        self.bits = bits
        return 0


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit("usage: drive_model.py OUTPUT.ts")
    model = torch.jit.script(DriveModel(train_shaper()).eval())
    model.save(sys.argv[1])
    print(f"drive_model: saved {sys.argv[1]}")


if __name__ == "__main__":
    main()
