// Preloaded into dmcheck by output_test: makes write() to standard output misbehave as some
// devices and file systems may, as DMCHECK_TEST_WRITE_FAULT says: "no-progress" takes no
// bytes (returns 0), "short" takes at most 7 bytes a call, "interrupted" fails every other
// call with EINTR. Other descriptors, and other values, are written as usual.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using write_function = ssize_t (*)(int, const void*, size_t);

bool fault_is(const char* name) {
  const char* fault = std::getenv("DMCHECK_TEST_WRITE_FAULT");
  return fault != nullptr && std::strcmp(fault, name) == 0;
}

std::atomic<unsigned> calls{0};

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  const auto real_write = reinterpret_cast<write_function>(::dlsym(RTLD_NEXT, "write"));
  if (fd == STDOUT_FILENO && size > 0) {
    if (fault_is("no-progress")) return 0;
    if (fault_is("short") && size > 7) size = 7;
    if (fault_is("interrupted") && calls.fetch_add(1) % 2 == 0) {
      errno = EINTR;
      return -1;
    }
  }
  return real_write(fd, data, size);
}
