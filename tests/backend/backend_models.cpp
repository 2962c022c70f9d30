/*
 * Joins folder, name and ".ts" without checking that the file exists.
 */
#include "tests/backend/backend_models.hpp"

#include "tests/host/scripted_models.hpp"

std::string backend_model(const std::string& name) {
    static const std::string folder = tenz_test::scripted_models("backend");
    return folder + "/" + name + ".ts";
}
