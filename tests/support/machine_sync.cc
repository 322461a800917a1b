#include "support/machine_sync.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <sstream>

#include "isa/visit.h"

namespace tarlen {
namespace {

constexpr uint32_t kWordBytes = 4, kUnitBytes = 16;

// Loads are numbered as they are issued, and are done in that order. A load that reports raises
// the flag of its half once it is done, and with it every load before it, into either half; a
// wait on the flag lets the program read what they brought. Reads name the half in bit 0 of their
// source.
class Halves {
 public:
  explicit Halves(const Step& step) : m_step(&step) {}
  void At(const Step& step) { m_step = &step; }
  bool failed = false;

  // Loads from the output unit count as well: what they bring is there once their flag is seen.
  void Visit(const DataLoadInst& inst) { Load(inst.des_ram_addr, inst.report_flag); }
  void Visit(const ImageLoadInst& inst) { Load(inst.m_des_ram_addr_reg, inst.m_report_flag); }
  // The output unit takes one store at a time: the next begins once a wait has seen the one
  // before it end.
  void Visit(const DataStoreInst& inst) {
    if (m_storing) failed = true;
    m_storing = true;
    // What the output unit hands on to the input buffer is 32-bit words, in units of 16 bytes
    // that hold each row.
    if (inst.output_mode != OUT_M2M_DIRECT_MODE || inst.data_mode != VECTOR_512_MODE) return;
    const Word &units = m_step->gprs[inst.data_len], &width = m_step->gprs[inst.data_w],
               &height = m_step->gprs[inst.data_h];
    if (units && width && height &&
        uint64_t{*units} != (uint64_t{*width} * kWordBytes + kUnitBytes - 1) / kUnitBytes * *height)
      failed = true;
  }
  void Visit(const WaitUntilInst& inst) {
    if (inst.bit_list.test(static_cast<size_t>(FLAG_REG_DOUT_DONE))) m_storing = false;
    const FlagRegisterId flags[] = {FLAG_REG_DATA_LOAD_PING_DONE, FLAG_REG_DATA_LOAD_PONG_DONE};
    for (const int half : {0, 1})
      if (inst.bit_list.test(static_cast<size_t>(flags[half])))
        m_awaited = std::max(m_awaited, m_reported[half]);
  }
  template <typename T>
  void Visit(const T& inst) {
    if constexpr (requires { inst.m_src_ram_addr_reg; })
      Read(inst.m_src_ram_addr_reg);
    else if constexpr (requires { inst.m_src_ram_addr; })
      Read(inst.m_src_ram_addr);
  }

 private:
  void Load(GprId des, bool report) {
    const Word& address = m_step->gprs[des];
    if (!address) return;
    const int half = *address & 1;
    m_issued[half] = ++m_loads;
    if (report) m_reported[half] = m_loads;
  }
  void Read(GprId source) {
    const Word& address = m_step->gprs[source];
    if (address && m_issued[*address & 1] > m_awaited) failed = true;
  }

  const Step* m_step;
  uint64_t m_loads = 0;
  std::array<uint64_t, 2> m_issued{}, m_reported{};
  uint64_t m_awaited = 0;
  bool m_storing = false;
};

}  // namespace

std::string FindUnawaitedRead(const Walk& walk) {
  if (walk.steps.empty()) return "";
  Halves halves(walk.steps.front());
  for (const Step& step : walk.steps) {
    halves.At(step);
    step.inst->Accept(halves);
    if (!halves.failed) continue;
    std::ostringstream text;
    text << "[" << step.position << "] ";
    step.inst->Print(text);
    return text.str();
  }
  return "";
}

}  // namespace tarlen
