// Random values.
#include "randomness.h"

#include <cstdlib>

// Scales one random() draw to the range, dropping the fraction toward zero.
int32_t random_between(int32_t low, int32_t high)
{
    double r = static_cast<double>(random() & 0x7fffffff) / 2147483647.0;
    return static_cast<int32_t>(r * (high - low) + low);
}
