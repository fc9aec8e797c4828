// Taostats client: API settings and headers, the JSON GET, rate-limit retries and the latest subnet listing.
#include "bodies.hpp"

namespace orvane::bodies {
Ref api_base(Call&) { not_built("api_base"); }
Ref request_headers(Call&) { not_built("request_headers"); }
Ref taostats_auth(Call&) { not_built("taostats_auth"); }
Ref http_get_json(Call&) { not_built("http_get_json"); }
Ref is_rate_limited(Call&) { not_built("is_rate_limited"); }
Ref with_retries(Call&) { not_built("with_retries"); }
Ref fetch_all_subnets_latest(Call&) { not_built("fetch_all_subnets_latest"); }

}  // namespace orvane::bodies
