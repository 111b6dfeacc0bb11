#pragma once

#include <string>
#include <vector>

#include "app/plan.h"

namespace oi::shell {

// Opens the installer window and runs its event loop until the process ends. Returns only when
// the start fails, with the process's exit status. `language` is the user's language tag for the
// web views (user_language_tag).
int run_window(const std::vector<std::string>& args, app::InstallPlan plan, const std::string& language);

}  // namespace oi::shell
