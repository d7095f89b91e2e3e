// The OpenCL engine on this machine's first device for the OpenCL tests, or the reason there
// is none (the tests then skip).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/failure.hpp"
#include "engines/engine_opencl.hpp"

namespace dmcheck::testing {

struct opened_device {
  std::unique_ptr<batch_device> device;
  std::string why_not;  // the failure's message when there is no device
};

inline opened_device open_test_device() {
  opened_device out;
  try {
    out.device = open_opencl_engine(std::nullopt);
  } catch (const failure& error) {
    out.why_not = error.what();
  }
  return out;
}

// One engine shared by a test program's tests: each kernel width is built once.
inline opened_device& shared_test_device() {
  static opened_device device = open_test_device();
  return device;
}

#define DMCHECK_SKIP_WITHOUT_OPENCL(opened)                              \
  if ((opened).device == nullptr) {                                      \
    GTEST_SKIP() << "no OpenCL device to test on: " << (opened).why_not; \
  }

}  // namespace dmcheck::testing
