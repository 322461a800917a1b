// A vector whose sizing leaves the new values unset, as std::make_unique_for_overwrite does: for
// large arrays that are written whole, where filling them with zeros first would cost a pass over
// memory for nothing.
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

template <typename T>
using ForOverwriteVector = std::vector<T, ForOverwriteAllocator<T>>;

}  // namespace tarlen
