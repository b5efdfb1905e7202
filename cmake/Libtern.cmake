# Shared helpers for the libtern targets.

# Warnings for our own targets only; third-party headers are included as system headers.
function(libtern_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

if(LIBTERN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A static library for one module folder: public headers from include/, sources from the *.cpp
# of src/ or, when given, of the folders listed (relative to the module folder):
#   libtern_add_library(<name> <alias> [SOURCE_DIRS <folder>...])
function(libtern_add_library name alias)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "" "" "SOURCE_DIRS")
  if(NOT _arg_SOURCE_DIRS)
    set(_arg_SOURCE_DIRS src)
  endif()
  set(_sources)
  foreach(_dir IN LISTS _arg_SOURCE_DIRS)
    file(GLOB _found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/*.cpp")
    list(APPEND _sources ${_found})
  endforeach()
  add_library(${name} STATIC ${_sources})
  add_library(${alias} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  libtern_enable_warnings(${name})
endfunction()

# One GoogleTest executable per module folder, made of every tests/*.cpp, registered with ctest.
function(libtern_add_gtest name)
  if(NOT LIBTERN_BUILD_TESTS)
    return()
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT _tests)
    return()
  endif()
  add_executable(${name} ${_tests})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main)
  libtern_enable_warnings(${name})
  include(GoogleTest)
  # Tests that touch process-wide state run in a scratch working directory.
  set(_workdir "${CMAKE_BINARY_DIR}/test-work/${name}")
  file(MAKE_DIRECTORY "${_workdir}")
  gtest_discover_tests(${name} WORKING_DIRECTORY "${_workdir}" DISCOVERY_TIMEOUT 30)
endfunction()

# A pybind11 extension module whose binding sources are the python/*.cpp of this folder, linked
# with the libraries given after the name:
#   libtern_add_python_module(<name> <library>... [BINDINGS <source>...])
# BINDINGS adds binding sources that live with another module folder, because they bind that
# module's concepts; their folders are searched for headers too.
function(libtern_add_python_module name)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "" "" "BINDINGS")
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/python/*.cpp")
  pybind11_add_module(${name} ${_sources} ${_arg_BINDINGS})
  foreach(_binding IN LISTS _arg_BINDINGS)
    get_filename_component(_dir "${_binding}" DIRECTORY)
    target_include_directories(${name} PRIVATE "${_dir}")
  endforeach()
  target_link_libraries(${name} PRIVATE ${_arg_UNPARSED_ARGUMENTS} libtern::python_internals)
  target_precompile_headers(${name} PRIVATE <pybind11/pybind11.h> <pybind11/stl.h>)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${LIBTERN_PYTHON_OUT}")
  libtern_enable_warnings(${name})
endfunction()
