/*
 * Lists the machine's OpenCL devices by walking the platforms and, within each, its devices.
 * opencl_device_list loads the entry points once and shares that table with every device it
 * returns, so a device can be used after the listing ends. The helpers above it ask OpenCL for the
 * size or count first and for the data second, and turn error codes into failures through
 * check_opencl. opencl_devices runs the same listing and keeps just the descriptions.
 */
#include "device/opencl_devices.hpp"

#include "common/failure.hpp"
#include "device/opencl_error.hpp"

namespace dmcheck {
namespace {

// A string parameter of a platform or device, without the terminating NUL.
template <typename Object, typename Query>
std::string info_text(Query query, Object object, cl_uint parameter, const char* call) {
  // The first call asks for the length alone, the second fills a buffer of that length. The length
  // OpenCL reports includes the terminating NUL, which is trimmed afterwards.
  std::size_t size = 0;
  check_opencl(query(object, parameter, 0, nullptr, &size), call,
               "cannot read an OpenCL platform's or device's name");
  std::string text(size, '\0');
  check_opencl(query(object, parameter, size, text.data(), nullptr), call,
               "cannot read an OpenCL platform's or device's name");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Value must be the type OpenCL defines for the parameter: a smaller one makes the query fail, and
// a larger one would be filled only in part.
template <typename Value>
Value device_value(const opencl_api& api, cl_device_id device, cl_device_info parameter) {
  Value value{};
  check_opencl(api.GetDeviceInfo(device, parameter, sizeof value, &value, nullptr),
               "clGetDeviceInfo", "cannot read an OpenCL device's properties");
  return value;
}

// The type is a set of bits, so it is tested with & rather than ==. A GPU that is also the default
// device has the value 4 | 1 = 5 and still gives "GPU".
std::string type_name(cl_device_type type) {
  if (type & CL_DEVICE_TYPE_GPU) return "GPU";
  if (type & CL_DEVICE_TYPE_CPU) return "CPU";
  if (type & CL_DEVICE_TYPE_ACCELERATOR) return "accelerator";
  return "other";
}

std::vector<cl_platform_id> platforms(const opencl_api& api) {
  constexpr const char* kNone =
      "no OpenCL platform is installed: install your GPU's OpenCL driver, or pocl-opencl-icd to "
      "run on the CPU";
  cl_uint count = 0;
  const cl_int code = api.GetPlatformIDs(0, nullptr, &count);
  // The ICD loader says CL_PLATFORM_NOT_FOUND_KHR when it found no driver at all.
  if (code == -1001 || (code == CL_SUCCESS && count == 0)) {
    // A successful call that found zero platforms is reported under the not-found code too, since
    // a message ending in CL_SUCCESS would mislead.
    throw failure(exit_failure, std::string(kNone) + " (clGetPlatformIDs: " +
                                    opencl_error_name(code == CL_SUCCESS ? -1001 : code) + ")");
  }
  check_opencl(code, "clGetPlatformIDs", "cannot list the OpenCL platforms");
  std::vector<cl_platform_id> out(count);
  check_opencl(api.GetPlatformIDs(count, out.data(), nullptr), "clGetPlatformIDs",
               "cannot list the OpenCL platforms");
  return out;
}

}  // namespace

std::vector<opencl_device> opencl_device_list() {
  const std::shared_ptr<const opencl_api> api = load_opencl();
  std::vector<opencl_device> out;
  for (cl_platform_id platform : platforms(*api)) {
    const std::string platform_name =
        info_text(api->GetPlatformInfo, platform, CL_PLATFORM_NAME, "clGetPlatformInfo");
    cl_uint count = 0;
    const cl_int code = api->GetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count);
    // A platform without devices is passed over, so one driver with no hardware does not hide the
    // devices of the others. Other error codes do end the whole listing.
    if (code == CL_DEVICE_NOT_FOUND || (code == CL_SUCCESS && count == 0)) continue;
    check_opencl(code, "clGetDeviceIDs",
                 "cannot list the devices of OpenCL platform " + platform_name);
    std::vector<cl_device_id> ids(count);
    check_opencl(api->GetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr),
                 "clGetDeviceIDs", "cannot list the devices of OpenCL platform " + platform_name);
    for (cl_device_id id : ids) {
      opencl_device device{api, platform, id, {}};
      opencl_device_info& info = device.info;
      // Taken before the push_back, so the index equals the device's position in out. It runs on
      // across platforms: after a platform with two devices, the next platform's first device gets
      // 2.
      info.index = static_cast<unsigned>(out.size());
      info.platform = platform_name;
      info.type = type_name(device_value<cl_device_type>(*api, id, CL_DEVICE_TYPE));
      info.name = info_text(api->GetDeviceInfo, id, CL_DEVICE_NAME, "clGetDeviceInfo");
      info.driver_version = info_text(api->GetDeviceInfo, id, CL_DRIVER_VERSION, "clGetDeviceInfo");
      info.compute_units = device_value<cl_uint>(*api, id, CL_DEVICE_MAX_COMPUTE_UNITS);
      info.global_memory_bytes = device_value<cl_ulong>(*api, id, CL_DEVICE_GLOBAL_MEM_SIZE);
      out.push_back(std::move(device));
    }
  }
  return out;
}

std::vector<opencl_device_info> opencl_devices() {
  std::vector<opencl_device_info> out;
  for (const opencl_device& device : opencl_device_list()) out.push_back(device.info);
  return out;
}

}  // namespace dmcheck
