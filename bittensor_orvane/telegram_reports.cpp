// Reports and Telegram delivery: alert and snapshot texts, message chunking, one Telegram post and the multi-part send.
#include "bodies.hpp"

namespace orvane::bodies {
Ref format_burn_alert(Call&) { not_built("format_burn_alert"); }
Ref format_burn_snapshot(Call&) { not_built("format_burn_snapshot"); }
Ref chunk_text(Call&) { not_built("chunk_text"); }
Ref send_burn_telegram_messages(Call&) { not_built("send_burn_telegram_messages"); }
Ref send_burn_telegram(Call&) { not_built("send_burn_telegram"); }

}  // namespace orvane::bodies
