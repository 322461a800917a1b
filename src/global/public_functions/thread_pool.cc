/*
 * Runs queued tasks on a fixed set of threads that share one queue under one mutex. Callers add at
 * the back, and workers take from the front and run each task outside the lock. Shutdown raises a
 * flag, wakes the workers and joins them once the queue is empty.
 */
#include "global/public_functions/thread_pool.h"

#include <algorithm>
#include <exception>
#include <iostream>

namespace tarlen::common {
namespace {

constexpr double kShareOfHardwareThreads = 0.8;

size_t WorkerCount() {
  // Eight hardware threads give 6.4, cut to 6; an unknown count, reported as 0, gives one worker.
  const double share = std::thread::hardware_concurrency() * kShareOfHardwareThreads;
  return std::max<size_t>(static_cast<size_t>(share), 1);
}

}  // namespace

ThreadPool& ThreadPool::Instance() {
  static ThreadPool pool;
  return pool;
}

ThreadPool::ThreadPool() {
  const size_t count = WorkerCount();
  m_workers.reserve(count);
  try {
    while (m_workers.size() < count) m_workers.emplace_back(&ThreadPool::WorkerLoop, this);
  } catch (const std::exception&) {
    // Unwinding past a running thread would end the host, and fewer workers do the same job.
    if (m_workers.empty()) throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    const std::lock_guard lock(m_mutex);
    // Set under the mutex, or a worker that has just found nothing to do could miss the wake-up
    // and sleep on.
    m_stop = true;
  }
  m_condition.notify_all();
  std::cout << "begin quant files writing...." << std::endl;
  for (std::thread& worker : m_workers) worker.join();
  std::cout << "end quant files writing" << std::endl;
}

void ThreadPool::Enqueue(Task task) {
  {
    const std::lock_guard lock(m_mutex);
    if (!m_stop) m_tasks.push_back(std::move(task));
  }
  m_condition.notify_one();
}

void ThreadPool::WorkerLoop() {
  while (true) {
    std::unique_lock lock(m_mutex);
    m_condition.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
    // An empty queue here means that m_stop is set; while tasks remain, the worker goes on even
    // after the stop.
    if (m_tasks.empty()) return;
    Task task = std::move(m_tasks.front());
    m_tasks.pop_front();
    // Released before the task runs, so that other workers and callers can reach the queue
    // meanwhile.
    lock.unlock();
    task();
  }
}

}  // namespace tarlen::common
