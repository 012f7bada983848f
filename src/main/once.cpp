// once.cpp - one-shot mode.
#include "main/modes.h"

namespace rk {

Expected<int> runOnce(const std::shared_ptr<Store>&) { return fail("режим -once ещё не собран"); }

}  // namespace rk
