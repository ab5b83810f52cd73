// The random values of the per-host delays.
#pragma once

#include <cstdint>

// A random integer in low..high, from the generator start-up seeded.
int32_t random_between(int32_t low, int32_t high);
