// The OpenCL kernels' source (engines/opencl/montgomery.cl), put into the program at build
// time by CMake (cmake/embed_text.cmake), so that nothing has to be found at run time.
#pragma once

#include <string_view>

namespace dmcheck {

std::string_view opencl_kernel_source();

}  // namespace dmcheck
