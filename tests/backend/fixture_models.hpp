#pragma once
// Small TorchScript models for the backend tests, built in C++ and saved into a temporary folder
// that disappears with the test. Test thread only.
#include <torch/script.h>

#include <functional>
#include <string>

// A fresh folder under the system's temporary directory, removed with everything in it.
class ModelFolder {
public:
    ModelFolder();
    ~ModelFolder();
    ModelFolder(const ModelFolder&) = delete;
    ModelFolder& operator=(const ModelFolder&) = delete;

    std::string file(const std::string& name) const;

private:
    std::string root;
};

// Builds one module: attributes (tensors get the plain tensor type, so setters may replace them
// with any shape), methods in TorchScript source, saved under a name in a folder.
class ModelSource {
public:
    ModelSource();

    ModelSource& attribute(const std::string& name, const c10::IValue& value);
    ModelSource& submodule(const std::string& name, const ModelSource& child);
    ModelSource& method(const std::string& source);
    // Saves the module and returns the path of the file.
    std::string save(const ModelFolder& folder, const std::string& name) const;

    torch::jit::Module module;
};

// The "<name>_params" tensor of a processing method or a setter.
at::Tensor params(std::initializer_list<int64_t> values);

// What a piece of code wrote to the process's standard output and standard error.
struct Printed {
    std::string out;
    std::string err;
};
Printed capture_output(const std::function<void()>& code);
