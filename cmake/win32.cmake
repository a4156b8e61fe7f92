# The Windows build (build/win32/, with cmake/mingw-w64-i686.cmake): the two
# tools over the Windows binding, the stand-in phone libraries and the Windows
# side of the Wine suite. Needs neither SQLite nor GoogleTest nor Google Benchmark.
#
# ZRV_RESOURCE_SCRIPT: the build machine's zrv_resource_script (of the host
# build), which writes the tools' resource scripts from their resources.cpp.
set(ZRV_RESOURCE_SCRIPT "" CACHE FILEPATH "zrv_resource_script of the host build")
if(NOT ZRV_RESOURCE_SCRIPT)
  message(FATAL_ERROR "set ZRV_RESOURCE_SCRIPT to the host build's bin/zrv_resource_script")
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# Stripped: Wine maps every section of an image at its load, debug sections too.
add_link_options(-static -municode -s)

# The same libraries as the host build's, over the Windows binding.
add_subdirectory(shared)
add_subdirectory(zrvwatch)
add_subdirectory(zrvcell)
add_subdirectory(device/wine)
add_subdirectory(tests/registry_calls)

# The resources, compiled by windres from scripts written from resources.cpp.
set(RES_DIR ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${RES_DIR})
add_custom_command(
  OUTPUT ${RES_DIR}/zrvwatch.rc ${RES_DIR}/zrvcell.rc
  COMMAND ${ZRV_RESOURCE_SCRIPT} ${RES_DIR}
  DEPENDS ${ZRV_RESOURCE_SCRIPT}
  COMMENT "Resource scripts of the tools")
foreach(tool zrvwatch zrvcell)
  add_custom_command(
    OUTPUT ${RES_DIR}/${tool}.res.o
    COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${RES_DIR}/${tool}.rc -o ${RES_DIR}/${tool}.res.o
    DEPENDS ${RES_DIR}/${tool}.rc
    COMMENT "Resources of ${tool}.exe")
endforeach()
# One target makes the resources: a Makefile build would otherwise run their
# commands once for every program that links them, at once, over one file.
add_custom_target(zrv_resources DEPENDS ${RES_DIR}/zrvwatch.res.o ${RES_DIR}/zrvcell.res.o)
foreach(tool zrvwatch zrvcell)
  add_executable(${tool} WIN32 ${tool}/main_win32.cpp ${RES_DIR}/${tool}.res.o)
  target_link_libraries(${tool} PRIVATE ${tool}_core zrv_win32)
  add_dependencies(${tool} zrv_resources)
endforeach()

# The Windows side of the Wine suite: the binding's own rules, and the
# resources the programs carry against those the host device serves.
add_executable(zrv_rules_test tests/wine/rules_test_win32.cpp ${RES_DIR}/zrvcell.res.o)
target_link_libraries(zrv_rules_test PRIVATE zrv_win32)
add_dependencies(zrv_rules_test zrv_resources)
add_executable(zrv_resources_check tests/wine/resources_check_win32.cpp)
target_link_libraries(zrv_resources_check PRIVATE zrvwatch_core zrvcell_core zrv_win32)
add_executable(zrv_window_holder tests/wine/window_holder_win32.cpp)
# Sequences of registry calls on the binding, against the same on the host registry.
add_executable(zrv_registry_calls tests/wine/registry_calls_win32.cpp)
target_link_libraries(zrv_registry_calls PRIVATE zrv_registry_calls_lib zrv_win32)

# The floor of a warm start on a Wine device (bench/wine_starts.sh).
add_executable(zrv_start_floor_win32 WIN32 bench/tools/start_floor_win32.cpp)
