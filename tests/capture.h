// What a piece of code prints on standard error or standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

template <class F> std::string stderr_of(F &&body) {
    fflush(stderr);
    testing::internal::CaptureStderr();
    body();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

template <class F> std::string stdout_of(F &&body) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
