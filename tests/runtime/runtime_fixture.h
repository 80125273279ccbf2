// Shared fixture: every test gets a fresh allocator (the agent's 61440-byte
// arena with heap fallback) and captures what reaches the error and trace
// handlers.
#pragma once

#include "runtime/uoxa.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

struct Captured {
    int code;
    std::string text;
};

inline std::vector<Captured> gErrors;
inline std::vector<Captured> gTraces;

inline void captureError(int etype, const char *msg)
{
    gErrors.push_back({etype, msg});
}

inline void captureTrace(int level, const char *msg)
{
    gTraces.push_back({level, msg});
}

// Capacity recorded in a live block's header.
inline int capacityOf(void *p)
{
    return reinterpret_cast<bType *>(static_cast<char *>(p) - sizeof(bType))->u.size;
}

inline bool fromHeap(void *p)
{
    auto flags = static_cast<unsigned>(reinterpret_cast<bType *>(static_cast<char *>(p) - sizeof(bType))->flags);
    return (flags & BA_BLOCK_FROM_HEAP) != 0;
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(bopen(nullptr, 61440, BA_HEAP_FALLBACK), 0);
        gErrors.clear();
        gTraces.clear();
        errorSetHandler(captureError);
        traceSetHandler(captureTrace);
        traceSetLevel(INT_MAX);
    }
    void TearDown() override
    {
        errorSetHandler(nullptr);
        bclose();
    }
};
