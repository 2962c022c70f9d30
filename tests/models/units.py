"""The unit tests' fixture models, for the C++ tests and the server tests of units and settings."""
import os
from typing import List

import torch

from commands import Gain


class Echo(torch.nn.Module):
    """Returns its input: forward with one channel, swap with two (channels exchanged)."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.swap_params = torch.tensor([2, 1, 2, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def swap(self, x: torch.Tensor) -> torch.Tensor:
        return x.flip(1)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "swap"]


class Fourfold(torch.nn.Module):
    """Its input ratio of 4 makes 4 the smallest buffer a unit may use."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 4, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


class Wide(torch.nn.Module):
    """forward returns its input; coarse, with ratio 256, makes 256 the smallest buffer."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.coarse_params = torch.tensor([1, 256, 1, 256])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def coarse(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward", "coarse"]


class Flaky(torch.nn.Module):
    """Returns its input once, then fails at every call."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.calls = 0

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        self.calls += 1
        if self.calls > 1:
            raise RuntimeError("flaky model fails")
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


class Counter(torch.nn.Module):
    """A generator: no input channels, one output counting 1, 2, ... over each buffer."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([0, 1, 1, 1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        n = x.size(2)
        return (torch.arange(n, dtype=torch.float32) + 1.0).reshape(1, 1, n)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


class Tally(torch.nn.Module):
    """Outputs how many times forward has been called on this voice, plus 1000 times how many
    times it has been called on any voice or warm-up copy of the model (a parameter, which every
    voice shares); `cold` sets the attribute that asks for no warm-up."""

    def __init__(self, cold: bool = False):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.calls = 0
        self.everywhere = torch.nn.Parameter(torch.zeros(1), requires_grad=False)
        if cold:
            self.warm_up = False

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        self.calls += 1
        self.everywhere.add_(1.0)
        return torch.full_like(x, float(self.calls)) + 1000.0 * self.everywhere

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


class Voiced(torch.nn.Module):
    """A model that keeps state: outputs its input times the setting `gain`, plus 1000 times the
    number of buffers it has played, counted in a buffer (per voice), plus 100 times `step`, how
    much each buffer adds to the count: a file saved with another step tells a reload apart."""

    def __init__(self, step: int = 1):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.gain_params = torch.tensor([2])
        self.register_buffer("calls", torch.zeros(1))
        self.step = float(step)
        self.gain = 1.0

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        self.calls.add_(self.step)
        return x * self.gain + 1000.0 * self.calls + 100.0 * self.step

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["gain", "calls"]

    @torch.jit.export
    def set_gain(self, gain: float) -> int:
        self.gain = gain
        return 0

    @torch.jit.export
    def get_gain(self) -> float:
        return self.gain

    @torch.jit.export
    def get_calls(self) -> float:
        return float(self.calls.item())


class Level(torch.nn.Module):
    """Its input times a level fixed in the file: two files of other levels make a reload's
    crossfade plain to see."""

    def __init__(self, level: float):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.level = level

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x * self.level


class Knobs(torch.nn.Module):
    """Settings for the setting units. value counts the texts it receives and how many of them
    equal the text last given to expected; active, count and broken are read-only."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.value_params = torch.tensor([3])
        self.expected_params = torch.tensor([3])
        self.refuse_params = torch.tensor([3])
        self.expected = ""
        self.calls = 0
        self.hits = 0

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["value", "expected", "matches", "active", "count", "broken", "refuse"]

    @torch.jit.export
    def set_value(self, text: str) -> int:
        self.calls += 1
        if text == self.expected:
            self.hits += 1
        return 0

    @torch.jit.export
    def get_value(self) -> int:
        return self.calls

    @torch.jit.export
    def set_expected(self, text: str) -> int:
        self.expected = text
        return 0

    @torch.jit.export
    def get_expected(self) -> int:
        return 0

    @torch.jit.export
    def get_matches(self) -> int:
        return self.hits

    @torch.jit.export
    def get_active(self) -> bool:
        return True

    @torch.jit.export
    def get_count(self) -> int:
        return 3

    @torch.jit.export
    def get_broken(self) -> int:
        raise RuntimeError("broken getter")

    @torch.jit.export
    def set_refuse(self, text: str) -> int:
        return 1

    @torch.jit.export
    def get_refuse(self) -> int:
        return 0


class Quarter(torch.nn.Module):
    """Returns its input at a quarter of the rate: ratio 4 in, ratio 4 out (server tests)."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 4, 1, 4])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]


class Dial(Gain):
    """The command tests' gain and mode settings, starting at values of their own (gain 0.25, mode
    1), so that a reading tells the model's values from a unit's defaults (server tests)."""

    def __init__(self):
        super().__init__()
        self.gain = 0.25
        self.mode = 1


class Mixer(torch.nn.Module):
    """Settings for the real-time setting store. forward outputs level while on is true, else 0, so
    that the audio shows which value an inference saw; range takes two floats and reads back their
    difference; reads counts the calls of its own getter; refuse refuses every value."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.level_params = torch.tensor([2])
        self.pan_params = torch.tensor([2])
        self.on_params = torch.tensor([0])
        self.range_params = torch.tensor([2, 2])
        self.refuse_params = torch.tensor([2])
        self.level = 0.5
        self.pan = 0.125
        self.on = True
        self.low = 0.0
        self.high = 1.0
        self.getter_calls = 0
        self.setter_calls = 0

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return torch.full_like(x, self.level if self.on else 0.0)

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["level", "pan", "on", "range", "reads", "writes", "refuse"]

    @torch.jit.export
    def get_level(self) -> float:
        return self.level

    @torch.jit.export
    def set_level(self, value: float) -> int:
        self.setter_calls += 1
        self.level = value
        return 0

    @torch.jit.export
    def get_pan(self) -> float:
        return self.pan

    @torch.jit.export
    def set_pan(self, value: float) -> bool:
        self.setter_calls += 1
        self.pan = value
        return True

    @torch.jit.export
    def get_on(self) -> bool:
        return self.on

    @torch.jit.export
    def set_on(self, value: bool) -> int:
        self.setter_calls += 1
        self.on = value
        return 0

    @torch.jit.export
    def get_range(self) -> float:
        return self.high - self.low

    @torch.jit.export
    def set_range(self, low: float, high: float) -> int:
        self.setter_calls += 1
        self.low = low
        self.high = high
        return 0

    @torch.jit.export
    def get_reads(self) -> int:
        self.getter_calls += 1
        return self.getter_calls

    @torch.jit.export
    def get_writes(self) -> int:
        return self.setter_calls

    @torch.jit.export
    def get_refuse(self) -> int:
        return 0

    @torch.jit.export
    def set_refuse(self, value: float) -> int:
        self.setter_calls += 1
        return 1


class MixerMoved(Mixer):
    """Mixer after an edit: level moved to another index, pan gone."""

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["on", "range", "reads", "writes", "refuse", "level"]


class Typed(torch.nn.Module):
    """One setting per way a value can arrive, each read back by its getter as a number:
    level (float) as set; exact (float) counts the values that arrived as exactly the double
    0.123456789; tiny (float) is 1e7 times its value (a TenzSet's 1e-7 shows as 1); steps (int)
    as set; label (str) its length; pair (float, float) their sum."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.level = 0.25
        self.level_params = torch.tensor([2])
        self.exact = 0
        self.exact_params = torch.tensor([2])
        self.tiny = 0.0
        self.tiny_params = torch.tensor([2])
        self.steps = 1
        self.steps_params = torch.tensor([1])
        self.label = ""
        self.label_params = torch.tensor([3])
        self.pair = 0.0
        self.pair_params = torch.tensor([2, 2])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x * self.level

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["forward"]

    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return ["level", "exact", "tiny", "steps", "label", "pair"]

    @torch.jit.export
    def set_level(self, value: float) -> int:
        self.level = value
        return 0

    @torch.jit.export
    def get_level(self) -> float:
        return self.level

    @torch.jit.export
    def set_exact(self, value: float) -> int:
        if value == 0.123456789:
            self.exact += 1
        return 0

    @torch.jit.export
    def get_exact(self) -> int:
        return self.exact

    @torch.jit.export
    def set_tiny(self, value: float) -> int:
        self.tiny = value * 1e7
        return 0

    @torch.jit.export
    def get_tiny(self) -> float:
        return self.tiny

    @torch.jit.export
    def set_steps(self, value: int) -> int:
        self.steps = value
        return 0

    @torch.jit.export
    def get_steps(self) -> int:
        return self.steps

    @torch.jit.export
    def set_label(self, text: str) -> int:
        self.label = text
        return 0

    @torch.jit.export
    def get_label(self) -> int:
        return len(self.label)

    @torch.jit.export
    def set_pair(self, a: float, b: float) -> int:
        self.pair = a + b
        return 0

    @torch.jit.export
    def get_pair(self) -> float:
        return self.pair


def write(out: str) -> None:
    models = [("echo", Echo()), ("fourfold", Fourfold()), ("wide", Wide()), ("flaky", Flaky()), ("counter", Counter()),
              ("knobs", Knobs()), ("mixer", Mixer()), ("mixer_moved", MixerMoved()), ("tally", Tally()),
              ("tally_cold", Tally(cold=True)), ("voiced", Voiced()), ("voiced_twice", Voiced(step=2)),
              ("level_one", Level(1.0)), ("level_zero", Level(0.0)), ("quarter", Quarter()), ("dial", Dial()),
              ("typed", Typed())]
    for name, model in models:
        torch.jit.script(model).save(os.path.join(out, name + ".ts"))
