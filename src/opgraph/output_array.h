// The array of one output of a node. Sizing it leaves the new values unset, as
// std::make_unique_for_overwrite does: most forwards write every value of their outputs, and
// filling them with zeros first would cost a pass over memory for nothing. A forward that reads
// its output before writing it sets the values it needs first.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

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

using OutputArray = std::vector<double, ForOverwriteAllocator<double>>;

}  // namespace tarlen
