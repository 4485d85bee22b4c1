// GET /api/setup/status and POST /api/setup/reset: a profile's guided-setup
// flag (with three of its answers) and clearing it so the wizard is offered
// again.
#pragma once

namespace corvane::server {

void register_setup_status_routes();

}  // namespace corvane::server
