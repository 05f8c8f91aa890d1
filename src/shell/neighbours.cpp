#include "shell/neighbours.h"

#include "browser/browser_host.h"
#include "core/app.h"

namespace k4 {

bool browser_curtain_active(App& app) {
    auto b = app.state<BrowserHost>();
    return b && b->data.lock()->curtain != 2;
}

}  // namespace k4
