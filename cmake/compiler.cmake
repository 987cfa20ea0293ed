# Picks clang 19 when nothing else chose a compiler. Included before project(), so it only acts
# on a fresh build folder: once a compiler is cached, CMake keeps it. Naming either compiler
# (CC, CXX, -DCMAKE_C_COMPILER, -DCMAKE_CXX_COMPILER) leaves both choices to CMake, so that
# `CXX=g++` does not end up beside clang for C.
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED CMAKE_C_COMPILER
   AND NOT DEFINED ENV{CXX} AND NOT DEFINED ENV{CC})
  find_program(WB_CLANGXX clang++-19)
  find_program(WB_CLANG clang-19)
  if(WB_CLANGXX AND WB_CLANG)
    set(CMAKE_CXX_COMPILER ${WB_CLANGXX} CACHE FILEPATH "C++ compiler")
    set(CMAKE_C_COMPILER ${WB_CLANG} CACHE FILEPATH "C compiler")
  endif()
endif()
