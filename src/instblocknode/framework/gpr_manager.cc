/*
 * Keeps the free registers as a bitmask with one set bit for each, so taking the lowest means
 * counting trailing zeros and clearing that bit. Both take functions check before they change
 * anything, so a failed take leaves the mask and the caller's list as they were. ScopedGpr ties
 * one taken number to its manager, and a null manager marks a holder that owns nothing.
 */
#include "instblocknode/framework/gpr_manager.h"

#include <bit>
#include <utility>

#include "global/log.h"

namespace tarlen {
namespace {

// `mask & (mask - 1)` clears the lowest set bit, so the list comes out ascending: 0b10100 gives 2,
// then 4.
std::vector<GprId> ListOf(uint32_t mask) {
  std::vector<GprId> gprs;
  for (; mask != 0; mask &= mask - 1) gprs.push_back(static_cast<GprId>(std::countr_zero(mask)));
  return gprs;
}

}  // namespace

Status GPRManager::GetGpr(GprId& gpr) {
  if (m_free == 0) return LOG_FAILURE(kNoFreeGpr, "No GPR is valid!\n");
  gpr = TakeLowest();
  return kOk;
}

Status GPRManager::GetGpr(std::vector<GprId>& gprs, uint32_t count) {
  if (GetValidGprNum() < count)
    return LOG_FAILURE(kNoFreeGpr,
                       "Not enough GPRs are valid! Request number: %d, remaining number: %d.\n",
                       count, GetValidGprNum());
  for (uint32_t i = 0; i < count; ++i) gprs.push_back(TakeLowest());
  return kOk;
}

Status GPRManager::FreeGpr(GprId gpr) {
  const auto index = static_cast<uint32_t>(gpr);
  // Must come before the shift, which is undefined from 32 on; 29 to 31 would set bits outside the
  // pool.
  if (index >= kScratchGprs)
    return LOG_FAILURE(
        kGprOutOfRange,
        "The index of free GPR is out of range! GPR index to be free: %d, GPR index range: %d.\n",
        index, kScratchGprs);
  m_free |= 1u << index;
  return kOk;
}

Status GPRManager::FreeGpr(std::vector<GprId>& gprs) {
  if (gprs.size() > kScratchGprs)
    return LOG_FAILURE(
        kBadGprList,
        "The number of free GPR is out of range! Free GPR number: %d, GPR total number: %d.\n",
        static_cast<int>(gprs.size()), kScratchGprs);
  // A bad entry stops the loop and stays at the back of the list; those popped before it are
  // already free.
  for (; !gprs.empty(); gprs.pop_back())
    if (const Status status = FreeGpr(gprs.back()); status != kOk) return status;
  return kOk;
}

Status GPRManager::QueryGpr(GprId gpr, bool& is_free) const {
  const auto index = static_cast<uint32_t>(gpr);
  if (index >= kScratchGprs)
    return LOG_FAILURE(kGprOutOfRange,
                       "The index of free GPR is out of range! GPR index to be queried: %d, GPR "
                       "index range: %d.\n",
                       index, kScratchGprs);
  is_free = (m_free >> index) & 1;
  return kOk;
}

std::vector<GprId> GPRManager::GetAllValidGpr() const { return ListOf(m_free); }

std::vector<GprId> GPRManager::GetAllUsedGpr() const { return ListOf(kAllGprs & ~m_free); }

uint32_t GPRManager::GetValidGprNum() const { return std::popcount(m_free); }

// Setting the bits above the pool makes an empty mask count to 29 instead of 32.
uint32_t GPRManager::GetSearchStart() const { return std::countr_zero(m_free | ~kAllGprs); }

GprId GPRManager::TakeLowest() {
  // The caller has made sure that a register is free; with an empty mask this would hand out 29,
  // which is no scratch register.
  const auto gpr = static_cast<GprId>(GetSearchStart());
  m_free &= m_free - 1;
  return gpr;
}

ScopedGpr::ScopedGpr(ScopedGpr&& other) noexcept
    : m_manager(std::exchange(other.m_manager, nullptr)), m_id(other.m_id) {}

ScopedGpr& ScopedGpr::operator=(ScopedGpr&& other) noexcept {
  Free();
  m_manager = std::exchange(other.m_manager, nullptr);
  m_id = other.m_id;
  return *this;
}

void ScopedGpr::Free() {
  // The manager is cleared before the call, so a second Free or the destructor does nothing, even
  // after a failure.
  if (IsHeld() && std::exchange(m_manager, nullptr)->FreeGpr(m_id) != kOk)
    LOG_ERROR("free gpr fialed\n");
}

}  // namespace tarlen
