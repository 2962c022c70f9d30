"""Models that misbehave on purpose, for the real-server reliability tests.

Each class takes no constructor arguments; write() saves each as its class name with ".ts".
Every processing method declares [1, 1, 1, 1]: one channel in and out at audio rate.
"""
import os
from typing import List, Tuple

import torch


class RaisingForward(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x):
        if x.size(2) > 0:
            raise RuntimeError("hostile forward refuses to run")
        return x


class TupleForward(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x) -> Tuple[torch.Tensor, torch.Tensor]:
        return x, x


class ShortForward(torch.nn.Module):
    """Half as many samples as it was given."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x):
        return x[:, :, ::2]


class WideForward(torch.nn.Module):
    """Two channels where it declares one."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x):
        return torch.cat([x, x], 1)


class IntegerForward(torch.nn.Module):
    """Integer samples where the unit reads floats."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x):
        return (x * 100.0).to(torch.int32)


class NanForward(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x):
        return x * float("nan")


class SlowForward(torch.nn.Module):
    """Passes its input through after `rounds` rounds of busy work; the setting rounds sets it."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.rounds = 0
        self.rounds_params = torch.tensor([1])

    def forward(self, x):
        y = x
        for _ in range(self.rounds):
            y = torch.tanh(y * 1.0)
        return x + 0.0 * y

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["rounds"]

    @torch.jit.export
    def get_rounds(self) -> List[int]:
        return [self.rounds]

    @torch.jit.export
    def set_rounds(self, value: int) -> int:
        self.rounds = value
        return 0


class HostileSettings(torch.nn.Module):
    """Settings whose getter or setter misbehaves, one way each; forward is the identity."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.broken_get_params = torch.tensor([2])
        self.text_params = torch.tensor([3])
        self.broken_set_params = torch.tensor([2])
        self.refusing_params = torch.tensor([2])
        self.text_status_params = torch.tensor([2])
        self.text = "a text"

    def forward(self, x):
        return x

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["broken_get", "text", "broken_set", "refusing", "text_status"]

    @torch.jit.export
    def get_broken_get(self) -> List[float]:
        raise RuntimeError("hostile getter")

    @torch.jit.export
    def set_broken_get(self, value: float) -> int:
        return 0

    @torch.jit.export
    def get_text(self) -> List[str]:
        return [self.text]

    @torch.jit.export
    def set_text(self, value: str) -> int:
        self.text = value
        return 0

    @torch.jit.export
    def get_broken_set(self) -> List[float]:
        return [0.0]

    @torch.jit.export
    def set_broken_set(self, value: float) -> int:
        raise RuntimeError("hostile setter")

    @torch.jit.export
    def get_refusing(self) -> List[float]:
        return [0.0]

    @torch.jit.export
    def set_refusing(self, value: float) -> int:
        return 1

    @torch.jit.export
    def get_text_status(self) -> List[float]:
        return [0.0]

    @torch.jit.export
    def set_text_status(self, value: float) -> str:
        return "done"


# Each misbehaving processing method and the console line it must produce (None: the unit's
# output itself tells, see the tests). Buffer size 256 throughout.
FORWARD_CASES = [
    ("RaisingForward", "hostile forward refuses to run"),
    ("TupleForward", "Tuple"),
    ("ShortForward", "model output size is not consistent, expected 256 samples, got 128!"),
    ("WideForward", "bad out_buffer size, expected 1 buffers, got 2!"),
    ("IntegerForward", None),
    ("NanForward", None),
]

# HostileSettings: setting index, the start of the line TenzGet prints, of the line TenzSet prints
# (then ": " and the reason).
SETTING_CASES = [
    (0, "TenzBackend: can't get attribute broken_get", None),
    (1, "TenzBackend: attribute 'text' has unsupported type.", None),
    (2, None, "TenzBackend: can't set attribute broken_set"),
    (3, None, "TenzBackend: can't set attribute refusing"),
    (4, None, "TenzBackend: can't set attribute text_status"),
]


def write(out_dir: str) -> None:
    for module in (RaisingForward(), TupleForward(), ShortForward(), WideForward(), IntegerForward(), NanForward(),
                   SlowForward(), HostileSettings()):
        torch.jit.script(module).save(os.path.join(out_dir, type(module).__name__ + ".ts"))
