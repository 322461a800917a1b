// Shows bytes on standard output, for whoever is looking for a fault.
#pragma once

#include <cstdint>
#include <span>

namespace tarlen {

// A heading, then rows of sixteen bytes: their address, their values and their characters.
void HexDump(const char* title, std::span<const uint8_t> bytes, const char* function, int line);

}  // namespace tarlen
