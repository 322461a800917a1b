/*
 * Moves the process into a new temporary directory and undoes that on destruction. The member
 * initialisers in the class save the old directory and switches before the constructor body runs,
 * so the destructor can restore them. The log readers look in the temporary directory, and the
 * refusal check reads the error log around an attempt.
 */
#include "support/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarlen {

Workspace::Workspace() {
  std::string name = std::filesystem::temp_directory_path() / "tarlen-test-XXXXXX";
  // mkdtemp replaces the X's inside `name` itself, so the path is final only after this call.
  if (!mkdtemp(name.data())) throw std::runtime_error("cannot create " + name);
  m_directory = name;
  std::filesystem::current_path(m_directory);
}

Workspace::~Workspace() {
  g_trace_flag = m_trace_flag;
  g_dump_flag = m_dump_flag;
  g_debug_file_flag = m_debug_file_flag;
  g_ast_dump_flag = m_ast_dump_flag;
  g_internal_align_bytes = m_internal_align_bytes;
  g_module_flags = m_module_flags;

  std::error_code ignored;
  // Leaves the directory before removing it; the error_code overloads keep filesystem errors from
  // throwing out of the destructor.
  std::filesystem::current_path(m_previous_directory, ignored);
  std::filesystem::remove_all(m_directory, ignored);
}

std::string Workspace::Errors() const { return ReadFile(m_directory / "tarlen_error.log"); }

std::string Workspace::DebugLog() const { return ReadFile(m_directory / "tarlen_debug.log"); }

void ExpectRefused(const Workspace& workspace, Status status, std::string_view message,
                   const std::function<Status()>& attempt) {
  const size_t logged_before = workspace.Errors().size();
  EXPECT_EQ(attempt(), status) << message;
  EXPECT_THAT(workspace.Errors().substr(logged_before), testing::HasSubstr(std::string(message)));
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream file(path, std::ios::binary);
  // The flush brings out buffered write errors here, and a failed open fails the same test.
  if (!(file << content).flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ostringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

void PrintTo(Status status, std::ostream* out) { *out << "0x" << std::hex << Code(status); }

}  // namespace tarlen
