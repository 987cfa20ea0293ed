// Force-included into every C++ file that clang compiles (see cmake/compiler_flags.cmake).
//
// libstdc++ 12 marks std::get_temporary_buffer deprecated (C++17) and then calls it itself in
// std::stable_sort's buffer; clang reports that deprecation against every stable_sort in the
// tree. Including the header once with the warning off silences exactly the library's own call:
// clang judges a template's diagnostics by the pragmas in force where the template is written,
// so a call of get_temporary_buffer in our own code still warns.
#pragma once
#if defined(__clang__) && defined(__has_include)
#if __has_include(<bits/c++config.h>)
#include <bits/c++config.h>
#if defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE == 12
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
#endif
#endif
