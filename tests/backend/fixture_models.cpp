/*
 * Builds a TorchScript module through chained calls and saves it into a temporary folder.
 * Attributes and submodules must be registered before the methods that use them, because each
 * method is compiled as it is added. Saved paths hold only while their ModelFolder lives.
 */
#include "tests/backend/fixture_models.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

ModelFolder::ModelFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tenz-backend-XXXXXX").string();
    // mkdtemp replaces the X's in place, so root can be taken from pattern only afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a folder for test models");
    root = pattern;
}

ModelFolder::~ModelFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(root, ignored);
}

std::string ModelFolder::file(const std::string& name) const { return root + "/" + name; }

ModelSource::ModelSource() : module("Model") { }

ModelSource& ModelSource::attribute(const std::string& name, const c10::IValue& value) {
    module.register_attribute(name, value.isTensor() ? c10::TensorType::get() : value.type(), value);
    return *this;
}

ModelSource& ModelSource::submodule(const std::string& name, const ModelSource& child) {
    module.register_module(name, child.module);
    return *this;
}

ModelSource& ModelSource::method(const std::string& source) {
    module.define(source);
    return *this;
}

std::string ModelSource::save(const ModelFolder& folder, const std::string& name) const {
    const std::string path = folder.file(name);
    module.save(path);
    return path;
}

at::Tensor params(std::initializer_list<int64_t> values) {
    // Copies the values, so the tensor outlives the list; params({1, 2}) has shape [2].
    return torch::tensor(at::ArrayRef<int64_t>(values), torch::kLong);
}

Printed capture_output(const std::function<void()>& code) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    code();
    Printed printed;
    printed.out = testing::internal::GetCapturedStdout();
    printed.err = testing::internal::GetCapturedStderr();
    return printed;
}
