"""Model files that crash LibTorch 1.13 (Debian's) inside torch::jit::load, found by the archive
fuzzer. They are rebuilt from the fuzz set's valid archives rather than kept as binaries: fuzz.py's
write calls generate() into its folder's known_crashes/.

  libtorch-class-constant.ts  the settings fixture with one byte of its code changed
      (`__buffers__` spelled `__bmffers__`). Alone in a process it raises "... is not a valid
      Expr"; loaded after any other model it crashes (SIGSEGV in
      ScriptTypeParser::parseClassConstant). A server has loaded a model before, so the
      checker's children load a harmless model first, to crash where the server would.
  libtorch-debug-pickle.ts  the conv fixture with a syntax error in its convolution code and a
      damaged debug pickle of that code: while the error message is being made, the debug
      pickle's source ranges are read and LibTorch frees an invalid pointer (abort, "free():
      invalid size"), whether or not a model was loaded before.
  libtorch-error-report.ts  the conv fixture returning an undefined name, with its debug pickle
      cut to 9 bytes. The compile error is raised as torch::jit::ErrorReport; asking it for its
      text (what(), which must not throw) reads the damaged debug pickle, throws, and ends the
      process (std::terminate). A caller that never asks for the text survives.

The server survives all three: its model checker loads each file in a child process first, and the
child dies in the server's place (tests/server/test_untrusted_models.py loads each of them over a
playing model on both servers).
"""
import base64
import os

import broken_models

# The code member of LibTorch's Conv1d in the conv archive.
CONV_CLASS = b"class Conv1d(Module):"
# The damaged debug pickle of that member, as the fuzzer left it (1095 bytes).
DAMAGED_DEBUG_PICKLE = """
gAJYGAAAAEZPUk1BVF9XSVRIX1NUUklOR19UQUJMRXEAKFgAAAAAcQFYMAAAACAgICBkZWYgZm9yd2FyZChzZWxmLCBpbodL
AodNPwFoCEspSzOHSwGHTUABaAdLAEsAh0sAh3RxCYcuLABjb252L2NvZGUvX190b3JjaF9fL3RvcmNoL25uL21vZHVsZXMv
Y29udi5wedwDAABjbGFzcyBDb252MWQoTW9kdWxlKToKICBfX3BhcmFtZXRlcnNfXyA9IFsid2VpZ2h0IiwgImJpYXMiLCBd
CiAgX19idWZmZXJzX18gPSBbXQogIHdlaWdodCA6IFRlbnNvcgogIGJpYXMgOiBPcHRpb25hbFtUZW5zb3JdCiAgdHJhaW5p
bmcgOiBib29sCiAgX2lzX2Z1bGxfYmFja3dhcmRfaG9vayA6IE5vbmVUeXBlCiAgdHJhbnNwb3NlZCA6IGJvb2wKICBfcmV2
ZXJzZWRfcGFkZGluZ19yZXBlYXRlZF90d2ljZSA6IExpc3RbaW50XQogIHBhZGRpbmcgOiBGaW5hbGYuX3JldmVyc2VkX3Bh
ZGRpbmdfcmVwZWF0ZWRfdHdpY2UsIG1vZGU9c2VsZi5wYWRkaW5nX21vZGUpLApxB1g3AAAAICAgICAgICAgICAgICAgICAg
ICAgICAgICAgIHdlaWdodCwgYmlhcywgc2VsZi5zdHJpZGUsCnEIWEQAAAAgICAgICAgICAgICAgICAgICAgICAgICAgICAg
X3NpbmdsZSgwKSwgc2VsZi5kaWxhdGlvbiwgc2VsZi5ncm91cHMpCnEJWDoAAAAgICAgICAgIHJldHVybiBGLmNvbnYxZChp
bnB1dCwgd2VpZ2h0LCBiaWFzLCBzZWxmLnN0cmlkZSwKcQpYQgAAACAgICAgICAgICAgICAgICAgICAgICAgIHNlbGYucGFk
ZGluZywgc2VsZi5kaWxhdGlvbiwgc2VsZi5ncm91cHMpCnELdHEMKEsAY3RvcmNoLmppdC5fcGlja2xlCmJ1aWxkX2ludGxp
c3QKcQ0oXShldFJLAEsAh3EOSwBLAIdLAIdNwQJoDShdKEsBSwJLAGV0UksDTTgBh3EPSz9LUYdLA4dN9gJoDksASwCHSwCH
TZQDaA0oXShLBEsFSwZLB0sISwlLCksAZXRSSwNNMAGHcRBNcAFNeAGHSwSHTb8DaA5LAEsAh0sAh03AA2gQTY4BTZkBh0sF
h03BA2gOSwBLAIdLAIdNwgNoEE1wAU14AYdLBIdNxANoDksASwCHSwCHTcUDaBBNjgFNmQGHSwWHTcYDaA5LAEsAh0sAh03H
A2gQTXABTXgBh0sEh03JA2gOSwBLAIdLAIdNygNoEE2OAU2ZAYdLBYdNywNoDksASwCHSwCHTcwDaBBNcAFNeAGHSwSHTc4D
aA5LAEsAh0sAh3RxEYcu
"""


def code_member(entries, class_line):
    """The name of the code member that defines a class. Found by its content, not by its name or
    place: where a class's code lands in the archive follows the module it was scripted from."""
    found = [m for m, d in entries if "/code/" in m and m.endswith(".py") and class_line in d]
    if len(found) != 1:
        raise ValueError("%d code members hold %r: the fixture changed" % (len(found), class_line))
    return found[0]


def replaced(entries, name, old, new):
    out = []
    for member, data in entries:
        if member == name:
            if old not in data:
                raise ValueError("%s no longer holds %r: the fixture changed" % (name, old))
            data = data.replace(old, new, 1)
        out.append((member, data))
    return out


def generate(archive_dir, out_dir):
    """Writes the reproducers made from the archives in archive_dir; returns their file names."""
    os.makedirs(out_dir, exist_ok=True)
    settings = broken_models.members(os.path.join(archive_dir, "settings.ts"))
    settings_code = code_member(settings, b"class Settings(Module):")
    with open(os.path.join(out_dir, "libtorch-class-constant.ts"), "wb") as f:
        f.write(broken_models.pack(replaced(settings, settings_code, b"__buffers__", b"__bmffers__")))
    conv = broken_models.members(os.path.join(archive_dir, "conv.ts"))
    conv_code = code_member(conv, CONV_CLASS)
    conv = replaced(conv, conv_code, b"def _conv_forward(self", b"def _conv_torch.diself")
    debug = base64.b64decode("".join(DAMAGED_DEBUG_PICKLE.split()))
    conv = [(m, debug if m == conv_code + ".debug_pkl" else d) for m, d in conv]
    with open(os.path.join(out_dir, "libtorch-debug-pickle.ts"), "wb") as f:
        f.write(broken_models.pack(conv))
    conv = broken_models.members(os.path.join(archive_dir, "conv.ts"))
    conv = replaced(conv, conv_code, b"    return _1\n", b"    return W1\n")
    conv = [(m, d[:9] if m == conv_code + ".debug_pkl" else d) for m, d in conv]
    with open(os.path.join(out_dir, "libtorch-error-report.ts"), "wb") as f:
        f.write(broken_models.pack(conv))
    return ["libtorch-class-constant.ts", "libtorch-debug-pickle.ts", "libtorch-error-report.ts"]
