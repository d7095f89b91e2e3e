#include "app/device_use.hpp"

#include <algorithm>
#include <string>

#include "common/failure.hpp"
#include "engines/engine_table.hpp"
#if DMCHECK_HAVE_OPENCL
#include "device/opencl_devices.hpp"
#include "engines/engine_opencl.hpp"
#endif

namespace dmcheck {
namespace {

// A candidate list is printed, not tested: it needs no device.
bool needs_device(const options& opts) {
  return entry_of(opts.engine).on_device && !opts.range.print_candidates;
}

[[maybe_unused]] failure not_built() {
  return failure(exit_failure,
                 "this dmcheck was built without the OpenCL engine (no CL/cl.h at its build): "
                 "build it with opencl-c-headers installed");
}

}  // namespace

#if DMCHECK_HAVE_OPENCL

int list_devices(std::FILE* out) {
  const std::vector<opencl_device_info> devices = opencl_devices();
  if (devices.empty()) {
    throw failure(exit_failure,
                  "the OpenCL platforms of this machine have no device: install your GPU's "
                  "OpenCL driver, or pocl-opencl-icd to run on the CPU");
  }
  // open_opencl_engine's choice without --device.
  const auto gpu = std::find_if(devices.begin(), devices.end(),
                                [](const opencl_device_info& d) { return d.type == "GPU"; });
  const unsigned chosen = gpu != devices.end() ? gpu->index : devices.front().index;
  for (const opencl_device_info& d : devices) {
    std::fprintf(out, "%u: %s %s (%s), driver %s, %u compute units, %llu MiB%s\n", d.index,
                 d.type.c_str(), d.name.c_str(), d.platform.c_str(), d.driver_version.c_str(),
                 d.compute_units, static_cast<unsigned long long>(d.global_memory_bytes >> 20),
                 d.index == chosen ? ", the default" : "");
  }
  return exit_complete;
}

std::unique_ptr<batch_device> open_device(const options& opts) {
  if (!needs_device(opts)) return nullptr;
  return open_opencl_engine(opts.device);
}

#else

int list_devices(std::FILE*) {
  throw not_built();
}

std::unique_ptr<batch_device> open_device(const options& opts) {
  if (!needs_device(opts)) return nullptr;
  throw not_built();
}

#endif

}  // namespace dmcheck
