// The process's descriptor limit: a listener that keeps thousands of idle connections waiting at
// once needs more than the usual soft limit of 1024.
#pragma once

#include <cstddef>

// Raises the soft limit on open descriptors to the hard one; the soft limit now in force.
size_t RaiseOpenFileLimit();
