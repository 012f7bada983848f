// service.cpp - service mode: start order, signals, shutdown.
#include "main/modes.h"

namespace rk {

Expected<> runService(const std::shared_ptr<Store>&, const Config&, const std::string&) {
    return fail("режим службы ещё не собран");
}

}  // namespace rk
