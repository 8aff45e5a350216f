#include "stack/stack_instance.h"

#include <cstdlib>

namespace {
thread_local TStackInstance* tCurrentStack = nullptr;
}

TStackInstance& CurrentStack() {
  // Every entry into the stack is made under a TStackScope; reaching a layer without one is a
  // programming error of the host, and continuing would touch another stack's state.
  if (tCurrentStack == nullptr) std::abort();
  return *tCurrentStack;
}

bool HaveCurrentStack() { return tCurrentStack != nullptr; }

TStackScope::TStackScope(TStackInstance* instance) : previous_(tCurrentStack) {
  tCurrentStack = instance;
}

TStackScope::~TStackScope() { tCurrentStack = previous_; }
