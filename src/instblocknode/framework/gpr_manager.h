// Hands out the accelerator's 29 scratch registers. It always gives the lowest free one, so the
// order of takes decides the register numbers in the instruction words.
#pragma once

#include <cstdint>
#include <vector>

#include "global/status.h"
#include "isa/registers.h"

namespace tarlen {

inline constexpr Status kNoFreeGpr{0xB3101};
inline constexpr Status kBadGprList{0xB3102};
inline constexpr Status kGprOutOfRange{0xB3103};

class GPRManager {
 public:
  static constexpr uint32_t kScratchGprs = 29;

  Status GetGpr(GprId& gpr);
  // Appends `count` registers in ascending order, or none at all.
  Status GetGpr(std::vector<GprId>& gprs, uint32_t count);

  // Giving back a free register succeeds; the control blocks and PReLU rely on it.
  Status FreeGpr(GprId gpr);
  // Empties the list from the back.
  Status FreeGpr(std::vector<GprId>& gprs);

  Status QueryGpr(GprId gpr, bool& is_free) const;
  std::vector<GprId> GetAllValidGpr() const;
  std::vector<GprId> GetAllUsedGpr() const;
  uint32_t GetValidGprNum() const;
  // The register that the next take gives; kScratchGprs when none is free.
  uint32_t GetSearchStart() const;

 private:
  static constexpr uint32_t kAllGprs = (1u << kScratchGprs) - 1;

  GprId TakeLowest();

  uint32_t m_free = kAllGprs;
};

// Owns one register and gives it back at the end of its scope. InstBlockNode::TakeGpr makes them.
class ScopedGpr {
 public:
  ScopedGpr() = default;
  ScopedGpr(GPRManager& manager, GprId taken) : m_manager(&manager), m_id(taken) {}
  ScopedGpr(ScopedGpr&& other) noexcept;
  ScopedGpr& operator=(ScopedGpr&& other) noexcept;
  ~ScopedGpr() { Free(); }

  // Gives the register back early. The number stays readable.
  void Free();
  bool IsHeld() const { return m_manager != nullptr; }

  operator GprId() const& { return m_id; }
  // `GprId gpr = TakeGpr();` would name a register that is free again.
  operator GprId() const&& = delete;

 private:
  GPRManager* m_manager = nullptr;
  GprId m_id = kNoGpr;
};

}  // namespace tarlen
