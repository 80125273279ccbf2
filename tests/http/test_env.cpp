// The agent opens the allocator with heap fallback before anything else;
// so do the tests.
#include <gtest/gtest.h>

#include "runtime/balloc.h"

namespace {

class AllocatorEnvironment : public ::testing::Environment {
public:
    void SetUp() override { bopen(nullptr, 60 * 1024, BA_HEAP_FALLBACK); }
};

[[maybe_unused]] auto *const environment =
    ::testing::AddGlobalTestEnvironment(new AllocatorEnvironment);

} // namespace
