// The bodies of the 23 module functions. Each runs after its call was bound,
// converted and type-checked (orvane.cpp) and finds its arguments in `Call::arg`
// in declaration order, float parameters also in `Call::num`.
#pragma once

#include "runtime.hpp"

namespace orvane::bodies {

// Taostats client (taostats_client.cpp)
Ref api_base(Call&);
Ref request_headers(Call&);
Ref taostats_auth(Call&);
Ref http_get_json(Call&);
Ref is_rate_limited(Call&);
Ref with_retries(Call&);
Ref fetch_all_subnets_latest(Call&);

// Burn values and state (burn_state.cpp)
Ref owner_burn_from_row(Call&);
Ref format_owner_burn(Call&);
Ref owner_burn_changed(Call&);
Ref load_burn_state(Call&);
Ref save_burn_state(Call&);
Ref diff_burns(Call&);

// Reports and Telegram delivery (telegram_reports.cpp)
Ref format_burn_alert(Call&);
Ref format_burn_snapshot(Call&);
Ref chunk_text(Call&);
Ref send_burn_telegram_messages(Call&);
Ref send_burn_telegram(Call&);

// Watch orchestration (watch.cpp)
Ref run_orvane_once(Call&);
Ref run_burn_startup_snapshot(Call&);
Ref burn_is_paused(Call&);
Ref sleep_until_interval(Call&);
Ref run_burn_poll_loop(Call&);

}  // namespace orvane::bodies
