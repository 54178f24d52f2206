#pragma once
// Bytes held through operator new by this test program: now, and the most
// since the last reset. Counted by the replacement operators of
// allocation_meter.cpp, linked into the one test program that uses them.

#include <cstddef>

namespace velmora::testing {

std::size_t bytes_allocated_now();
// Starts a new peak at what is held now.
void reset_allocation_peak();
std::size_t allocation_peak();

}  // namespace velmora::testing
