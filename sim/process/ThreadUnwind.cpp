/*
 * Keeps a per-thread flag; each scope restores the value it found, so nested scopes end correctly.
 */
#include "ThreadUnwind.h"

#include <exception>

namespace sim {

namespace {
thread_local bool t_noUnwind = false;
}

NoUnwindScope::NoUnwindScope() : previous_(t_noUnwind) { t_noUnwind = true; }
NoUnwindScope::~NoUnwindScope() { t_noUnwind = previous_; }

bool NoUnwindScope::Active() { return t_noUnwind || std::uncaught_exceptions() > 0; }

}  // namespace sim
