// Statement upload: POST /api/upload-transactions (one CSV statement file
// into a profile's ledger, then the post-upload refresh unless deferred),
// POST /api/upload-transactions/finalize (the refresh of a deferred batch),
// GET /api/upload-transactions/progress (server/upload_progress.h), and the
// statement-parser configuration as GET /api/statement-config and
// GET /api/institutions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "ledger/derived_pipeline.h"

namespace corvane::server {

class UploadProgress;

// Brings every derived table of the profile up to date after new statement
// rows, through the derived-data pipeline: combined tables, transfers,
// (with `include_balance_steps`) unrealised gains and shadow rows, rollups
// and the forecast. Each step is reported to `progress` when given.
//
// The profile's ledger answer is left with its rollups as the refresh
// computed them and the forecast as held by a warm-up: a later switch back
// to the profile keeps both while nothing they were read from changes.
// `rollups_current`, when given, is set to whether the cached rollups are
// the refresh's own (else every layer of the answer is to be read again).
ledger::pipeline::RunResult refresh_after_upload(std::int64_t profile_id, bool include_balance_steps = false,
                                                 UploadProgress* progress = nullptr,
                                                 bool* rollups_current = nullptr);

// The configuration's top-level keys (institutions) in file order; empty
// when the file does not exist or holds nothing. A file that cannot be read
// (a folder, one the program may not read) or parsed throws
// resources::ResourceFileError saying why: it is never read as empty.
std::vector<std::string> get_available_institutions(const std::filesystem::path& config_path);
// The whole parsed configuration; an empty object when the file does not
// exist or is empty; throws as above.
nlohmann::json statement_config(const std::filesystem::path& config_path);

void register_upload_routes();

}  // namespace corvane::server
