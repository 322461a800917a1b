#include "support/machine_sync.h"

#include <cstdint>
#include <sstream>

#include "isa/visit.h"
#include "support/wait_discipline.h"

namespace tarlen {
namespace {

constexpr uint32_t kWordBytes = 4, kUnitBytes = 16;

// The program's loads, stores, reads and waits, held to the machine's wait discipline by halves:
// a read of a half needs every load into it seen. Reads name the half in bit 0 of their source.
class Halves {
 public:
  explicit Halves(const Step& step) : m_step(&step) {}
  void At(const Step& step) { m_step = &step; }
  const char* fault = nullptr;
  const char* End() const { return m_waits.End(); }

  // Loads from the output unit count as well: what they bring is there once their flag is seen.
  void Visit(const DataLoadInst& inst) { Load(inst.des_ram_addr, inst.report_flag); }
  void Visit(const ImageLoadInst& inst) { Load(inst.m_des_ram_addr_reg, inst.m_report_flag); }
  void Visit(const DataStoreInst& inst) {
    Fail(m_waits.Store());
    m_waits.WriteOut(inst.output_mode == OUT_INTER_TEMP_MODE, inst.report_flag);
    // What the output unit hands on to the input buffer is 32-bit words, in units of 16 bytes
    // that hold each row.
    if (inst.output_mode != OUT_M2M_DIRECT_MODE || inst.data_mode != VECTOR_512_MODE) return;
    const Word &units = m_step->gprs[inst.data_len], &width = m_step->gprs[inst.data_w],
               &height = m_step->gprs[inst.data_h];
    if (units && width && height &&
        uint64_t{*units} != (uint64_t{*width} * kWordBytes + kUnitBytes - 1) / kUnitBytes * *height)
      Fail("a store to the input buffer whose length is not its rows' units");
  }
  void Visit(const GPRStoreInst&) { m_waits.GprStore(); }
  void Visit(const WaitUntilInst& inst) {
    m_waits.Wait(inst.bit_list);
    Fail(m_waits.WriteOutWait(inst.bit_list));
    Fail(m_waits.GprStoreWait(inst.bit_list));
  }
  template <typename T>
  void Visit(const T& inst) {
    if constexpr (requires { inst.m_src_ram_addr_reg; })
      Read(inst.m_src_ram_addr_reg);
    else if constexpr (requires { inst.m_src_ram_addr; })
      Read(inst.m_src_ram_addr);
  }

 private:
  void Fail(const char* what) {
    if (!fault) fault = what;
  }
  void Load(GprId des, bool report) {
    if (const Word& address = m_step->gprs[des]) m_waits.Load(*address & 1, report);
  }
  void Read(GprId source) {
    const Word& address = m_step->gprs[source];
    if (address && !m_waits.Ready(*address & 1))
      Fail("a read of a half before a wait has seen every load into it");
  }

  const Step* m_step;
  WaitDiscipline m_waits;
};

}  // namespace

std::string FindUnawaitedRead(const Walk& walk) {
  if (walk.steps.empty()) return "";
  Halves halves(walk.steps.front());
  for (const Step& step : walk.steps) {
    halves.At(step);
    step.inst->Accept(halves);
    if (!halves.fault) continue;
    std::ostringstream text;
    text << halves.fault << " at [" << step.position << "] ";
    step.inst->Print(text);
    return text.str();
  }
  if (const char* unawaited = halves.End()) return unawaited;
  return "";
}

}  // namespace tarlen
