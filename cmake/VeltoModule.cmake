# velto_module(<target> SOURCES ... [DEPS ...])
# A module library; include paths start at the repository root ("runtime/Task.h").
# A module with no sources yet is an INTERFACE target so dependants can already name it.
function(velto_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# velto_test(<target> LABEL <unit|integration|ui> SOURCES ... DEPS ... [ENVIRONMENT ...])
# One GoogleTest executable per module, registered with CTest as a single test so that
# fixtures that start servers run once per executable.
function(velto_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE velto_test_support ${T_DEPS} GTest::gmock)
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "VELTO_TESTING=1;${T_ENVIRONMENT}")
endfunction()
