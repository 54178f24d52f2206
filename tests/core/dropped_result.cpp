// Must not compile (see CMakeLists.txt): the Result of check() is dropped.
#include "core/result.hpp"

velmora::Result<void> check() { return velmora::ok(); }

void caller() { check(); }
