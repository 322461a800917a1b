// Compiles the generated network of every seed in a range through the exported entry, in one
// process, and expects each either to give a model file that the model reader takes and whose
// programs walk to their end and run clean on the model of the machine, or to be refused with an
// error in the log that says what is wrong.
//
//   fuzz_networks FIRST LAST [SECONDS] [--model=full|affordable|walk]
//
// SECONDS (60 by default) limits each seed; a seed that takes longer ends the run. --model says
// where the model of the machine runs beside the walk: on every segment (full, the default), on
// the segments whose transfers it can afford (affordable), or nowhere (walk). The other arguments
// are GoogleTest's own, such as --gtest_filter=*.Seed17.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "instblocknode/framework/gpr_ram.h"
#include "network_generator.h"
#include "support/compile.h"

namespace tarlen {
namespace {

struct Tally {
  uint32_t tried = 0;
  uint32_t compiled = 0;
  std::map<uint32_t, uint32_t> refused;  // by status code; 0 for a wrong configuration line
};

Tally g_tally;
ModelRun g_model_run = ModelRun::kFull;

// The network and the settings that its configuration file takes from it.
std::string Describe(uint32_t seed) {
  const GeneratedNetwork generated = GenerateNetwork(seed);
  const CompileSettings& settings = generated.settings;
  return "seed " + std::to_string(seed) + ", batch_num " + std::to_string(settings.batch_num) +
         ", compile_mode " + std::to_string(settings.compile_mode) + ", internal_stride " +
         std::to_string(settings.internal_stride) + ", image_type " +
         std::to_string(settings.image_type) + ", norm_type " + std::to_string(settings.norm_type) +
         ":\n" + settings.config + generated.text;
}

// Whether the log holds an error that says what is wrong, beside the lines that pass a failure on.
bool SaysWhatIsWrong(const std::string& log) {
  constexpr std::string_view kError = "ERROR: func: ", kPassedOn = "ERROR: RUN FAILURE";
  for (size_t at = log.find(kError); at != std::string::npos; at = log.find(kError, at + 1)) {
    const size_t message = log.find('\n', at);
    if (message != std::string::npos && log.compare(message + 1, kPassedOn.size(), kPassedOn) != 0)
      return true;
  }
  return false;
}

// Ends the process when a seed runs past its time: a hang is a finding like a crash.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : m_limit(limit), m_thread([this] { Watch(); }) {}

  ~Watchdog() {
    {
      const std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }

  void Start(uint32_t seed) {
    const std::lock_guard lock(m_mutex);
    m_seed = seed;
    m_deadline = std::chrono::steady_clock::now() + m_limit;
    m_wake.notify_one();
  }

  void Stop() {
    const std::lock_guard lock(m_mutex);
    m_deadline.reset();
  }

 private:
  void Watch() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
      if (!m_deadline) {
        m_wake.wait(lock);
      } else if (m_wake.wait_until(lock, *m_deadline) == std::cv_status::timeout && m_deadline &&
                 std::chrono::steady_clock::now() >= *m_deadline) {
        std::fprintf(stderr, "more than %llds for %s\n", static_cast<long long>(m_limit.count()),
                     Describe(m_seed).c_str());
        std::_Exit(EXIT_FAILURE);
      }
    }
  }

  std::chrono::seconds m_limit;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::optional<std::chrono::steady_clock::time_point> m_deadline;
  uint32_t m_seed = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

Watchdog* g_watchdog = nullptr;

// The compiler prints its progress on standard output, where GoogleTest reports too; so the
// failures go to standard error as well.
class FailurePrinter : public testing::EmptyTestEventListener {
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.failed())
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "",
                   result.line_number(), result.message());
  }
};

class QuietOutput {
 public:
  QuietOutput() : m_saved(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietOutput() {
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
  }
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  int m_saved;
};

// What the runtime and the vector units would tell the program: the sequences of a recurrent
// network, a stream for each of the pictures that the walk stores, each as long as the input, an
// information block of no ROIs, and 0 as every unit's result. The walk knows the rest.
WalkOptions RuntimeOf(const GeneratedNetwork& generated, const CompiledNetwork& net) {
  constexpr uint32_t kInfoAddr = 0x2000'0000;
  const uint32_t steps = generated.steps, streams = net.Pictures();
  return {.gpr_ram = {{gpr_ram::kRoiAddrs, kInfoAddr}, {gpr_ram::kRoiAddrs + 1, 0}},
          .load_word = [steps, streams](const Step& load, Word, uint32_t word) -> Word {
            if (steps != 0) {
              if (word == gpr_ram::kSequenceCount) return streams;
              if (word == gpr_ram::kTotalSequenceSteps) return steps * streams;
              const uint32_t block_end = gpr_ram::kSequenceBlock + gpr_ram::kSequenceBlockBytes / 4;
              if (word == gpr_ram::kLongestSequence ||
                  (word >= gpr_ram::kSequenceLengths && word < block_end))
                return steps;
            }
            if (load.inst->As<GPRLoadInst>()->base_type == NO_BASE_TYPE) return 0;
            return std::nullopt;
          },
          .unit_result = [](const Step&) -> Word { return 0; }};
}

// Wide maps make programs of several million steps, more than a walk can record in bounded memory.
// Those are walked without their record and to a further limit: that still checks every transfer
// against its planned memory, though not the loads from the model file.
constexpr uint64_t kLongProgramLimit = 50'000'000;

WalkOptions WalkOf(const CompiledNetwork& net, const WalkOptions& options) {
  WalkOptions unrecorded = options;
  unrecorded.record = false;
  for (size_t segment = 0; segment < net.SegmentCount(); ++segment) {
    for (const Polling polling : {Polling::kEngineDoneFirst, Polling::kLoaderReadyFirst}) {
      unrecorded.polling = polling;
      if (net.WalkSegment(segment, net.Pictures(), unrecorded).instruction_count ==
          options.instruction_limit) {
        unrecorded.instruction_limit = kLongProgramLimit;
        return unrecorded;
      }
    }
  }
  return options;
}

class SeedTest : public testing::Test {
 public:
  explicit SeedTest(uint32_t seed) : m_seed(seed) {}

  void TestBody() override {
    const GeneratedNetwork generated = GenerateNetwork(m_seed);
    SCOPED_TRACE(Describe(m_seed));
    ++g_tally.tried;
    g_watchdog->Start(m_seed);
    {
      const QuietOutput quiet;
      if (generated.config_refused) {
        const Workspace workspace;
        ++g_tally.refused[0];
        EXPECT_FALSE(CallEntry(PrepareCompilation(generated.text, generated.settings)));
        EXPECT_TRUE(SaysWhatIsWrong(workspace.Errors())) << "a refusal without an error message";
        g_watchdog->Stop();
        return;
      }
      const CompiledNetwork net(generated.text, generated.settings);
      if (net.status == kOk) {
        ++g_tally.compiled;
        net.ExpectSound(WalkOf(net, RuntimeOf(generated, net)), g_model_run);
        // And as the tests walk it: the walk's own runtime, whose streams differ in length.
        if (generated.steps != 0) {
          SCOPED_TRACE("walked with the walk's own runtime, as the tests walk");
          net.ExpectSound(WalkOf(net, {}), g_model_run);
        }
      } else {
        ++g_tally.refused[Code(net.status)];
        EXPECT_FALSE(CallEntry(net.network));
        EXPECT_TRUE(SaysWhatIsWrong(net.workspace.Errors()))
            << "a refusal without an error message";
      }
    }
    g_watchdog->Stop();
  }

 private:
  uint32_t m_seed;
};

void PrintTally() {
  const Tally& tally = g_tally;
  std::printf("tried %u, compiled %u (%.1f%%), refused %u\n", tally.tried, tally.compiled,
              tally.tried ? 100.0 * tally.compiled / tally.tried : 0.0,
              tally.tried - tally.compiled);
  for (const auto& [code, count] : tally.refused) std::printf("  %#x: %u\n", code, count);
}

}  // namespace
}  // namespace tarlen

int main(int argc, char** argv) {
  GTEST_FLAG_SET(brief, true);  // thousands of seeds pass; show those that do not
  testing::InitGoogleTest(&argc, argv);
  const std::map<std::string, tarlen::ModelRun> model_runs = {
      {"--model=full", tarlen::ModelRun::kFull},
      {"--model=affordable", tarlen::ModelRun::kWhereAffordable},
      {"--model=walk", tarlen::ModelRun::kWalkOnly}};
  const auto is_model_run = [&](const char* arg) { return model_runs.contains(arg); };
  if (const auto given = std::find_if(argv + 1, argv + argc, is_model_run); given != argv + argc)
    tarlen::g_model_run = model_runs.at(*given);
  argc = static_cast<int>(std::remove_if(argv + 1, argv + argc, is_model_run) - argv);
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s FIRST LAST [SECONDS] [--model=full|affordable|walk]\n",
                 argv[0]);
    return EXIT_FAILURE;
  }
  const uint32_t first = std::stoul(argv[1]), last = std::stoul(argv[2]);
  tarlen::Watchdog watchdog(std::chrono::seconds(argc == 4 ? std::stoul(argv[3]) : 60));
  tarlen::g_watchdog = &watchdog;
  for (uint32_t seed = first; seed <= last && seed >= first; ++seed) {
    testing::RegisterTest("GeneratedNetwork", ("Seed" + std::to_string(seed)).c_str(), nullptr,
                          nullptr, __FILE__, __LINE__,
                          [seed]() -> testing::Test* { return new tarlen::SeedTest(seed); });
  }
  testing::UnitTest::GetInstance()->listeners().Append(new tarlen::FailurePrinter);
  const int result = RUN_ALL_TESTS();
  tarlen::PrintTally();
  return result;
}
