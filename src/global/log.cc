#include "global/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "global/public_functions/bounded_print.h"
#include "global/public_functions/bounded_scan.h"

namespace tarlen {
namespace {

// The thread pool's workers log while the process exits, so nothing here may have a destructor.
constexpr const char* kDebugLogName = "tarlen_debug.log";
constexpr const char* kErrorLogName = "tarlen_error.log";
constexpr size_t kMessageBytes = 4096;
constexpr uint32_t kPageKiB = 4;

std::atomic<bool> g_log_enable = true;
std::atomic<bool> g_log_timing = true;
std::mutex g_sink_mutex;

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File Open(const char* path, const char* mode) { return {std::fopen(path, mode), std::fclose}; }

int ReportOpenFailure(const char* name) {
  std::printf("Open file \"%s\" Error ", name);
  return -1;
}

File OpenLog(const char* name) {
  File file = Open(name, "a+");
  return file ? std::move(file) : Open(name, "w+");
}

// The time since the first record, marked when more than a minute has passed since the last one.
std::string TimePrefix() {
  using Clock = std::chrono::system_clock;
  using Seconds = std::chrono::duration<double>;
  const Clock::time_point now = Clock::now();
  static const Clock::time_point kStart = now;
  static Clock::time_point previous = now;
  const bool long_gap = Seconds(now - previous).count() > 60;
  previous = now;

  double seconds = Seconds(now - kStart).count();
  int hours = 0;
  int minutes = 0;
  for (; seconds > 3600; seconds -= 3600) ++hours;
  for (; seconds > 60; seconds -= 60) ++minutes;

  char text[64];
  std::snprintf(text, sizeof text, "* %02d:%02d:%04.01f%s ", hours, minutes, seconds,
                long_gap ? "**" : ": ");
  return text;
}

std::string FormatMemSize(uint32_t kib) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = kib;
  size_t unit = 0;
  for (; value >= 1000 && unit + 1 < std::size(kUnits); ++unit) value /= 1024;

  char text[64];
  std::snprintf(text, sizeof text, "%7.3f %s", value, kUnits[unit]);
  return text;
}

bool IsProblem(LogLevel level) { return level == LogLevel::kWarning || level == LogLevel::kError; }

std::string FormatRecord(const char* function, int line, LogLevel level, const char* message) {
  const std::string line_text = std::to_string(line);
  if (!IsProblem(level)) {
    if (!function) return "[";
    return std::string("[") + function + "][" + line_text + "] " + message;
  }
  std::string head = "\n" + std::string(58, '*') + "\n" +
                     (level == LogLevel::kError ? "ERROR" : "WARNING") + ": func: ";
  if (!function) return head;
  return head + function + " line: " + line_text + "\n" + message + "\n";
}

int WriteRecord(const std::string& record, LogLevel level) {
  const std::lock_guard lock(g_sink_mutex);
  const File debug_log = OpenLog(kDebugLogName);
  if (!debug_log) return ReportOpenFailure(kDebugLogName);
  if (g_log_timing) {
    std::fputs(TimePrefix().c_str(), debug_log.get());
    const std::string statm = "/proc/" + std::to_string(getpid()) + "/statm";
    std::fputs(MemoryPrefix(statm).c_str(), debug_log.get());
  }
  std::fputs(record.c_str(), debug_log.get());
  if (!IsProblem(level)) return 0;

  std::fputs(record.c_str(), stdout);
  const File error_log = OpenLog(kErrorLogName);
  if (!error_log) return ReportOpenFailure(kErrorLogName);
  std::fputs(record.c_str(), error_log.get());
  return 0;
}

}  // namespace

LogFunc g_log_func = DefaultLogFunc;

std::string MemoryPrefix(const std::string& statm) {
  char resolved[4096];
  if (!realpath(statm.c_str(), resolved)) {
    std::printf("File[%s] get real path failed\n", statm.c_str());
    return "";
  }
  const File file = Open(resolved, "rt");
  if (!file) return "(BAD MEM ALLOC) : ";
  int total = 0, resident = 0, shared = 0;
  if (fscanf_s(file.get(), "%d %d %d", &total, &resident, &shared) != 3) return "";
  return FormatMemSize(static_cast<uint32_t>(resident) * kPageKiB) + ": ";
}

int DefaultLogFunc(const char* function, int line, LogLevel level, const char* format, ...) {
  if (!g_log_enable || !format) return -1;

  char message[kMessageBytes];
  va_list arguments;
  va_start(arguments, format);
  int length = vsprintf_s(message, sizeof message, format, arguments);
  va_end(arguments);

  if (length < 0 && !IsProblem(level))
    length = snprintf_s(message, sizeof message, sizeof message - 1, "%s", format);
  if (length < 0) {
    std::fprintf(stderr, "ERROR: SAFE CHAR FUNC FAILURE in line %d. Return = -1\n", __LINE__);
    return -1;
  }
  return WriteRecord(FormatRecord(function, line, level, message), level);
}

void EnableLog() { g_log_enable = true; }
void DisableLog() { g_log_enable = false; }
void EnableLogTiming() { g_log_timing = true; }
void DisableLogTiming() { g_log_timing = false; }

int ClearLogFiles() {
  const std::lock_guard lock(g_sink_mutex);
  for (const char* name : {kDebugLogName, kErrorLogName}) {
    if (!Open(name, "w")) return ReportOpenFailure(name);
  }
  return 0;
}

}  // namespace tarlen
