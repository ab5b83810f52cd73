// Test helpers: expected wire bytes written out piece by piece.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

using bytes = std::vector<unsigned char>;

// A 32-bit value as XDR puts it on the wire, most significant byte first.
inline bytes be32(uint32_t v)
{
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// The pieces one after another.
inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
