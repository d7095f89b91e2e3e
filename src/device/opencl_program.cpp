/*
 * Creates OpenCL objects for a device and wraps each in a shared_ptr that releases it, and builds
 * programs with a cache of binaries on disk. A caller makes a context first, then queues, buffers
 * and programs in it, and kernels from a built program. build_opencl_program tries the cached
 * binary first; whatever goes wrong there leads to a compile from source, after which the new
 * binary is stored. Cache trouble is thus never an error, while a failed OpenCL creation or source
 * build throws.
 */
#include "device/opencl_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/bounded_read.hpp"
#include "common/failure.hpp"
#include "common/file_replace.hpp"
#include "common/sha256.hpp"
#include "common/unique_fd.hpp"
#include "device/opencl_error.hpp"

namespace dmcheck {
namespace {

// A cache file: this line, the SHA-256 of the binary in hexadecimal and a newline, then the
// binary. The digest keeps a file that something else truncated or changed from the driver.
constexpr std::string_view kCacheMagic = "dmcheck-opencl-binary 1\n";
// Larger files are not read (PoCL's binaries of these kernels: about 30 KB).
constexpr std::size_t kMostCacheBytes = std::size_t{64} << 20;

// The high four bits come first, so byte 0xa7 gives "a7", and the 32 bytes give 64 characters. The
// cache header relies on that length.
std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string device_words(const opencl_device& device) {
  return "device " + device.info.name;
}

// mkdir -p with mode 0700 (a cache is private); false when a step fails.
bool make_directories(const std::string& path) {
  // Each turn creates the path up to the next slash: for "/home/u/.cache" these are "/home",
  // "/home/u" and the full path. When no slash is left, substr takes the whole path and the loop
  // ends after that turn. The search starts past the leading slash, so no empty prefix is tried.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir also reports EEXIST when the name belongs to a regular file, so the final path is
  // checked to be a directory.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The binary a cache file holds, or empty when it is missing, unreadable or not intact.
std::string read_cached_binary(const std::string& file) {
  // With O_NONBLOCK, opening a FIFO found under this name returns at once instead of waiting for a
  // writer.
  const unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return {};
  struct stat status {};
  // The check is made on the open descriptor, not the path, so it concerns the very file that is
  // read next.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  std::string text;
  if (read_bounded(fd.get(), text, kMostCacheBytes) != 0) return {};
  // The magic line has 24 bytes, and 64 digits with a newline make 65, so the header is 89 bytes:
  // the digest is at 24 to 87, the newline at 88 and the binary from 89 on. A file of 89 bytes or
  // fewer is refused, so an empty result always means there is no usable binary.
  const std::size_t header = kCacheMagic.size() + 65;
  if (text.size() <= header || text.compare(0, kCacheMagic.size(), kCacheMagic) != 0 ||
      text[header - 1] != '\n') {
    return {};
  }
  std::string binary = text.substr(header);
  if (hex(sha256(binary)) != text.substr(kCacheMagic.size(), 64)) return {};
  return binary;
}

// Failures are dropped on purpose: the program is already built, and the cache only saves time for
// later runs.
void store_cached_binary(const std::string& file, const std::string& binary) {
  if (!make_directories(directory_of(file))) return;
  const std::string text = std::string(kCacheMagic) + hex(sha256(binary)) + "\n" + binary;
  // A temporary name of this process's own: two runs may store the same program at once.
  const std::string temporary = file + "." + std::to_string(::getpid()) + ".tmp";
  replace_file(temporary, file, text);
}

// Does not throw on a failed query but returns a placeholder, so the build failure it is quoted in
// still reaches the user.
std::string build_log(const opencl_device& device, cl_program program) {
  std::size_t size = 0;
  if (device.api->GetProgramBuildInfo(program, device.id, CL_PROGRAM_BUILD_LOG, 0, nullptr,
                                      &size) != CL_SUCCESS) {
    return "(no build log)";
  }
  std::string log(size, '\0');
  if (device.api->GetProgramBuildInfo(program, device.id, CL_PROGRAM_BUILD_LOG, size, log.data(),
                                      nullptr) != CL_SUCCESS) {
    return "(no build log)";
  }
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log.empty() ? "(empty build log)" : log;
}

// The deleter holds its own copy of the api pointer, so the function table outlives the program
// even when the device object is gone. The other wrappers in this file do the same.
opencl_program_ref own_program(const opencl_device& device, cl_program program) {
  auto api = device.api;
  return opencl_program_ref(program, [api](cl_program p) { api->ReleaseProgram(p); });
}

// The program from a cached binary, or null when the driver does not take it.
opencl_program_ref program_from_binary(const opencl_device& device, const opencl_context& context,
                                       const std::string& binary, const std::string& options) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(binary.data());
  const std::size_t size = binary.size();
  // status tells whether the binary was accepted for this device, code whether the call as a whole
  // succeeded; both have to be checked.
  cl_int status = CL_SUCCESS, code = CL_SUCCESS;
  cl_program program = device.api->CreateProgramWithBinary(context.get(), 1, &device.id, &size,
                                                           &bytes, &status, &code);
  if (program == nullptr || code != CL_SUCCESS) return nullptr;
  // Owned before the remaining checks, so that each early return below releases the program.
  opencl_program_ref owned = own_program(device, program);
  if (status != CL_SUCCESS) return nullptr;
  // OpenCL requires a build even for a program made from a binary before kernels can be created
  // from it.
  if (device.api->BuildProgram(program, 1, &device.id, options.c_str(), nullptr, nullptr) !=
      CL_SUCCESS) {
    return nullptr;
  }
  return owned;
}

// OpenCL answers both queries with one array entry per device of the program. A single size and a
// single pointer are enough because the contexts made here hold exactly one device; with more,
// these buffers would be too small.
std::string program_binary(const opencl_device& device, cl_program program) {
  std::size_t size = 0;
  if (device.api->GetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr) !=
          CL_SUCCESS ||
      size == 0) {
    return {};
  }
  std::string binary(size, '\0');
  // CL_PROGRAM_BINARIES expects an array of destination pointers, so the query gets the address of
  // this pointer and writes the binary to where it points.
  unsigned char* where = reinterpret_cast<unsigned char*>(binary.data());
  if (device.api->GetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof where, &where, nullptr) !=
      CL_SUCCESS) {
    return {};
  }
  return binary;
}

}  // namespace

opencl_context create_opencl_context(const opencl_device& device) {
  // The property list is pairs of name and value ended by a 0; it ties the context to the platform
  // the device came from.
  const cl_context_properties properties[] = {
      CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(device.platform), 0};
  cl_int code = CL_SUCCESS;
  cl_context context =
      device.api->CreateContext(properties, 1, &device.id, nullptr, nullptr, &code);
  // Checked before wrapping: a shared_ptr with its own deleter runs it even for a null pointer, so
  // a failed creation would otherwise end in a release of null.
  check_opencl(code, "clCreateContext", "cannot open OpenCL " + device_words(device));
  auto api = device.api;
  return opencl_context(context, [api](cl_context c) { api->ReleaseContext(c); });
}

opencl_queue create_opencl_queue(const opencl_device& device, const opencl_context& context) {
  cl_int code = CL_SUCCESS;
  // The 0 asks for no queue properties, so commands run in order and without profiling.
  cl_command_queue queue = device.api->CreateCommandQueue(context.get(), device.id, 0, &code);
  check_opencl(code, "clCreateCommandQueue", "cannot open OpenCL " + device_words(device));
  auto api = device.api;
  return opencl_queue(queue, [api](cl_command_queue q) { api->ReleaseCommandQueue(q); });
}

opencl_buffer create_opencl_buffer(const opencl_device& device, const opencl_context& context,
                                   cl_mem_flags flags, std::size_t bytes) {
  cl_int code = CL_SUCCESS;
  cl_mem buffer = device.api->CreateBuffer(context.get(), flags, bytes, nullptr, &code);
  // These codes all mean that a buffer of this size cannot be had, so the message gives the size.
  // None of them is CL_SUCCESS, so the check inside throws, and the one below handles the other
  // codes.
  if (code == CL_MEM_OBJECT_ALLOCATION_FAILURE || code == CL_OUT_OF_RESOURCES ||
      code == CL_OUT_OF_HOST_MEMORY || code == CL_INVALID_BUFFER_SIZE) {
    check_opencl(code, "clCreateBuffer",
                 "OpenCL " + device_words(device) + " is out of memory for a buffer of " +
                     std::to_string(bytes) + " bytes");
  }
  check_opencl(code, "clCreateBuffer", "cannot allocate memory on OpenCL " + device_words(device));
  auto api = device.api;
  return opencl_buffer(buffer, [api](cl_mem m) { api->ReleaseMemObject(m); });
}

opencl_kernel create_opencl_kernel(const opencl_device& device, const opencl_program_ref& program,
                                   const char* name) {
  cl_int code = CL_SUCCESS;
  cl_kernel kernel = device.api->CreateKernel(program.get(), name, &code);
  check_opencl(
      code, "clCreateKernel",
      std::string("cannot find the OpenCL kernel ") + name + " for " + device_words(device));
  auto api = device.api;
  return opencl_kernel(kernel, [api](cl_kernel k) { api->ReleaseKernel(k); });
}

opencl_event own_opencl_event(const opencl_device& device, cl_event event) {
  // An empty shared_ptr is returned without a deleter, which would otherwise run on the null
  // event.
  if (event == nullptr) return nullptr;
  auto api = device.api;
  return opencl_event(event, [api](cl_event e) { api->ReleaseEvent(e); });
}

std::string opencl_cache_directory() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // A relative value is skipped, not resolved, so the cache never depends on the current
  // directory; HOME is then tried by the same rule.
  if (cache != nullptr && cache[0] == '/') return std::string(cache) + "/dmcheck/opencl";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/dmcheck/opencl";
  return {};
}

std::string opencl_cache_file(const std::string& directory, const opencl_device& device,
                              std::string_view source, std::string_view options) {
  // Each part is preceded by its length, so that no two sets of parts give the same text.
  std::string key;
  // The parts "ab", "c" give "2:ab1:c", while "a", "bc" give "1:a2:bc"; joined without lengths,
  // both would be "abc". A new driver version changes the key and so the file name, which leaves
  // old binaries unused without any explicit expiry.
  for (std::string_view part :
       {std::string_view(device.info.platform), std::string_view(device.info.name),
        std::string_view(device.info.driver_version), source, options}) {
    key += std::to_string(part.size()) + ":";
    key += part;
  }
  return directory + "/" + hex(sha256(key)) + ".bin";
}

opencl_built_program build_opencl_program(const opencl_device& device,
                                          const opencl_context& context, std::string_view source,
                                          const std::string& options,
                                          const std::string& cache_file) {
  if (!cache_file.empty()) {
    const std::string binary = read_cached_binary(cache_file);
    if (!binary.empty()) {
      // A null program means the driver refused the binary; control then falls through to the
      // compile, whose result replaces the cache file.
      if (opencl_program_ref program = program_from_binary(device, context, binary, options)) {
        return {program, true};
      }
    }
  }
  const char* text = source.data();
  // A string_view need not end in a NUL, so the length is passed along with the pointer.
  const std::size_t length = source.size();
  cl_int code = CL_SUCCESS;
  cl_program raw = device.api->CreateProgramWithSource(context.get(), 1, &text, &length, &code);
  check_opencl(code, "clCreateProgramWithSource",
               "cannot load the OpenCL kernel's source for " + device_words(device));
  // Owned before the build, so the throw below releases the program, but only after build_log has
  // read from it.
  opencl_program_ref program = own_program(device, raw);
  code = device.api->BuildProgram(raw, 1, &device.id, options.c_str(), nullptr, nullptr);
  if (code != CL_SUCCESS) {
    throw failure(exit_failure, "the OpenCL kernel did not build for " + device_words(device) +
                                    " with options '" + options +
                                    "' (clBuildProgram: " + opencl_error_name(code) +
                                    "); its build log:\n" + build_log(device, raw));
  }
  if (!cache_file.empty()) {
    // An empty binary is not stored, because read_cached_binary would refuse such a file anyway.
    const std::string binary = program_binary(device, raw);
    if (!binary.empty()) store_cached_binary(cache_file, binary);
  }
  return {program, false};
}

}  // namespace dmcheck
