// The workers that write the diagnostic dumps, so that a compilation does not wait for the disk.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarlen::common {

class ThreadPool {
 public:
  // The pool of the process. It starts on first use and finishes its queue at exit, so a task must
  // not rely on any static object that has a destructor.
  static ThreadPool& Instance();

  ThreadPool();
  // Runs every task that is still queued.
  ~ThreadPool();

  // Queues function(args...) on copies of the arguments. An exception that it throws is dropped.
  template <typename Function, typename... Args>
  void AddTask(Function&& function, Args&&... args) {
    Enqueue(Task(std::bind_front(std::forward<Function>(function), std::forward<Args>(args)...)));
  }

 private:
  using Task = std::packaged_task<void()>;

  void Enqueue(Task task);
  void WorkerLoop();

  std::deque<Task> m_tasks;
  std::vector<std::thread> m_workers;
  std::mutex m_mutex;  // guards m_tasks and m_stop
  std::condition_variable m_condition;
  bool m_stop = false;
};

}  // namespace tarlen::common
