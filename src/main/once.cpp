// once.cpp - one-shot mode: one broadcast run over all controllers, the outcome as exit status.
#include "app/app.h"
#include "app/loop.h"
#include "main/modes.h"

namespace rk {

Expected<int> runOnce(const std::shared_ptr<Store>& store) {
    // No timer or broker here, but the App's contract is a running loop that outlives it.
    EventLoop loop;
    if (auto s = loop.Start(); !s) return std::unexpected(s.error());
    auto app = App::NewApp(store, nullptr, loop);
    Result res = app->SendAll("запуск с -once", "");
    app->Close();
    return res.Failed > 0 || res.NoAnswer > 0 ? 1 : 0;
}

}  // namespace rk
