// The OpenCL loader (libOpenCL.so.1, the ICD loader that finds the installed drivers), opened
// at run time rather than linked: a binary linked against it would not start at all on a
// machine without it, and every other engine must run there.
#pragma once

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <memory>
#include <string>

namespace dmcheck {

// The entry points the program calls, by the loader's own declarations.
struct opencl_api {
  decltype(&::clGetPlatformIDs) GetPlatformIDs = nullptr;
  decltype(&::clGetPlatformInfo) GetPlatformInfo = nullptr;
  decltype(&::clGetDeviceIDs) GetDeviceIDs = nullptr;
  decltype(&::clGetDeviceInfo) GetDeviceInfo = nullptr;
  decltype(&::clCreateContext) CreateContext = nullptr;
  decltype(&::clReleaseContext) ReleaseContext = nullptr;
  decltype(&::clCreateCommandQueue) CreateCommandQueue = nullptr;
  decltype(&::clReleaseCommandQueue) ReleaseCommandQueue = nullptr;
  decltype(&::clCreateProgramWithSource) CreateProgramWithSource = nullptr;
  decltype(&::clCreateProgramWithBinary) CreateProgramWithBinary = nullptr;
  decltype(&::clBuildProgram) BuildProgram = nullptr;
  decltype(&::clGetProgramInfo) GetProgramInfo = nullptr;
  decltype(&::clGetProgramBuildInfo) GetProgramBuildInfo = nullptr;
  decltype(&::clReleaseProgram) ReleaseProgram = nullptr;
  decltype(&::clCreateKernel) CreateKernel = nullptr;
  decltype(&::clReleaseKernel) ReleaseKernel = nullptr;
  decltype(&::clSetKernelArg) SetKernelArg = nullptr;
  decltype(&::clGetKernelWorkGroupInfo) GetKernelWorkGroupInfo = nullptr;
  decltype(&::clCreateBuffer) CreateBuffer = nullptr;
  decltype(&::clReleaseMemObject) ReleaseMemObject = nullptr;
  decltype(&::clEnqueueWriteBuffer) EnqueueWriteBuffer = nullptr;
  decltype(&::clEnqueueReadBuffer) EnqueueReadBuffer = nullptr;
  decltype(&::clEnqueueNDRangeKernel) EnqueueNDRangeKernel = nullptr;
  decltype(&::clFlush) Flush = nullptr;
  decltype(&::clFinish) Finish = nullptr;
  decltype(&::clWaitForEvents) WaitForEvents = nullptr;
  decltype(&::clGetEventInfo) GetEventInfo = nullptr;
  decltype(&::clReleaseEvent) ReleaseEvent = nullptr;

  // The library's handle (the library stays loaded until the process ends).
  std::shared_ptr<void> library;
};

// The name of the loader the program opens: libOpenCL.so.1, or for tests the value of the
// environment variable DMCHECK_OPENCL_LOADER when it is set (a missing file there stands for a
// machine without the loader).
std::string opencl_loader_name();

// Opens the loader and resolves every entry point; throws a failure (status 1) that says what
// to install when the library or one of its functions is missing.
std::shared_ptr<const opencl_api> load_opencl();

}  // namespace dmcheck
