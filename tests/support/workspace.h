// What a test needs around it: a working directory of its own, and the process-wide switches put
// back afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "global/log.h"

namespace tarlen {

// Makes a fresh temporary directory the working directory for as long as it lives.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // The warnings and errors logged so far, and all records logged so far.
  std::string Errors() const;
  std::string DebugLog() const;

 private:
  std::filesystem::path m_previous_directory = std::filesystem::current_path();
  std::filesystem::path m_directory;
  bool m_trace_flag = g_trace_flag;
  bool m_dump_flag = g_dump_flag;
  bool m_debug_file_flag = g_debug_file_flag;
  bool m_ast_dump_flag = g_ast_dump_flag;
  uint32_t m_internal_align_bytes = g_internal_align_bytes;
  std::bitset<kDebugModuleCount> m_module_flags = g_module_flags;
};

void WriteFile(const std::filesystem::path& path, std::string_view content);

// Gives an empty text for a file that does not exist.
std::string ReadFile(const std::filesystem::path& path);

// Expects `attempt` to give `status` and to log an error that contains `message`. Only what the
// attempt itself logs counts, so that a row of a table of refusals cannot pass on an earlier row's.
void ExpectRefused(const Workspace& workspace, Status status, std::string_view message,
                   const std::function<Status()>& attempt);

// Lets GoogleTest show a status in hexadecimal.
void PrintTo(Status status, std::ostream* out);

}  // namespace tarlen
