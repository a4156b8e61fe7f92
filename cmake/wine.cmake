# The host build's part of the Windows build: the Windows build itself in
# build/win32 (mingw-w64, its own CMake run, with the resource script writer
# of tools/), and the suite that runs the Windows programs under Wine against
# the host device.

include(ExternalProject)
set(ZRV_WIN32_DIR ${CMAKE_BINARY_DIR}/win32)
# A checked build's Windows programs are those of the normal build (mingw
# builds them the same for either): build/win32 is then linked, not built.
set(ZRV_WIN32_FROM "" CACHE PATH "another build's win32/ folder to use instead of building one")
if(ZRV_WIN32_FROM)
  if(IS_DIRECTORY ${ZRV_WIN32_DIR} AND NOT IS_SYMLINK ${ZRV_WIN32_DIR})
    file(REMOVE_RECURSE ${ZRV_WIN32_DIR})
  endif()
  file(CREATE_LINK ${ZRV_WIN32_FROM} ${ZRV_WIN32_DIR} SYMBOLIC)
  add_custom_target(zrv_win32_build)
else()
  ExternalProject_Add(zrv_win32_build
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${ZRV_WIN32_DIR}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64-i686.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DZRV_RESOURCE_SCRIPT=${CMAKE_BINARY_DIR}/bin/zrv_resource_script
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    DEPENDS zrv_resource_script)
endif()

# One process for the whole suite: it makes one fresh Wine prefix and ends its
# wineserver when done.
add_executable(wine_suite tests/wine/wine_suite.cpp)
zrv_test_code(wine_suite)
target_link_libraries(wine_suite PRIVATE zrv_testlib zrv_registry_calls_lib)
target_compile_definitions(wine_suite PRIVATE
  ZRV_WIN32_DIR="${ZRV_WIN32_DIR}"
  ZRV_MAKE_PREFIX="${CMAKE_SOURCE_DIR}/tools/make-prefix.sh")
add_dependencies(wine_suite zrv_win32_build zrvwatch zrvcell zrvdevice)
# ctest runs it in shards, each with a prefix of its own, so that the whole
# suite (minutes in a sanitized build) is not the run's last entry alone.
set(ZRV_WINE_SHARDS 4)
math(EXPR last "${ZRV_WINE_SHARDS} - 1")
foreach(i RANGE ${last})
  add_test(NAME wine_suite/${i} COMMAND wine_suite)
  set_tests_properties(wine_suite/${i} PROPERTIES TIMEOUT 600 COST 60
    ENVIRONMENT "GTEST_TOTAL_SHARDS=${ZRV_WINE_SHARDS};GTEST_SHARD_INDEX=${i}")
endforeach()

# make-prefix.sh makes the prefix with zrvdevice init --wine (which takes the
# device clock) and imports a host device's registry file (tools/wine_registry.cpp).
add_dependencies(wine_suite zrv_wine_registry zrv_wine_clock)

# The docs' command blocks run the Windows programs under Wine too.
if(TARGET docs_test)
  add_dependencies(docs_test zrv_win32_build zrv_wine_registry zrv_wine_clock)
endif()

# The Wine device (zrvdevice init --wine): the device clock preloaded into the
# prefix's processes, x86-64 for the wineserver and i386 for the programs.
find_program(ZRV_GCC gcc REQUIRED)
set(ZRV_CLOCK_DIR ${CMAKE_BINARY_DIR}/bin/wine/lib)
set(ZRV_CLOCK_SRC ${CMAKE_SOURCE_DIR}/device/wine/zrvclock.c)
add_custom_command(
  OUTPUT ${ZRV_CLOCK_DIR}/x86_64-linux-gnu/zrvclock.so ${ZRV_CLOCK_DIR}/i386-linux-gnu/zrvclock.so
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZRV_CLOCK_DIR}/x86_64-linux-gnu ${ZRV_CLOCK_DIR}/i386-linux-gnu
  COMMAND ${ZRV_GCC} -O2 -Wall -Wextra -shared -fPIC -o ${ZRV_CLOCK_DIR}/x86_64-linux-gnu/zrvclock.so ${ZRV_CLOCK_SRC} -ldl
  COMMAND ${ZRV_GCC} -m32 -O2 -Wall -Wextra -shared -fPIC -o ${ZRV_CLOCK_DIR}/i386-linux-gnu/zrvclock.so ${ZRV_CLOCK_SRC} -ldl
  DEPENDS ${ZRV_CLOCK_SRC}
  COMMENT "The Wine device clock (zrvclock.so, x86-64 and i386)")
add_custom_target(zrv_wine_clock ALL
  DEPENDS ${ZRV_CLOCK_DIR}/x86_64-linux-gnu/zrvclock.so ${ZRV_CLOCK_DIR}/i386-linux-gnu/zrvclock.so)

# zrvdevice driving Wine devices.
add_executable(wine_device_test tests/wine/wine_device_test.cpp)
zrv_test_code(wine_device_test)
target_link_libraries(wine_device_test PRIVATE zrv_testlib GTest::gtest_main)
add_dependencies(wine_device_test zrv_win32_build zrv_wine_clock zrvwatch zrvcell zrvdevice)
gtest_discover_tests(wine_device_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 COST 30)

# The zrvdevice tests run their table on a Wine device too.
target_compile_definitions(zrv_testlib PUBLIC ZRV_WINE_DEVICES=1)
foreach(t zrvdevice_test zrvdevice_reg_test service_test)
  add_dependencies(${t} zrv_win32_build zrv_wine_clock)
endforeach()
