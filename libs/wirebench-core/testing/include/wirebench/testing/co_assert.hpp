#pragma once
// Fatal assertions for coroutine test bodies (gtest's ASSERT_* use `return`, which a coroutine
// cannot). They end the coroutine, which must return Task<void>.

#include <gtest/gtest.h>

#define WB_CO_FATAL_FAILURE_(message) co_return GTEST_MESSAGE_(message, ::testing::TestPartResult::kFatalFailure)
#define CO_ASSERT_TRUE(condition) GTEST_TEST_BOOLEAN_(condition, #condition, false, true, WB_CO_FATAL_FAILURE_)
#define CO_ASSERT_FALSE(condition) GTEST_TEST_BOOLEAN_(!(condition), #condition, true, false, WB_CO_FATAL_FAILURE_)
#define CO_ASSERT_EQ(val1, val2) \
    GTEST_PRED_FORMAT2_(::testing::internal::EqHelper::Compare, val1, val2, WB_CO_FATAL_FAILURE_)
