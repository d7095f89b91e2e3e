// A device's context, queue and programs, and the cache of program binaries that lets a second
// run skip the driver's compiler (PoCL on LLVM 15: 0.7 s and 225 MB cold, 0.03 s cached).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "device/opencl_devices.hpp"

namespace dmcheck {

// OpenCL objects, released through the loader when the last owner lets go; each keeps the
// loader open.
using opencl_context = std::shared_ptr<std::remove_pointer_t<cl_context>>;
using opencl_queue = std::shared_ptr<std::remove_pointer_t<cl_command_queue>>;
using opencl_program_ref = std::shared_ptr<std::remove_pointer_t<cl_program>>;
using opencl_kernel = std::shared_ptr<std::remove_pointer_t<cl_kernel>>;
using opencl_buffer = std::shared_ptr<std::remove_pointer_t<cl_mem>>;
using opencl_event = std::shared_ptr<std::remove_pointer_t<cl_event>>;

opencl_context create_opencl_context(const opencl_device& device);
opencl_queue create_opencl_queue(const opencl_device& device, const opencl_context& context);
// Throws a failure that names the device and says it is out of memory when it is.
opencl_buffer create_opencl_buffer(const opencl_device& device, const opencl_context& context,
                                   cl_mem_flags flags, std::size_t bytes);
opencl_kernel create_opencl_kernel(const opencl_device& device, const opencl_program_ref& program,
                                   const char* name);
// Owns an event an enqueue call returned (null stays null).
opencl_event own_opencl_event(const opencl_device& device, cl_event event);

// Where program binaries are kept: $XDG_CACHE_HOME/dmcheck/opencl, else
// $HOME/.cache/dmcheck/opencl; empty when neither variable names an absolute directory.
std::string opencl_cache_directory();

// The cache file of a program: its name is the SHA-256 of everything the binary depends on
// (platform, device, driver version, source and build options).
std::string opencl_cache_file(const std::string& directory, const opencl_device& device,
                              std::string_view source, std::string_view options);

struct opencl_built_program {
  opencl_program_ref program;
  bool from_cache = false;  // loaded from cache_file rather than compiled
};

// The program of source built with options for the device: from cache_file when that holds a
// binary the driver takes, else compiled from source and then stored there (atomically, so a
// concurrent run reads the old file or the new; a cache that cannot be written only costs the
// next run the compile). An empty cache_file: no cache. A source that does not build throws a
// failure with the driver's build log.
opencl_built_program build_opencl_program(const opencl_device& device,
                                          const opencl_context& context, std::string_view source,
                                          const std::string& options,
                                          const std::string& cache_file);

}  // namespace dmcheck
