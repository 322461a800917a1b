/*
 * Checks that queued tasks are finished before a pool goes away, both for a local pool and for the
 * one of the process.
 */
#include "global/public_functions/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/workspace.h"

namespace tarlen {
namespace {

TEST(ThreadPool, FinishesItsQueueOnCopiedArgumentsAndOutlivesThrowingTasks) {
  std::atomic<size_t> total = 0;
  testing::internal::CaptureStdout();
  {
    // The end of this block destroys the pool, which finishes the queue, so the total can be read
    // after it. The text grows while tasks wait; their own copies add up to 1 + 2 + ... + 200 =
    // 20100.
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

// The dump writers do not wait for their files: the process writes them on its way out.
TEST(ThreadPool, ThePoolOfTheProcessFinishesItsQueueAtExit) {
  const Workspace workspace;
  constexpr int kFiles = 20;
  EXPECT_EXIT(
      {
        for (int i = 0; i < kFiles; ++i) {
          common::ThreadPool::Instance().AddTask(
              [](const std::string& path) {
                // The delay keeps tasks waiting in the queue when exit is called. That happens in
                // a child process, and the parent then reads the files.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::ofstream(path) << "written";
              },
              "file" + std::to_string(i));
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile("file" + std::to_string(i)), "written") << i;
}

}  // namespace
}  // namespace tarlen
