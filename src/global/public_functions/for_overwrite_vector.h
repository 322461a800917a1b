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

// The same, with the values on a boundary of `kAlignment` bytes.
template <typename T, size_t kAlignment>
struct AlignedForOverwriteAllocator : ForOverwriteAllocator<T> {
  template <typename U>
  struct rebind {
    using other = AlignedForOverwriteAllocator<U, kAlignment>;
  };

  AlignedForOverwriteAllocator() = default;
  template <typename U>
  explicit AlignedForOverwriteAllocator(const AlignedForOverwriteAllocator<U, kAlignment>&) {}

  T* allocate(size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kAlignment}));
  }
  void deallocate(T* p, size_t /*n*/) { ::operator delete (p, std::align_val_t{kAlignment}); }
};

template <typename T, size_t kAlignment>
using AlignedForOverwriteVector = std::vector<T, AlignedForOverwriteAllocator<T, kAlignment>>;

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
