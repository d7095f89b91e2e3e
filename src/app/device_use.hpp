// The command line's side of the device engines: dmcheck devices, and the device a run with
// --engine opencl (and --device N) gets, opened before any work.
#pragma once

#include <cstdio>
#include <memory>

#include "app/options.hpp"
#include "engines/batch_device.hpp"

namespace dmcheck {

// Writes a line per OpenCL device to out and returns the exit status; throws failure
// (status 1) without a loader, a platform or a device.
int list_devices(std::FILE* out);

// The device of the run's engine, or nullptr for a CPU engine and for --print-candidates. Throws
// failure (status 1) when it cannot be had: no loader, no platform, no device, an index out of
// range, or a dmcheck built without the OpenCL engine.
std::unique_ptr<batch_device> open_device(const options& opts);

}  // namespace dmcheck
