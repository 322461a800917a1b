// A vector whose sizing leaves the new values unset, as std::make_unique_for_overwrite does: for
// large arrays that are written whole, where filling them with zeros first would cost a pass over
// memory for nothing.
#pragma once

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "global/switches.h"

namespace tarlen {

// std::allocator, except that a value made without arguments is default-initialised.
template <typename T>
struct ForOverwriteAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = ForOverwriteAllocator<U>;
  };

  using std::allocator<T>::allocator;

  template <typename U>
  void construct(U* place) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    std::construct_at(place, std::forward<Args>(args)...);
  }
};

template <typename T>
using ForOverwriteVector = std::vector<T, ForOverwriteAllocator<T>>;

// Fills `values`, which no one has written yet, with NaN while `g_fill_unwritten_with_nan` is on.
inline void MarkUnwritten(std::span<double> values) {
  if (g_fill_unwritten_with_nan)
    std::ranges::fill(values, std::numeric_limits<double>::quiet_NaN());
}

// The same for all the room of an array that is handed on emptied: what a later resize exposes.
inline void MarkUnwrittenRoom(ForOverwriteVector<double>& array) {
  if (!g_fill_unwritten_with_nan) return;
  const size_t size = array.size();
  array.resize(array.capacity());
  MarkUnwritten(std::span(array).subspan(size));
  array.resize(size);
}

}  // namespace tarlen
