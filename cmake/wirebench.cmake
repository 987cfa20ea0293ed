# Helpers shared by every library folder.
#
#   wb_library(<target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>])
#
# builds the sources under src/ into <target>, exports include/, and, when a tests/
# folder exists, builds <target>_tests from tests/*.cpp with GoogleTest. Every test of a
# library carries the CTest label of its folder name (wirebench-core, comm-tcp, ...).

# Libraries must be added below the ones they use; this order says which roots come first.
set(WB_LIBRARY_ORDER
  libs/wirebench-core
  libs/wirebench-tls
  libs/wirebench-mbedtls
  libs/wirebench-log
  comm/comm-tcp
  comm/wcf-nettcp
)

function(wb_add_folders root)
  if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${root})
    return()
  endif()
  set(ordered)
  foreach(dir ${WB_LIBRARY_ORDER})
    string(FIND "${dir}" "${root}/" pos)
    if(pos EQUAL 0 AND EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      list(APPEND ordered ${dir})
    endif()
  endforeach()
  file(GLOB children RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/*)
  list(SORT children)
  foreach(dir ${children})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt AND NOT dir IN_LIST ordered)
      list(APPEND ordered ${dir})
    endif()
  endforeach()
  foreach(dir ${ordered})
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
endfunction()

function(wb_library target)
  cmake_parse_arguments(WB "" "TEST_TIMEOUT" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  # Each test's limit in seconds, a guard against hangs that a loaded two-core machine must not
  # reach; a library whose tests start many slow peers asks for more.
  if(NOT WB_TEST_TIMEOUT)
    set(WB_TEST_TIMEOUT 300)
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${WB_DEPS} PRIVATE ${WB_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${WB_DEPS})
  endif()

  if(WB_BUILD_TESTS AND IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      add_executable(${target}_tests ${test_sources})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${target}_tests PRIVATE ${target} ${WB_TEST_DEPS}
                            GTest::gmock GTest::gtest_main)
      target_compile_definitions(${target}_tests PRIVATE
        WB_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      # Nearly every test file parses these; parsed once per test target, the build on a
      # two-core machine stays within its time budget.
      if(WB_TEST_PCH)
        target_precompile_headers(${target}_tests PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <fmt/format.h>
                                  "${CMAKE_SOURCE_DIR}/libs/wirebench-core/include/wirebench/core/io.hpp")
        # Without the timestamp the compiler cache can reuse objects built against the header.
        target_compile_options(${target}_tests PRIVATE
                               "$<$<CXX_COMPILER_ID:Clang>:SHELL:-Xclang -fno-pch-timestamp>")
      endif()
      gtest_discover_tests(${target}_tests
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS ${folder} TIMEOUT ${WB_TEST_TIMEOUT})
    endif()
  endif()
endfunction()
