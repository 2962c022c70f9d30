/*
 * Runs code between the start and end of gtest's capture of both streams.
 */
#include "tests/backend/captured_output.hpp"

#include <gtest/gtest.h>

Printed capture_output(const std::function<void()>& code) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Must return normally and not capture itself: gtest allows one capturer per stream.
    code();
    Printed printed;
    printed.out = testing::internal::GetCapturedStdout();
    printed.err = testing::internal::GetCapturedStderr();
    return printed;
}
