/*
 * Drives the log sink and reads back its two files and standard output. The fixture gives each
 * test a workspace and switches the time and memory prefixes off, and tests that need the prefixes
 * switch them on again. Records go to the debug log, and warnings and errors also to the error log
 * and standard output. Other tests cover messages too long to format, a log that cannot be opened
 * and two threads writing at once.
 */
#include "global/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <sstream>
#include <thread>

#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::EndsWith;
using testing::MatchesRegex;

Status RefuseTooWide() { return LOG_FAILURE(kFailure, "too wide"); }

// Without the prefixes, which differ from run to run.
class LogTest : public testing::Test {
 protected:
  LogTest() { DisableLogTiming(); }
  // The switch outlives the fixture, so it is put back for the tests that follow.
  ~LogTest() override { EnableLogTiming(); }

  Workspace m_workspace;
};

TEST_F(LogTest, ProblemsAlsoGoToTheErrorLogAndStandardOutput) {
  testing::internal::CaptureStdout();
  DefaultLogFunc("A", 1, LogLevel::kInfo, "info %d\n", 7);
  DefaultLogFunc("B", 2, LogLevel{3}, "other");
  DefaultLogFunc("C", 3, LogLevel::kWarning, "%s", "odd");
  DefaultLogFunc("D", 4, LogLevel::kError, "bad");
  const std::string rule = "\n" + std::string(58, '*') + "\n";
  const std::string problems =
      rule + "WARNING: func: C line: 3\nodd\n" + rule + "ERROR: func: D line: 4\nbad\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), problems);
  EXPECT_EQ(m_workspace.Errors(), problems);
  EXPECT_EQ(m_workspace.DebugLog(), "[A][1] info 7\n[B][2] other" + problems);

  EXPECT_EQ(ClearLogFiles(), 0);
  DisableLog();
  EXPECT_EQ(DefaultLogFunc("D", 4, LogLevel::kError, "bad"), -1);
  // Logging must be on again for later tests; the empty files then show that the disabled call
  // wrote nothing.
  EnableLog();
  EXPECT_EQ(m_workspace.Errors() + m_workspace.DebugLog(), "");
}

// A row of a refusal table is judged by what its own attempt logs, not by the rows before it.
TEST_F(LogTest, ARefusalCountsOnlyWhatItsAttemptLogs) {
  // This leaves the expected words in the error log beforehand. The lambda returns the right
  // status but logs nothing, so ExpectRefused must fail on it.
  LOG_ERROR("too wide");
  EXPECT_NONFATAL_FAILURE(ExpectRefused(m_workspace, kFailure, "too wide", [] { return kFailure; }),
                          "too wide");
  ExpectRefused(m_workspace, kFailure, "too wide", RefuseTooWide);
}

TEST_F(LogTest, DebugRecordsCarryTheTimeAndTheResidentMemory) {
  EnableLogTiming();
  DefaultLogFunc("A", 1, LogLevel::kInfo, "text");
  EXPECT_THAT(
      m_workspace.DebugLog(),
      MatchesRegex(
          R"(\* 00:[0-9]{2}:[0-9]{2}\.[0-9]:  [ 0-9]{3}\.[0-9]{3} [MG]iB: \[A\]\[1\] text)"));
}

// The sink resolves the file for every record, and must not log its failure: that would need the
// file again, and the lock that the sink holds.
TEST_F(LogTest, AMissingMemoryFigureIsPrintedAndNotLogged) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(MemoryPrefix("proc/1/statm"), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "File[proc/1/statm] get real path failed\n");
  EXPECT_EQ(m_workspace.DebugLog(), "");
}

TEST_F(LogTest, TheMemoryFigureIsTheResidentSizeInItsUnit) {
  // The second number counts pages of 4 KiB. The unit changes at 1000 and not at 1024: 249 pages
  // are 996 KiB, while 250 pages, 1000 KiB, show as 0.977 MiB. A line without a third number gives
  // no prefix.
  const struct {
    const char* statm;
    const char* prefix;
  } cases[] = {
      {"9 249 1", "996.000 KiB: "},
      {"9 250 1", "  0.977 MiB: "},
      {"9 262144 1", "  1.000 GiB: "},
      {"9 1073741823 1", "  4.000 TiB: "},
      {"9 250", ""},
  };
  for (const auto& c : cases) {
    WriteFile("statm", c.statm);
    EXPECT_EQ(MemoryPrefix("statm"), c.prefix) << c.statm;
  }
}

TEST_F(LogTest, AMessageThatCannotBeFormattedShowsItsFormatOrIsDropped) {
  // 4095 characters are the most that fit, so the added point makes the message one too long. At
  // the error level the record is dropped with -1; at the info level the bare format is logged
  // instead.
  const std::string longest(4095, 'x');
  int count = 0;
  EXPECT_EQ(DefaultLogFunc("A", 1, LogLevel::kError, "%s.", longest.c_str()), -1);
  DefaultLogFunc("B", 2, LogLevel::kInfo, "%s.", longest.c_str());
  DefaultLogFunc("C", 3, LogLevel::kInfo, "%n", &count);
  DefaultLogFunc("D", 4, LogLevel::kInfo, "%s", longest.c_str());
  EXPECT_EQ(m_workspace.DebugLog(), "[B][2] %s.[C][3] %n[D][4] " + longest);
}

TEST_F(LogTest, NothingIsWrittenWithoutTheDebugLog) {
  // A folder under the name of the log makes opening it fail.
  std::filesystem::create_directory("tarlen_debug.log");
  testing::internal::CaptureStdout();
  EXPECT_EQ(DefaultLogFunc("A", 1, LogLevel::kError, "bad"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open file \"tarlen_debug.log\" Error ");
  EXPECT_EQ(ClearLogFiles(), -1);
  EXPECT_FALSE(std::filesystem::exists("tarlen_error.log"));
}

TEST_F(LogTest, RecordsOfSeveralThreadsStayWhole) {
  EnableLogTiming();
  const std::string text(4090, 'x');
  const auto write_records = [&] {
    for (int i = 0; i < 50; ++i) DefaultLogFunc("A", 1, LogLevel::kInfo, "%s\n", text.c_str());
  };
  std::thread other(write_records);
  write_records();
  other.join();

  std::istringstream log(m_workspace.DebugLog());
  int records = 0;
  // A record broken into by the other thread would spoil the end of its line or the count of 100.
  for (std::string line; std::getline(log, line); ++records)
    ASSERT_THAT(line, EndsWith("iB: [A][1] " + text));
  EXPECT_EQ(records, 100);
}

}  // namespace
}  // namespace tarlen
