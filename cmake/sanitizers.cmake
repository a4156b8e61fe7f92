# Checked builds of the whole tree, each in a build folder of its own (see
# docs/reliability.md):
#   -DZRV_SANITIZE=address,undefined   the whole suite under AddressSanitizer and
#                                      UndefinedBehaviorSanitizer
#   -DZRV_SANITIZE=thread              the threaded tests under ThreadSanitizer
#   -DZRV_FUZZ=ON (with clang)         the libFuzzer targets of fuzz/
# Every program is built so, the tools that zrvdevice and the tests start
# included; the first report ends its process with an error (no recovery), so
# a report always fails what ran it.
set(ZRV_SANITIZE "" CACHE STRING "sanitizers for the whole build (address,undefined or thread)")
option(ZRV_FUZZ "build the libFuzzer targets of fuzz/ (clang only)" OFF)
if(ZRV_SANITIZE)
  add_compile_options(-fsanitize=${ZRV_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZRV_SANITIZE})
endif()
if(ZRV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZRV_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage feedback from all the code; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
