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
add_link_options(-static -municode)

file(GLOB SHARED_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shared/*.cpp)
add_library(zrv_shared STATIC ${SHARED_SRC})
target_include_directories(zrv_shared PUBLIC ${CMAKE_SOURCE_DIR})

# What the binding and the stand-ins share: the device key.
add_library(zrv_device_key STATIC shared/win32/device_key.cpp)
target_link_libraries(zrv_device_key PUBLIC zrv_shared)

add_library(zrv_win32 STATIC shared/win32/win32_platform.cpp)
target_link_libraries(zrv_win32 PUBLIC zrv_device_key)

file(GLOB WATCH_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/zrvwatch/*.cpp)
list(FILTER WATCH_SRC EXCLUDE REGEX ".*/main(_win32)?\\.cpp$")
add_library(zrvwatch_core STATIC ${WATCH_SRC})
target_link_libraries(zrvwatch_core PUBLIC zrv_shared)

file(GLOB CELL_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/zrvcell/*.cpp)
list(FILTER CELL_SRC EXCLUDE REGEX ".*/main(_win32)?\\.cpp$")
add_library(zrvcell_core STATIC ${CELL_SRC})
target_link_libraries(zrvcell_core PUBLIC zrv_shared)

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
  add_executable(${tool} WIN32 ${tool}/main_win32.cpp ${RES_DIR}/${tool}.res.o)
  target_link_libraries(${tool} PRIVATE ${tool}_core zrv_win32)
endforeach()

# zrvdevice's agent inside a Wine device: the registry through the Win32 calls.
add_executable(zrvagent device/wine/zrvagent.cpp)

# The stand-in phone libraries: exports by name and by ordinal from .def files.
foreach(lib coredll aygshell ril)
  add_library(${lib} SHARED shared/win32/phone/${lib}.cpp shared/win32/phone/${lib}.def)
  set_target_properties(${lib} PROPERTIES PREFIX "" OUTPUT_NAME ${lib})
  target_link_libraries(${lib} PRIVATE zrv_device_key)
endforeach()

# The Windows side of the Wine suite: the binding's own rules, and the
# resources the programs carry against those the host device serves.
add_executable(zrv_rules_test tests/wine/rules_test_win32.cpp ${RES_DIR}/zrvcell.res.o)
target_link_libraries(zrv_rules_test PRIVATE zrv_win32)
add_executable(zrv_resources_check tests/wine/resources_check_win32.cpp)
target_link_libraries(zrv_resources_check PRIVATE zrvwatch_core zrvcell_core zrv_win32)
add_executable(zrv_window_holder tests/wine/window_holder_win32.cpp)
