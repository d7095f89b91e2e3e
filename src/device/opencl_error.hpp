// OpenCL's error codes as the names a user can look up, and the failure that carries one.
#pragma once

#include <string>
#include <string_view>

#include "device/opencl_api.hpp"

namespace dmcheck {

// "CL_OUT_OF_RESOURCES" for -5, "OpenCL error -9999" for a code it does not know.
std::string opencl_error_name(cl_int code);

// Throws failure(exit_failure, "WHAT (CALL: NAME)") unless code is CL_SUCCESS.
void check_opencl(cl_int code, std::string_view call, std::string_view what);

}  // namespace dmcheck
