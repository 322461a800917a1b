#include "global/public_functions/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace tarlen {
namespace {

TEST(ThreadPool, FinishesItsQueueOnCopiedArgumentsAndOutlivesThrowingTasks) {
  std::atomic<size_t> total = 0;
  testing::internal::CaptureStdout();
  {
    common::ThreadPool pool;
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text += 'x';
      pool.AddTask([] { throw std::runtime_error("dropped"); });
      pool.AddTask([&total](const std::string& copy) { total += copy.size(); }, text);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "begin quant files writing....\nend quant files writing\n");
  EXPECT_EQ(total, 200u * 201 / 2);
}

}  // namespace
}  // namespace tarlen
