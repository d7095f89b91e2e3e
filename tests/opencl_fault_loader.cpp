// A stand-in for the OpenCL loader that makes the device fail mid-run: dmcheck opens it in the
// loader's place (DMCHECK_OPENCL_LOADER=path of this library). It is linked against the real
// loader, so every OpenCL function it does not define is the real one (dlsym looks through a
// library's dependencies); it defines clWaitForEvents, which waits as usual the first N times,
// N = DMCHECK_TEST_OPENCL_WAITS, and then fails with CL_OUT_OF_RESOURCES, as a device that
// was lost or ran out of resources does.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<long> waits{0};

}  // namespace

extern "C" CL_API_ENTRY cl_int CL_API_CALL clWaitForEvents(cl_uint count, const cl_event* events) {
  using wait_function = cl_int (*)(cl_uint, const cl_event*);
  const auto real = reinterpret_cast<wait_function>(::dlsym(RTLD_NEXT, "clWaitForEvents"));
  const char* allowed = std::getenv("DMCHECK_TEST_OPENCL_WAITS");
  if (allowed != nullptr && waits.fetch_add(1) >= std::atol(allowed)) return CL_OUT_OF_RESOURCES;
  return real(count, events);
}
