# Project-wide warnings; kernels add their instruction-set flags per file.
add_compile_options(-Wall -Wextra -Wpedantic)

# True when the target can run x86-64 kernels chosen at run time.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(DMCHECK_X86_64 ON)
else()
  set(DMCHECK_X86_64 OFF)
endif()
