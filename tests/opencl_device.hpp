// The OpenCL engine on this machine's first device for the OpenCL tests, or the reason there
// is none (the tests then skip).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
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

// Sets an environment variable for the scope of the object (the tests of one program run one
// at a time).
class scoped_environment {
 public:
  scoped_environment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scoped_environment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  scoped_environment(const scoped_environment&) = delete;
  scoped_environment& operator=(const scoped_environment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

#define DMCHECK_SKIP_WITHOUT_OPENCL(opened)                              \
  if ((opened).device == nullptr) {                                      \
    GTEST_SKIP() << "no OpenCL device to test on: " << (opened).why_not; \
  }

}  // namespace dmcheck::testing
