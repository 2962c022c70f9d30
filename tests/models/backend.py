"""The backend tests' models: what a model file may hold and every way it can go wrong, for the
loading, introspection, setter, inference, test-call, reload and model-checker tests. write()
saves each under the name its test asks for. Tensor attributes keep the plain Tensor type that
scripting gives them, so a method may store a tensor of another shape in one (`seen`); methods
take an untyped input, a Tensor."""
import os
from typing import Any, List

import torch

from identity import Identity
from mistakes import Doubler, Thirds
from untrusted import EndlessListing, Gain, MemoryHog, NoMethods


# Loading and reloading.


class Encoder(torch.nn.Module):
    """One processing method, encode, found by its "_params" alone (no forward, no listing)."""

    def __init__(self):
        super().__init__()
        self.encode_params = torch.tensor([1, 1, 1, 1])

    @torch.jit.export
    def encode(self, x):
        return x * 3.0


class ZeroRatio(Thirds):
    """Thirds with crush at output ratio 0, which no buffer can hold either."""

    def __init__(self):
        super().__init__()
        self.crush_params = torch.tensor([1, 1, 1, 0])


# Which methods a model lists. forward and encode are processing methods by their "_params"; mix
# is not. Each listing below replaces the fallback to the "_params" attributes, or fails to.


class ThreeMethods(torch.nn.Module):
    """No listing method."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.encode_params = torch.tensor([1, 2, 1, 2])

    def forward(self, x):
        return x

    @torch.jit.export
    def encode(self, x):
        return x

    @torch.jit.export
    def mix(self, x):
        return x


class EmptyListing(ThreeMethods):
    @torch.jit.export
    def get_methods(self) -> List[str]:
        return []


class TextListing(ThreeMethods):
    """A text where a list belongs."""

    @torch.jit.export
    def get_methods(self):
        return "mix"


class NamedListing(ThreeMethods):
    """Names taken as they are, "_params" or not."""

    @torch.jit.export
    def get_methods(self):
        return ["mix", "forward"]


class MixedListing(ThreeMethods):
    """A list that breaks off at a number."""

    @torch.jit.export
    def get_methods(self) -> List[Any]:
        names: List[Any] = ["encode", 3]
        return names


class RaisingListing(ThreeMethods):
    @torch.jit.export
    def get_methods(self) -> List[str]:
        assert False, "no list"
        return []


class ForwardParams(torch.nn.Module):
    """forward, listed, with forward_params of any value (a tensor of any shape, or a number)."""

    def __init__(self, forward_params):
        super().__init__()
        self.forward_params = forward_params

    def forward(self, x):
        return x

    @torch.jit.export
    def get_methods(self):
        return ["forward"]


class UnlistedMix(torch.nn.Module):
    """mix has four numbers but is not listed."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.mix_params = torch.tensor([1, 1, 1, 1])

    @torch.jit.export
    def get_methods(self):
        return ["forward"]

    def forward(self, x):
        return x

    @torch.jit.export
    def mix(self, x):
        return x


class TwoRatios(torch.nn.Module):
    """Two listed methods, m0 and m1, with the given "_params"."""

    def __init__(self, m0_params, m1_params):
        super().__init__()
        self.m0_params = m0_params
        self.m1_params = m1_params

    @torch.jit.export
    def m0(self, x):
        return x

    @torch.jit.export
    def m1(self, x):
        return x

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return ["m0", "m1"]


class NoneListed(torch.nn.Module):
    """A listing of no methods and nothing else."""

    @torch.jit.export
    def get_methods(self) -> List[str]:
        return []


# Which settings a model lists: gain is a setting by its "_params"; bias is not; the pair in the
# submodule is not visible from the top.


class Inner(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.depth = 3
        self.depth_params = torch.tensor([1])


class Settings(torch.nn.Module):
    """No listing method."""

    def __init__(self):
        super().__init__()
        self.gain = 1.0
        self.gain_params = torch.tensor([2])
        self.bias = 0.0
        self.inner = Inner()

    def forward(self, x):
        return x


class NamedSettings(Settings):
    @torch.jit.export
    def get_attributes(self):
        return ["bias", "depth"]


class EmptySettings(Settings):
    @torch.jit.export
    def get_attributes(self) -> List[str]:
        return []


class NumberSettings(Settings):
    """A number where a list belongs."""

    @torch.jit.export
    def get_attributes(self):
        return 7


class PlainGain(torch.nn.Module):
    """A gain without "_params": no setting."""

    def __init__(self):
        super().__init__()
        self.gain = 1.0

    def forward(self, x):
        return x


# Getters of gain, one per kind of value.


class IntegerGetter(NoMethods):
    @torch.jit.export
    def get_gain(self):
        return 3


class BooleanGetter(NoMethods):
    @torch.jit.export
    def get_gain(self):
        return True


class ListGetter(NoMethods):
    @torch.jit.export
    def get_gain(self):
        return [0.5, 1.0]


class TupleGetter(NoMethods):
    @torch.jit.export
    def get_gain(self):
        return (0.25, False, 7)


class TextGetter(NoMethods):
    @torch.jit.export
    def get_gain(self):
        return "loud"


class TensorGetter(NoMethods):
    @torch.jit.export
    def get_gain(self):
        return torch.ones(1)


class EmptyListGetter(NoMethods):
    @torch.jit.export
    def get_gain(self) -> List[int]:
        return []


class BrokenGetter(NoMethods):
    @torch.jit.export
    def get_gain(self) -> float:
        assert False, "broken getter"
        return 0.0


# Setters.


class TypedSetters(torch.nn.Module):
    """One setter per parameter type; each records what it received and counts its calls."""

    def __init__(self):
        super().__init__()
        self.calls = 0
        self.got_flag = False
        self.got_count = 0
        self.got_level = 0.0
        self.got_label = ""
        self.flag_params = torch.tensor([0])
        self.count_params = torch.tensor([1])
        self.level_params = torch.tensor([2])
        self.label_params = torch.tensor([3])

    def forward(self, x):
        return x

    @torch.jit.export
    def set_flag(self, flag: bool) -> int:
        self.got_flag = flag
        self.calls += 1
        return 0

    @torch.jit.export
    def set_count(self, count: int) -> int:
        self.got_count = count
        self.calls += 1
        return 0

    @torch.jit.export
    def set_level(self, level: float) -> int:
        self.got_level = level
        self.calls += 1
        return 0

    @torch.jit.export
    def set_label(self, label: str) -> int:
        self.got_label = label
        self.calls += 1
        return 0


class FailingSetters(torch.nn.Module):
    """One setting per way of failing (and truthy, which succeeds by returning True); every setter
    counts its calls. missing has "_params" but no setter, noparams a setter but no "_params",
    notensor a number for them, scalar a tensor of no dimension; badtype and badlater list type ids
    that do not exist."""

    def __init__(self):
        super().__init__()
        self.calls = 0
        self.missing_params = torch.tensor([2])
        self.notensor_params = 2
        self.badtype_params = torch.tensor([7])
        self.badlater_params = torch.tensor([2, 9])
        self.fails_params = torch.tensor([2])
        self.failsneg_params = torch.tensor([2])
        self.wide_params = torch.tensor([2])
        self.raises_params = torch.tensor([2])
        self.notint_params = torch.tensor([2])
        self.pair_params = torch.tensor([2, 1])
        self.truthy_params = torch.tensor([2])
        self.falsy_params = torch.tensor([2])
        self.scalar_params = torch.tensor(2)

    def forward(self, x):
        return x

    @torch.jit.export
    def set_noparams(self, v: float) -> int:
        self.calls += 1
        return 0

    @torch.jit.export
    def set_notensor(self, v: float) -> int:
        self.calls += 1
        return 0

    @torch.jit.export
    def set_badtype(self, v: float) -> int:
        self.calls += 1
        return 0

    @torch.jit.export
    def set_badlater(self, v: float, w: float) -> int:
        self.calls += 1
        return 0

    @torch.jit.export
    def set_fails(self, v: float) -> int:
        self.calls += 1
        return 1

    @torch.jit.export
    def set_failsneg(self, v: float) -> int:
        self.calls += 1
        return -1

    @torch.jit.export
    def set_wide(self, v: float) -> int:
        self.calls += 1
        return 4294967296

    @torch.jit.export
    def set_notint(self, v: float) -> float:
        self.calls += 1
        return 0.0

    @torch.jit.export
    def set_pair(self, v: float, w: int) -> int:
        self.calls += 1
        return 0

    @torch.jit.export
    def set_scalar(self, v: float) -> int:
        self.calls += 1
        return 0

    @torch.jit.export
    def set_truthy(self, v: float) -> bool:
        self.calls += 1
        return True

    @torch.jit.export
    def set_falsy(self, v: float) -> bool:
        self.calls += 1
        return False

    @torch.jit.export
    def set_raises(self, v: float) -> int:
        self.calls += 1
        assert False, "refused"
        return 0


class ResetSetter(torch.nn.Module):
    """A setter without parameters: its "_params" are empty."""

    def __init__(self):
        super().__init__()
        self.calls = 0
        self.reset_params = torch.empty(0, dtype=torch.long)

    def forward(self, x):
        return x

    @torch.jit.export
    def set_reset(self) -> int:
        self.calls += 1
        return 0


class PairSetter(torch.nn.Module):
    """A setter of a float and an integer, which keeps both."""

    def __init__(self):
        super().__init__()
        self.got_level = 0.0
        self.got_count = 0
        self.pair_params = torch.tensor([2, 1])

    def forward(self, x):
        return x

    @torch.jit.export
    def set_pair(self, level: float, count: int) -> int:
        self.got_level = level
        self.got_count = count
        return 0


# Errors and inference.


class RaisingForward(torch.nn.Module):
    """forward raises, so that the error carries the interpreter's traceback and source."""

    def forward(self, x):
        assert bool(x.sum() < 0), "gain must be positive"
        return x


class Inference(torch.nn.Module):
    """Methods that keep their input in `seen`, and methods that fail in every way a model can:
    stereo returns two channels where its params say one, odd one channel of 3 samples where they
    say two; ghost is listed but not defined, hidden defined but not listed."""

    def __init__(self):
        super().__init__()
        self.seen = torch.zeros(1)
        self.identity_params = torch.tensor([2, 1, 2, 1])
        self.decimate_params = torch.tensor([1, 2, 1, 2])
        self.hold_params = torch.tensor([1, 1, 1, 2])
        self.tag_params = torch.tensor([1, 1, 3, 1])
        self.mono_params = torch.tensor([1, 1, 1, 1])
        self.generate_params = torch.tensor([0, 2, 1, 2])
        self.pair_params = torch.tensor([1, 1, 1, 1])
        self.boom_params = torch.tensor([1, 1, 1, 1])
        self.short_params = torch.tensor([1, 1, 1, 1])
        self.stereo_params = torch.tensor([1, 1, 1, 1])
        self.wide_params = torch.tensor([1, 1, 1, 1])
        self.odd_params = torch.tensor([1, 1, 2, 1])
        self.ghost_params = torch.tensor([1, 1, 1, 1])
        self.hidden_params = torch.tensor([1, 1, 1, 1])

    @torch.jit.export
    def get_methods(self):
        return ["identity", "decimate", "hold", "tag", "mono", "generate", "pair", "boom", "short", "stereo", "wide",
                "odd", "ghost"]

    @torch.jit.export
    def identity(self, x):
        self.seen = x
        return x

    @torch.jit.export
    def decimate(self, x):
        self.seen = x
        return x

    @torch.jit.export
    def hold(self, x):
        self.seen = x
        return x[:, :, 4:]

    @torch.jit.export
    def tag(self, x):
        """Output channel c of batch b holds 10 * b + c."""
        rows = torch.arange(x.size(0)).view(-1, 1, 1).float() * 10.0
        cols = torch.arange(3).view(1, 3, 1).float()
        return rows + cols + x[:, 0:1, :] * 0.0

    @torch.jit.export
    def mono(self, x):
        return x

    @torch.jit.export
    def generate(self, x):
        """Counts 1, 2, ... over the time axis of its channel-less input."""
        self.seen = x
        return (torch.arange(x.size(2)).float() + 1.0).view(1, 1, -1).repeat(x.size(0), 1, 1)

    @torch.jit.export
    def pair(self, x):
        return (x, x)

    @torch.jit.export
    def boom(self, x):
        assert False, "model gave up"
        return x

    @torch.jit.export
    def short(self, x):
        return x[:, :, :256]

    @torch.jit.export
    def stereo(self, x):
        return torch.cat([x, x], 1)

    @torch.jit.export
    def wide(self, x):
        return x.double()

    @torch.jit.export
    def odd(self, x):
        return x[:, :, :3]

    @torch.jit.export
    def hidden(self, x):
        return x


# The test calls at load.


class MethodChecks(torch.nn.Module):
    """One listed method per warning of the test calls, in listed order, after two that pass; the
    model's smallest buffer is 4, the output ratio of halve."""

    def __init__(self):
        super().__init__()
        self.fine_params = torch.tensor([1, 1, 1, 1])
        self.halve_params = torch.tensor([1, 1, 1, 4])
        self.wide_params = torch.tensor([1, 1, 1, 1])
        self.count_params = torch.tensor([1, 1, 1, 1])
        self.mono_params = torch.tensor([1, 1, 2, 1])
        self.short_params = torch.tensor([1, 1, 1, 1])
        self.flat_params = torch.tensor([1, 1, 1, 1])
        self.pair_params = torch.tensor([1, 1, 1, 1])
        self.boom_params = torch.tensor([1, 1, 1, 1])
        self.ghost_params = torch.tensor([1, 1, 1, 1])
        self.bad_params = torch.tensor([1, 1, -1, 1])

    @torch.jit.export
    def get_methods(self):
        return ["fine", "halve", "wide", "count", "mono", "short", "flat", "pair", "boom", "ghost", "bad"]

    @torch.jit.export
    def fine(self, x):
        return x

    @torch.jit.export
    def halve(self, x):
        return x[:, :, :1]

    @torch.jit.export
    def wide(self, x):
        return x.double()

    @torch.jit.export
    def count(self, x):
        return x.long()

    @torch.jit.export
    def mono(self, x):
        return x

    @torch.jit.export
    def short(self, x):
        return x[:, :, :2]

    @torch.jit.export
    def flat(self, x):
        return x[0]

    @torch.jit.export
    def pair(self, x):
        return (x, x)

    @torch.jit.export
    def boom(self, x):
        assert False, "model gave up"
        return x

    @torch.jit.export
    def bad(self, x):
        return x


class CountingForward(torch.nn.Module):
    """Counts its calls in an attribute, which the test calls must leave as it was."""

    def __init__(self):
        super().__init__()
        self.calls = 0
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x):
        self.calls += 1
        return x


class ListedGhost(torch.nn.Module):
    """Works, but lists a method it does not define: loads with one warning."""

    def __init__(self):
        super().__init__()
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.ghost_params = torch.tensor([1, 1, 1, 1])

    @torch.jit.export
    def get_methods(self):
        return ["forward", "ghost"]

    def forward(self, x):
        return x


class TensorLevel(torch.nn.Module):
    """forward scales by the one-element tensor level, which set_level fills in place and which
    forward's calls count into the tensor calls in place: a model's tensors are updated where they
    are, by a setter on the command thread as by a method on a worker."""

    def __init__(self):
        super().__init__()
        self.level = torch.ones(1)
        self.calls = torch.zeros(1)
        self.level_params = torch.tensor([2])
        self.forward_params = torch.tensor([1, 1, 1, 1])

    @torch.jit.export
    def get_methods(self):
        return ["forward"]

    @torch.jit.export
    def get_attributes(self):
        return ["level"]

    def forward(self, x):
        self.calls.add_(1.0)
        return x * self.level

    @torch.jit.export
    def get_level(self) -> float:
        return float(self.level.item())

    @torch.jit.export
    def set_level(self, value: float) -> int:
        self.level.fill_(value)
        return 0


# Voices of one model: what each copies and what it shares.


class FilterStage(torch.nn.Module):
    """A convolution (weights) that remembers how many buffers it has filtered (state)."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(5)
        self.conv = torch.nn.Conv1d(1, 1, 3, padding=1)
        self.register_buffer("filtered", torch.zeros(1))

    def forward(self, x):
        self.filtered.add_(1.0)
        return self.conv(x)


class VoicedFilter(torch.nn.Module):
    """Weights and state at two depths: the stage's convolution and count, and a count of its own."""

    def __init__(self):
        super().__init__()
        self.stage = FilterStage()
        self.calls = 0
        self.forward_params = torch.tensor([1, 1, 1, 1])

    def forward(self, x):
        self.calls += 1
        return self.stage(x)


class CountingVoice(torch.nn.Module):
    """Outputs its input plus the number of buffers it has played, counted in a buffer tensor.
    With warm_up False it asks not to be called on a voice nobody hears."""

    def __init__(self, warm_up: bool = True):
        super().__init__()
        self.register_buffer("played", torch.zeros(1))
        self.forward_params = torch.tensor([1, 1, 1, 1])
        self.warm_up = warm_up

    def forward(self, x):
        self.played.add_(1.0)
        return x + self.played


# Reloading while other threads play: two models that agree on forward and gain but differ in
# every value and in their lists.


class Scaling(torch.nn.Module):
    """forward multiplies by gain; the setter of gain keeps its value in `last` only."""

    def __init__(self, factor: float):
        super().__init__()
        self.gain = factor
        self.last = 0.0
        self.gain_params = torch.tensor([2])
        self.forward_params = torch.tensor([1, 1, 1, 1])

    @torch.jit.export
    def get_methods(self):
        return ["forward"]

    @torch.jit.export
    def get_attributes(self):
        return ["gain"]

    def forward(self, x):
        return x * self.gain

    @torch.jit.export
    def get_gain(self) -> float:
        return self.gain

    @torch.jit.export
    def set_gain(self, value: float) -> int:
        self.last = value
        return 0


class ScalingWithExtra(Scaling):
    """Scaling with a second listed method, extra, at ratio 4."""

    def __init__(self, factor: float):
        super().__init__(factor)
        self.extra_params = torch.tensor([1, 4, 1, 4])

    @torch.jit.export
    def get_methods(self):
        return ["forward", "extra"]

    @torch.jit.export
    def extra(self, x):
        return x


def write(out_dir: str) -> None:
    models = [
        # loading: gain doubles and lists forward; doubler doubles, found by its "_params"
        ("gain", Gain()), ("doubler", Doubler()), ("encoder", Encoder()), ("thirds", Thirds()),
        ("zero_ratio", ZeroRatio()),
        # method lists
        ("methods_absent", ThreeMethods()), ("methods_empty", EmptyListing()), ("methods_text", TextListing()),
        ("methods_named", NamedListing()), ("methods_mixed", MixedListing()), ("methods_raises", RaisingListing()),
        ("unlisted_mix", UnlistedMix()),
        # forward_params of every shape
        ("params_four", ForwardParams(torch.tensor([1, 64, 1, 64]))),
        ("params_five", ForwardParams(torch.tensor([2, 4, 3, 8, 9]))),
        ("params_two", ForwardParams(torch.tensor([1, 64]))),
        ("params_four_by_two", ForwardParams(torch.ones(4, 2, dtype=torch.long))),
        ("params_scalar", ForwardParams(torch.tensor(4))),
        ("params_not_a_tensor", ForwardParams(4)),
        ("params_negative", ForwardParams(torch.tensor([1, 1, -1, 1]))),
        # the largest ratio: of an output, of an input, beside "_params" of two numbers, of nothing
        ("ratios_out_128", TwoRatios(torch.tensor([1, 64, 1, 64]), torch.tensor([2, 16, 2, 128]))),
        ("ratios_in_256", TwoRatios(torch.tensor([1, 256, 1, 2]), torch.tensor([2, 16, 2, 128]))),
        ("ratios_unusable", TwoRatios(torch.tensor([1, 64, 1, 64]), torch.tensor([1, 4096]))),
        ("ratios_none", NoneListed()),
        # setting lists and getters
        ("settings_absent", Settings()), ("settings_named", NamedSettings()), ("settings_empty", EmptySettings()),
        ("settings_number", NumberSettings()), ("plain_gain", PlainGain()), ("nomethods", NoMethods()),
        ("getter_integer", IntegerGetter()), ("getter_boolean", BooleanGetter()), ("getter_list", ListGetter()),
        ("getter_tuple", TupleGetter()), ("getter_text", TextGetter()), ("getter_tensor", TensorGetter()),
        ("getter_empty_list", EmptyListGetter()), ("getter_broken", BrokenGetter()),
        # setters
        ("typed_setters", TypedSetters()), ("failing_setters", FailingSetters()), ("reset_setter", ResetSetter()),
        ("pair_setter", PairSetter()), ("tensor_level", TensorLevel()),
        # errors, inference, test calls
        ("raising_forward", RaisingForward()), ("inference", Inference()), ("method_checks", MethodChecks()),
        ("counting_forward", CountingForward()),
        # voices
        ("voiced_filter", VoicedFilter()), ("counting_voice", CountingVoice()),
        ("counting_voice_unwarmed", CountingVoice(warm_up=False)),
        # reloading
        ("scaling_double", Scaling(2.0)), ("scaling_triple", ScalingWithExtra(3.0)),
        # the model checker
        ("identity", Identity()), ("listed_ghost", ListedGhost()), ("endless_listing", EndlessListing()),
        ("memory_hog", MemoryHog()),
    ]
    for name, module in models:
        torch.jit.script(module).save(os.path.join(out_dir, name + ".ts"))
