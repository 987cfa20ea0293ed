# Sanitizer and fuzzing instrumentation for the whole tree: every library must be built the same
# way as the program that uses it, so these flags are global.

if(WB_SANITIZE STREQUAL "address")
  # UndefinedBehaviorSanitizer costs little beside AddressSanitizer; one run catches both.
  set(wb_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(WB_SANITIZE STREQUAL "thread")
  set(wb_sanitize_flags -fsanitize=thread)
elseif(WB_SANITIZE)
  message(FATAL_ERROR "WB_SANITIZE must be empty, address or thread (not ${WB_SANITIZE})")
endif()
if(wb_sanitize_flags)
  add_compile_options(${wb_sanitize_flags})
  add_link_options(${wb_sanitize_flags})
endif()

if(WB_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "WB_BUILD_FUZZ needs clang (libFuzzer); this build uses ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # Coverage feedback for every library the fuzz targets reach; only the targets link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
