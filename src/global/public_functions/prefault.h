// The large arrays that live through a compilation (the weights widened to doubles, their codes,
// the tiles' weights) are each written once into fresh memory, and the kernel's fault of each 4 KiB
// page on its first touch costs more than the writes to it. Asking the kernel for all the pages of
// an array in one call takes the same pages without a fault for each.
#pragma once

#include <cstddef>

namespace tarlen {

// Makes the pages of [data, data + bytes) present and writable, where the kernel can do so in one
// call; the contents do not change, and a kernel that cannot leaves the pages to fault in as
// before. Small arrays, which mostly come from pages already present, are left alone.
void PrefaultForWriting(void* data, size_t bytes);

}  // namespace tarlen
