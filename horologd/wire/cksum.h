// The Internet checksum of ICMP messages.
#pragma once

#include <cstddef>
#include <cstdint>

// The one's complement of the one's complement sum of the 16-bit words of
// data, the words read most significant byte first (an odd last byte is
// padded with zero). Store it most significant byte first.
uint16_t internet_checksum(const void *data, size_t length);
