#pragma once
// The text of an exception caught with catch (...), for the messages the backend writes at its
// boundary. Any thread; waits on nothing.
#include <exception>
#include <string>

// True when TENZ_VERBOSE was set to anything but "" or "0" when the plug-in was loaded: messages
// then carry LibTorch's whole text (C++ frames, TorchScript source) instead of its reason alone.
bool verbose_messages();

// One line without a line end: the reason an exception gives. For LibTorch's errors that is the
// message without its C++ frames, and of a TorchScript traceback only its last line, which names
// the error the model raised ("ValueError: gain must be positive"). With `whole`, the complete
// text, over several lines. Never throws: a message that cannot be built gives "unknown error".
std::string exception_text(const std::exception_ptr& error, bool whole = verbose_messages()) noexcept;

// The reason line of a longer text, as exception_text takes it.
std::string reason_line(const std::string& text);

// LibTorch's reason for a file it cannot read as a model, with what to do when the file is a
// PyTorch archive that is no TorchScript (torch.save writes the same zip without code and
// constants, and LibTorch names only the record it missed); other reasons unchanged.
std::string unreadable_model_text(const std::string& reason);
