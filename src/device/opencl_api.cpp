/*
 * Opens the OpenCL loader with dlopen and fills a table of function pointers for OpenCL calls to
 * go through. load_opencl asks opencl_loader_name which library to open, then has resolve look up
 * one entry point after another. A missing library or function throws before the table is
 * returned, so whoever holds a table can call its pointers without a null check.
 */
#include "device/opencl_api.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include "common/failure.hpp"

namespace dmcheck {
namespace {

constexpr const char* kWhatToInstall =
    "install your GPU's OpenCL driver, or pocl-opencl-icd to run on the CPU";

// Function is deduced from the table field passed as entry, so the looked-up address takes on the
// type declared in the OpenCL header.
template <typename Function>
void resolve(void* library, const std::string& loader, const char* name, Function& entry) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) {
    throw failure(exit_failure, "the OpenCL loader " + loader + " has no " + name +
                                    " (not OpenCL 1.2): " + kWhatToInstall);
  }
  // The cast accepts any signature, so nothing but the caller's pairing of name and field keeps
  // the pointer's type right.
  entry = reinterpret_cast<Function>(address);
}

}  // namespace

std::string opencl_loader_name() {
  const char* chosen = std::getenv("DMCHECK_OPENCL_LOADER");
  // A variable that is set but empty counts as unset; otherwise dlopen would be given an empty
  // name.
  return chosen != nullptr && *chosen != '\0' ? chosen : "libOpenCL.so.1";
}

std::shared_ptr<const opencl_api> load_opencl() {
  const std::string loader = opencl_loader_name();
  // Never unloaded: the ICD loader and the drivers keep their platforms in memory they do not
  // free when closed (LeakSanitizer saw 154 bytes for each dlclose of ocl-icd with PoCL, and
  // megabytes of PoCL's), and a second open would build them again.
  void* library = ::dlopen(loader.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    // dlerror clears its message when read, so it is called once and kept; it may also return
    // null, which must not be appended to a string.
    const char* reason = ::dlerror();
    throw failure(exit_failure, "cannot load the OpenCL loader " + loader + " (" +
                                    (reason != nullptr ? reason : "unknown reason") +
                                    "): " + kWhatToInstall);
  }
  auto api = std::make_shared<opencl_api>();
  // The deleter does nothing, so dropping the last owner of the table never calls dlclose.
  api->library = std::shared_ptr<void>(library, [](void*) {});
  // A new entry point needs both a field in opencl_api and a line here: a field left out would
  // stay null and crash at its first call.
  resolve(library, loader, "clGetPlatformIDs", api->GetPlatformIDs);
  resolve(library, loader, "clGetPlatformInfo", api->GetPlatformInfo);
  resolve(library, loader, "clGetDeviceIDs", api->GetDeviceIDs);
  resolve(library, loader, "clGetDeviceInfo", api->GetDeviceInfo);
  resolve(library, loader, "clCreateContext", api->CreateContext);
  resolve(library, loader, "clReleaseContext", api->ReleaseContext);
  resolve(library, loader, "clCreateCommandQueue", api->CreateCommandQueue);
  resolve(library, loader, "clReleaseCommandQueue", api->ReleaseCommandQueue);
  resolve(library, loader, "clCreateProgramWithSource", api->CreateProgramWithSource);
  resolve(library, loader, "clCreateProgramWithBinary", api->CreateProgramWithBinary);
  resolve(library, loader, "clBuildProgram", api->BuildProgram);
  resolve(library, loader, "clGetProgramInfo", api->GetProgramInfo);
  resolve(library, loader, "clGetProgramBuildInfo", api->GetProgramBuildInfo);
  resolve(library, loader, "clReleaseProgram", api->ReleaseProgram);
  resolve(library, loader, "clCreateKernel", api->CreateKernel);
  resolve(library, loader, "clReleaseKernel", api->ReleaseKernel);
  resolve(library, loader, "clSetKernelArg", api->SetKernelArg);
  resolve(library, loader, "clGetKernelWorkGroupInfo", api->GetKernelWorkGroupInfo);
  resolve(library, loader, "clCreateBuffer", api->CreateBuffer);
  resolve(library, loader, "clReleaseMemObject", api->ReleaseMemObject);
  resolve(library, loader, "clEnqueueWriteBuffer", api->EnqueueWriteBuffer);
  resolve(library, loader, "clEnqueueReadBuffer", api->EnqueueReadBuffer);
  resolve(library, loader, "clEnqueueNDRangeKernel", api->EnqueueNDRangeKernel);
  resolve(library, loader, "clFlush", api->Flush);
  resolve(library, loader, "clFinish", api->Finish);
  resolve(library, loader, "clWaitForEvents", api->WaitForEvents);
  resolve(library, loader, "clGetEventInfo", api->GetEventInfo);
  resolve(library, loader, "clReleaseEvent", api->ReleaseEvent);
  return api;
}

}  // namespace dmcheck
