// once.cpp - one-shot mode: one broadcast run over all controllers, the outcome as exit status.
#include "app/app.h"
#include "main/modes.h"

namespace rk {

Expected<int> runOnce(const std::shared_ptr<Store>& store) {
    auto app = App::NewApp(store);
    Result res = app->SendAll("запуск с -once", "");
    app->Close();
    return res.Failed > 0 || res.NoAnswer > 0 ? 1 : 0;
}

}  // namespace rk
