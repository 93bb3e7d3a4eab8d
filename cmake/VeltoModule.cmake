# velto_module(<target> SOURCES ... [DEPS ...])
# A module library; include paths start at the repository root ("runtime/Task.h").
# A module with no sources yet is an INTERFACE target so dependants can already name it.
# With VELTO_SHARED_MODULES the modules are shared libraries: each of the ninety test executables
# then holds only its own code instead of a copy of every module it uses (with the sanitizers'
# metadata, 200 to 700 MB each), which keeps a test tree to a few gigabytes and its links short.
option(VELTO_SHARED_MODULES "Build the modules as shared libraries" OFF)
function(velto_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_SOURCES)
    if(VELTO_SHARED_MODULES)
      add_library(${name} SHARED ${M_SOURCES})
    else()
      add_library(${name} STATIC ${M_SOURCES})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    _velto_precompiled(${name} velto_module_pch STATIC)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# With VELTO_PCH the headers nearly every source reads (the standard library, JSON, the
# runtime's tasks and stores, GoogleTest for tests) are parsed once per build tree into one
# precompiled header for the libraries and one for the tests, which every module and test reuses.
# A target whose flags differ from its header's (Qt's -fPIC on executables) is told so by
# -Winvalid-pch and parses the headers itself.
set(_velto_pch_headers <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint>
  <cstring> <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <string_view> <thread> <unordered_map> <variant> <vector>
  <nlohmann/json.hpp> runtime/Effect.h runtime/Store.h runtime/Task.h)
function(_velto_precompiled target pch kind)
  if(NOT VELTO_PCH)
    return()
  endif()
  if(NOT TARGET ${pch})
    set(headers ${_velto_pch_headers})
    set(deps nlohmann_json::nlohmann_json)
    if(pch STREQUAL "velto_test_pch")
      list(APPEND headers <gtest/gtest.h> runtime/TestStore.h)
      set(deps velto_test_support GTest::gmock)
    endif()
    list(TRANSFORM headers REPLACE "^runtime/" "${PROJECT_SOURCE_DIR}/runtime/")
    set(main "${PROJECT_BINARY_DIR}/${pch}.cpp")
    file(CONFIGURE OUTPUT "${main}" CONTENT "int main() { return 0; }\n")
    if(kind STREQUAL "EXECUTABLE")
      add_executable(${pch} "${main}")
    else()
      add_library(${pch} STATIC "${main}")
    endif()
    target_include_directories(${pch} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${pch} PRIVATE ${deps})
    target_precompile_headers(${pch} PRIVATE ${headers})
    _velto_pch_pic(${pch} ${kind})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
  _velto_pch_pic(${target} ${kind})
endfunction()

# Qt gives the executables that use it -fPIC over CMake's -fPIE. Clang refuses a header
# precompiled with the other one (where GCC parses the headers anew), so with Clang every test
# executable and the tests' header are compiled with -fPIC.
function(_velto_pch_pic target kind)
  if(kind STREQUAL "EXECUTABLE" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
endfunction()

# velto_test(<target> LABEL <unit|integration|ui> [TSAN] [DESKTOP] SOURCES ... DEPS ...
#            [ENVIRONMENT ...] [LOCKS ...])
# One GoogleTest executable per module, registered with CTest as a single test so that
# fixtures that start servers run once per executable.
# TSAN marks a test that exercises threads or processes: it also gets the CTest label "tsan",
# and a ThreadSanitizer build (VELTO_TSAN) registers only these, as "<target>.tsan", built by
# the target velto_tsan_tests.
# DESKTOP runs the test in a private environment of its own with a window manager and a tray.
# LOCKS names resources of the shared test environment that the test needs to itself: tests
# holding one of the same name never run at the same time, in either build.
function(velto_test name)
  cmake_parse_arguments(T "TSAN;DESKTOP" "LABEL;TIMEOUT" "SOURCES;DEPS;ENVIRONMENT;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE velto_test_support ${T_DEPS} GTest::gmock)
  _velto_precompiled(${name} velto_test_pch EXECUTABLE)
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(test_name ${name})
  if(T_TSAN)
    list(APPEND T_LABEL tsan)
    add_dependencies(velto_tsan_tests ${name})
    if(VELTO_TSAN)
      set(test_name ${name}.tsan)
    endif()
  elseif(VELTO_TSAN)
    return()
  endif()
  if(T_DESKTOP)
    # A private environment of its own whose display has a window manager and a system tray
    # (scripts/test-env), so focus and the tray behave as on a desktop while the shared display
    # of the other tests stays without them.
    add_test(NAME ${test_name}
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-env $<TARGET_FILE:${name}> --gtest_brief=1)
    list(APPEND T_ENVIRONMENT VELTO_TEST_WM=1 VELTO_TEST_PULSE=0 VELTO_TEST_KEYRING=0)
  else()
    add_test(NAME ${test_name} COMMAND ${name} --gtest_brief=1)
  endif()
  # One executable never runs twice at once when several builds' tests run in one CTest run.
  set(locks ${name} ${T_LOCKS})
  set_tests_properties(${test_name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    RESOURCE_LOCK "${locks}" ENVIRONMENT "VELTO_TESTING=1;${T_ENVIRONMENT}")
endfunction()

# velto_room_convolver(<var>): the room loop's convolver (tests/support/RoomConvolver.cpp) for a
# target in the calling directory, built optimized in every build type: it runs in real time
# beside the code under test, and unoptimized under the sanitizers it could not keep up.
function(velto_room_convolver var)
  set(source ${PROJECT_SOURCE_DIR}/tests/support/RoomConvolver.cpp)
  set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-O2"
    SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
  set(${var} ${source} PARENT_SCOPE)
endfunction()
