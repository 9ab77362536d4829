# Read by ctest after the tests discovered in dvnt_mining_tests (tests/CMakeLists.txt adds it to
# the directory's test include files, behind gtest_discover_tests' own).
#
# The device search tests load the OpenCL driver into the test process: the processor driver (pocl)
# brings LLVM and clang, loaded at run time, which keep their thread-local variables in blocks glibc
# takes from malloc, for the main thread and pocl's workers. For the leak check at exit,
# AddressSanitizer works out each such block's extent from where it starts: one that starts 16 bytes
# into a page is taken to follow a header of older glibc versions, any other gets no extent and is
# not scanned. Debian 12's glibc writes no such header, so for the odd block that lands there the
# allocator's own chunk header is read as a start and a size of many gigabytes, the leak check scans
# that made-up range and its tracer crashes ("Tracer caught signal 11", status 1) after every
# assertion passed. Where the blocks land follows the process's allocation history, down to the
# length of the program's path, and the driver only runs LLVM for kernels it has not cached: the
# crash comes and goes with the checkout, the machine and the cache. intercept_tls_get_addr=0 stops
# the guessing: every block is left unscanned, as all but the odd one already were, and the leak
# check loses nothing. Only these tests' processes load the driver, so only they get the option; the
# leading colon keeps any ASAN_OPTIONS already set. These tests build kernels on the main thread,
# which the sanitizer never tears down, so the alternate signal stack that a --gpu node needs kept
# off (NodeProcess, in tests/integration/node_process.cc) does them no harm.
foreach(test IN LISTS dvnt_mining_tests_TESTS)
  if(test MATCHES "^GpuSearchTest\\.")
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT_MODIFICATION
                         "ASAN_OPTIONS=string_append::intercept_tls_get_addr=0")
  endif()
endforeach()
