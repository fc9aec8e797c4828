// Watch orchestration: one watch cycle, the startup snapshot, and the poll loop with its pause file.
#include "bodies.hpp"

namespace orvane::bodies {
Ref run_orvane_once(Call&) { not_built("run_orvane_once"); }
Ref run_burn_startup_snapshot(Call&) { not_built("run_burn_startup_snapshot"); }
Ref burn_is_paused(Call&) { not_built("burn_is_paused"); }
Ref sleep_until_interval(Call&) { not_built("sleep_until_interval"); }
Ref run_burn_poll_loop(Call&) { not_built("run_burn_poll_loop"); }

}  // namespace orvane::bodies
