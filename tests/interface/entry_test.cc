/*
 * Runs GenerateModelBinary, the public entry that takes a configuration path and two serialized
 * networks, and checks that failures come back as false with a message in the error log. The cases
 * follow the order of its work: arguments, configuration file, messages, then the compilation
 * itself. The last test makes the logger throw, to show that an exception does not leave the
 * entry.
 */
#include <gmock/gmock.h>

#include <new>

#include "support/workspace.h"
#include "tarlen/tarlen.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

// A message that holds only the name "n".
constexpr uint8_t kNet[] = {0x0A, 1, 'n'};
// Has the same length as kNet, because the call below passes sizeof kNet for the description
// whichever array is used. The continuation bit is set in all three bytes, so the first tag never
// ends and parsing fails.
constexpr uint8_t kGarbage[] = {0xFF, 0xFF, 0xFF};

TEST(Entry, BadInputGivesItsMessageAndFalse) {
  // A row overrides only what it tests. The defaults get as far as the compilation, which fails on
  // the missing image list and logs both messages of the last two rows.
  const struct {
    const char* path = "net.cfg";
    const char* config = "[image_list] missing\r\n";
    const uint8_t* description = kNet;
    const uint8_t* weights = kNet;
    // The row with 0x80000000 is one past the largest int, the type in which protobuf takes sizes,
    // and must be refused without reading beyond the three real bytes.
    uint32_t weights_size = sizeof kNet;
    const char* message;
  } cases[] = {
      {.path = nullptr, .message = "cfgfile[(nil)]"},
      {.weights = nullptr, .message = "param[(nil)] should not be empty pointer"},
      {.weights_size = 0, .message = "proto size[3] and param size[0] should not be 0"},
      {.path = "other.cfg", .message = "open config file failed: other.cfg!."},
      {.path = ".", .message = "open config file failed: .!."},
      {.config = "", .message = "image_list is not configed"},
      {.config = "[image_list] a\n\n", .message = "There is blank line(s)"},
      {.description = kGarbage, .message = "array to message is failed!"},
      {.weights = kGarbage, .message = "array to message is failed!"},
      {.weights_size = 0x80000000, .message = "array to message is failed!"},
      {.message = "Invalid file path[missing]\n"},
      {.message = "iZEKCompile failed(-1)"},
  };
  for (const auto& c : cases) {
    const Workspace workspace;
    WriteFile("net.cfg", c.config);
    EXPECT_FALSE(
        GenerateModelBinary(c.path, c.description, sizeof kNet, c.weights, c.weights_size));
    EXPECT_THAT(workspace.Errors(), HasSubstr(c.message));
  }
}

TEST(Entry, EmptiesTheLogsAndPrintsTheBannerOnceTheArgumentsAreSound) {
  const Workspace workspace;
  LOG_ERROR("earlier");
  // A description size of 0 fails the argument check, which comes before the logs are emptied, so
  // the earlier record survives.
  GenerateModelBinary("net.cfg", kNet, 0, kNet, sizeof kNet);
  EXPECT_THAT(workspace.Errors(), HasSubstr("earlier"));

  testing::internal::CaptureStdout();
  GenerateModelBinary("net.cfg", kNet, sizeof kNet, kNet, sizeof kNet);
  EXPECT_THAT(
      testing::internal::GetCapturedStdout(),
      testing::ContainsRegex("^Tarlen Version 1.2.3.2_B010 \\(QARN_1.2\\) [0-9]{6}0[0-9a-f]{7}\n"));
  EXPECT_THAT(workspace.Errors() + workspace.DebugLog(), Not(HasSubstr("earlier")));
}

int ThrowOnce(const char* /*function*/, int /*line*/, LogLevel /*level*/, const char* /*format*/,
              ...) {
  // Restored before the throw, so that the entry can log the exception without throwing again.
  g_log_func = DefaultLogFunc;
  throw std::bad_alloc();
}

TEST(Entry, AnExceptionBecomesAnErrorAndFalse) {
  const Workspace workspace;
  WriteFile("net.cfg", "[image_list] missing\n");
  // The first record comes from inside the open compiler.
  g_log_func = ThrowOnce;
  EXPECT_FALSE(GenerateModelBinary("net.cfg", kNet, sizeof kNet, kNet, sizeof kNet));
  EXPECT_THAT(workspace.Errors(), HasSubstr("exception: std::bad_alloc"));
}

}  // namespace
}  // namespace tarlen
