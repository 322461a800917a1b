// The log sink, and the macros through which all code reports to it.
#pragma once

#include <cstdint>
#include <string>

#include "global/status.h"
#include "global/switches.h"

namespace tarlen {

enum class LogLevel : int32_t { kInfo = 0, kWarning = 1, kError = 2 };

// Returns 0 when the record was written and -1 otherwise.
using LogFunc
    __attribute__((format(printf, 4, 5))) = int (*)(const char* function, int line, LogLevel level,
                                                    const char* format, ...);

// The function that receives every record; null drops them.
extern LogFunc g_log_func;

// Appends the record to "tarlen_debug.log" in the working directory; warnings and errors also go to
// standard output and "tarlen_error.log". Any thread may call it.
[[gnu::format(printf, 4, 5)]] int DefaultLogFunc(const char* function, int line, LogLevel level,
                                                 const char* format, ...);

void EnableLog();
void DisableLog();

// The time and memory prefix of the records in the debug log.
void EnableLogTiming();
void DisableLogTiming();

// The resident memory that `statm`, a process's file in /proc, gives, as "<size> <unit>: ". The
// sink calls it for every record, so it must not log: it prints why when the file cannot be found,
// and gives an empty text.
std::string MemoryPrefix(const std::string& statm);

// Empties both log files. Returns 0, or -1 when one cannot be opened.
int ClearLogFiles();

}  // namespace tarlen

#define TARLEN_LOG(level, ...)                                                                  \
  (::tarlen::g_log_func                                                                         \
       ? void(::tarlen::g_log_func(__func__, __LINE__, ::tarlen::LogLevel::level, __VA_ARGS__)) \
       : void())

#define LOG_INFO(...) TARLEN_LOG(kInfo, __VA_ARGS__)
#define LOG_WARNING(...) TARLEN_LOG(kWarning, __VA_ARGS__)
#define LOG_ERROR(...) TARLEN_LOG(kError, __VA_ARGS__)

// An information record, formatted only while `enabled`: LOG_TRACE(g_trace_flag, ...).
#define LOG_TRACE(enabled, ...) ((enabled) ? LOG_INFO(__VA_ARGS__) : void())

// Logs an error and gives `status`: return LOG_FAILURE(kShapeError, "...", ...).
#define LOG_FAILURE(status, ...) (LOG_ERROR(__VA_ARGS__), (status))

// Logs the line with which a caller passes a failure on, and gives `status`.
#define RUN_FAILURE(status)                                                      \
  LOG_FAILURE(status, "ERROR: RUN FAILURE in line %d. Return = %d \n", __LINE__, \
              ::tarlen::Code(status))

// The same, in the form that names the source file.
#define RUN_FAILURE_IN_FILE(status)                                                          \
  LOG_FAILURE(status, "ERROR: RUN FAILURE in %s:%d. Return = %d\n", __FILE_NAME__, __LINE__, \
              ::tarlen::Code(status))

#define RETURN_IF_FAILED(...)                                                       \
  do {                                                                              \
    if (const ::tarlen::Status failure_ = (__VA_ARGS__); failure_ != ::tarlen::kOk) \
      return RUN_FAILURE(failure_);                                                 \
  } while (false)
