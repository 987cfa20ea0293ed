#pragma once
// Counts heap allocations. Linking wb_alloc_counter and calling allocation_count() replaces the
// program's global operator new and delete (every form) with ones that count each allocation and
// then use malloc and free; the difference of two readings is what happened in between.

#include <cstddef>

namespace wb::testing {

// Allocations through operator new (any form) since the program started.
std::size_t allocation_count();

// False in a sanitizer build, where the sanitizer's allocation functions stay and nothing is
// counted.
bool allocation_counting();

}  // namespace wb::testing
