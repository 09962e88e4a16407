// Asio's recycling allocator must make the same choice in every file that
// uses it: here a standard header comes first, which on its own would turn
// aligned_alloc on for this file while a file that includes Asio first keeps
// operator new, and a block allocated by one would be freed by the other.
#include <cstdlib>
#include <new>

#include <asio/detail/config.hpp>
#include <gtest/gtest.h>

TEST(AsioAllocation, AlignedAllocIsOffWhateverCameFirst) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  ADD_FAILURE() << "Asio uses aligned_alloc in a file that includes a standard header before it";
#endif
#if !defined(ASIO_DISABLE_STD_ALIGNED_ALLOC)
  ADD_FAILURE() << "the build does not make one choice for every file";
#endif
}
