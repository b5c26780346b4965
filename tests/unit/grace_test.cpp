#include "grace.h"

#include <gtest/gtest.h>

namespace {

TEST(Grace, RestIsCountedFromTheStartOfTheRun)
{
    const ULONGLONG start = 134100000000000000ull;
    const ULONGLONG ms = 10000;
    struct Case {
        const char *name;
        ULONGLONG started, now;
        DWORD rest;
    };
    const Case cases[] = {
        {"at the start", start, start, 4000},
        {"part way", start, start + 1234 * ms, 2766},
        {"a fraction of a millisecond is rounded up", start, start + 1234 * ms + 1, 2766},
        {"at the end", start, start + 4000 * ms, 0},
        {"long past", start, start + 60000 * ms, 0},
        {"start ahead of the clock", start, start - 500 * ms, 4000},
        {"start unknown", 0, start, 4000},
        {"start at the end of time", 0xffffffffffffffffull, start, 4000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RestOfGraceMs(c.started, c.now, 4000), c.rest);
    }
}

}  // namespace
