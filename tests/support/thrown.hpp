#pragma once
// Counts the exceptions thrown on each thread of a test program, to show that a path throws none.
// Linking this in replaces the C++ runtime's throw entry with one that counts, then throws as
// before.
#include <cstddef>

namespace testing_support {

// Exceptions thrown on the calling thread so far.
std::size_t exceptions_thrown_here();

}  // namespace testing_support
