// The OpenCL platforms and devices of this machine, numbered as --device takes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/opencl_api.hpp"

namespace dmcheck {

struct opencl_device_info {
  unsigned index = 0;    // as --device takes it, over all platforms in order
  std::string platform;  // the platform's name
  std::string type;      // "GPU", "CPU", "accelerator" (or "other")
  std::string name;
  std::string driver_version;
  unsigned compute_units = 0;
  std::uint64_t global_memory_bytes = 0;
};

// A device with the loader that serves it, for the program helpers (opencl_program.hpp).
struct opencl_device {
  std::shared_ptr<const opencl_api> api;
  cl_platform_id platform = nullptr;
  cl_device_id id = nullptr;
  opencl_device_info info;
};

// Every device of every platform, in the order the loader lists them. Throws a failure
// (status 1) that says what to install when there is no loader or no platform; platforms
// without a device are left out (the list may then be empty).
std::vector<opencl_device> opencl_device_list();

// The same, described.
std::vector<opencl_device_info> opencl_devices();

}  // namespace dmcheck
