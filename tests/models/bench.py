"""The benchmark models; write() saves identity.ts (the shared identity model), conv_small.ts,
codec_large.ts, conv_gain.ts and conv_gain_48.ts, each built after torch.manual_seed(1).

ConvSmall: a small convolutional effect at audio rate, five dilated 1-D convolutions, about 28k
weights.
CodecLarge: an encoder/decoder of the size neural audio codecs have. Audio is folded into 16
polyphase bands (the usual way to keep the convolutions off the full sample rate), four strided
stages take it down by another 128 to eight latent channels, and the decoder mirrors it. About four
million weights; encode and decode run one half each, forward runs both.
ConvGain: the small convolutional effect with one setting, gain, read and written while it plays
(32 hidden channels; the load benchmark uses 48).
Stereo: a model of one channel run on two at once, the channels as a batch of two (the same
weights on left and right, as a stereo effect has them); identity_stereo.ts, conv_small_stereo.ts
and codec_large_stereo.ts, for the two-channel cases of the unit benchmark.
Shaper: a light model for inline units at the block (shaper.ts).
"""
import os
from typing import List

import torch
from torch import nn

from identity import Identity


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


LATENT = 8
FOLD = 16
STRIDES = (2, 4, 4, 4)  # with FOLD, a product of 2048
CHANNELS = (64, 128, 192, 256, 384)


class Residual(nn.Module):
    def __init__(self, channels: int, dilation: int):
        super().__init__()
        self.block = nn.Sequential(
            nn.LeakyReLU(0.2),
            nn.Conv1d(channels, channels, 3, padding=dilation, dilation=dilation),
            nn.LeakyReLU(0.2),
            nn.Conv1d(channels, channels, 1),
        )

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x + self.block(x)


def down(c_in: int, c_out: int, stride: int) -> nn.Module:
    # kernel 2*stride with padding stride/2 maps length L to exactly L/stride.
    return nn.Sequential(Residual(c_in, 1), Residual(c_in, 3), nn.LeakyReLU(0.2),
                         nn.Conv1d(c_in, c_out, 2 * stride, stride=stride, padding=stride // 2))


def up(c_in: int, c_out: int, stride: int) -> nn.Module:
    return nn.Sequential(nn.LeakyReLU(0.2),
                         nn.ConvTranspose1d(c_in, c_out, 2 * stride, stride=stride, padding=stride // 2),
                         Residual(c_out, 1), Residual(c_out, 3))


class CodecLarge(nn.Module):
    def __init__(self):
        super().__init__()
        enc: List[nn.Module] = [nn.Conv1d(FOLD, CHANNELS[0], 7, padding=3)]
        for i, stride in enumerate(STRIDES):
            enc.append(down(CHANNELS[i], CHANNELS[i + 1], stride))
        enc += [nn.LeakyReLU(0.2), nn.Conv1d(CHANNELS[-1], LATENT, 3, padding=1)]
        self.encoder = nn.Sequential(*enc)

        dec: List[nn.Module] = [nn.Conv1d(LATENT, CHANNELS[-1], 3, padding=1)]
        for i in reversed(range(len(STRIDES))):
            dec.append(up(CHANNELS[i + 1], CHANNELS[i], STRIDES[i]))
        dec += [nn.LeakyReLU(0.2), nn.Conv1d(CHANNELS[0], FOLD, 7, padding=3), nn.Tanh()]
        self.decoder = nn.Sequential(*dec)

        self.fold = FOLD
        ratio = FOLD
        for stride in STRIDES:
            ratio *= stride
        # inDim, inRatio, outDim, outRatio
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1], dtype=torch.int32))
        self.register_buffer("encode_params", torch.tensor([1, 1, LATENT, ratio], dtype=torch.int32))
        self.register_buffer("decode_params", torch.tensor([LATENT, ratio, 1, 1], dtype=torch.int32))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.decode(self.encode(x))

    @torch.jit.export
    def encode(self, x: torch.Tensor) -> torch.Tensor:
        # (batch, 1, time) -> (batch, FOLD, time / FOLD): sample k of each group goes to band k.
        batch, time = x.shape[0], x.shape[2]
        bands = x.reshape(batch, time // self.fold, self.fold).permute(0, 2, 1)
        return self.encoder(bands)

    @torch.jit.export
    def decode(self, z: torch.Tensor) -> torch.Tensor:
        bands = self.decoder(z)
        batch, time = bands.shape[0], bands.shape[2]
        return bands.permute(0, 2, 1).reshape(batch, 1, time * self.fold)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "encode", "decode"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return []


class ConvGain(nn.Module):
    def __init__(self, channels: int = 32, kernel: int = 9):
        super().__init__()
        layers = [nn.Conv1d(1, channels, kernel, padding=kernel // 2), nn.Tanh()]
        for dilation in (1, 2, 4):
            layers += [nn.Conv1d(channels, channels, kernel, padding=dilation * (kernel // 2), dilation=dilation),
                       nn.Tanh()]
        layers += [nn.Conv1d(channels, 1, kernel, padding=kernel // 2)]
        self.net = nn.Sequential(*layers)
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1], dtype=torch.int32))
        self.register_buffer("gain_params", torch.tensor([2], dtype=torch.int32))
        self.gain = 1.0

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.gain * (x + self.net(x))

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["gain"]

    @torch.jit.export
    def get_gain(self) -> float:
        return self.gain

    @torch.jit.export
    def set_gain(self, value: float) -> int:
        self.gain = value
        return 0


class Shaper(nn.Module):
    """A light model, as a live coder plays one inline at the block: a waveshaper learned per
    sample (a network of one input, 16 hidden units and one output) and a short tone filter,
    about 35 us a block of 64 on one core of the test machine."""

    def __init__(self):
        super().__init__()
        self.shaper = nn.Sequential(nn.Linear(1, 16), nn.Tanh(), nn.Linear(16, 1))
        self.tone = nn.Conv1d(1, 1, 5, padding=2)
        self.register_buffer("forward_params", torch.tensor([1, 1, 1, 1], dtype=torch.int32))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        shaped = self.shaper(x.reshape(-1, 1)).reshape(x.shape)
        return self.tone(shaped)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return []


class Stereo(nn.Module):
    def __init__(self, mono: nn.Module):
        super().__init__()
        self.mono = mono
        self.register_buffer("forward_params", torch.tensor([2, 1, 2, 1], dtype=torch.int32))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        batch, time = x.shape[0], x.shape[2]
        return self.mono(x.reshape(batch * 2, 1, time)).reshape(batch, 2, time)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


def write(out_dir: str) -> None:
    models = [("identity", Identity), ("conv_small", ConvSmall), ("codec_large", CodecLarge),
              ("conv_gain", lambda: ConvGain(32)), ("conv_gain_48", lambda: ConvGain(48)),
              ("identity_stereo", lambda: Stereo(Identity())), ("conv_small_stereo", lambda: Stereo(ConvSmall())),
              ("codec_large_stereo", lambda: Stereo(CodecLarge())), ("shaper", Shaper)]
    for name, make in models:
        torch.manual_seed(1)
        torch.jit.script(make().eval()).save(os.path.join(out_dir, name + ".ts"))
