// Transfer matching: pairs of transactions of two of the person's own
// accounts, one out and one in, whose rounded absolute amounts agree within
// a few days.
//
// The refresh itself is DataSummarizer::refresh_transfer_transactions
// (ledger/data_summarizer.h); this header holds the pieces it is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger_dates.h"

namespace corvane::ledger {

// The join key of an amount: |amount| * 10^decimals rounded with
// std::nearbyint in the default rounding mode (halves to the even
// neighbour of the scaled value). nullopt when the amount is not finite or
// the scaled value does not fit a 64-bit integer. `decimals` must lie in
// -9..9 (std::invalid_argument otherwise).
std::optional<std::int64_t> transfer_amount_key(double amount, int decimals);
// The rounded absolute amount of a key: key / 10^decimals.
double transfer_amount_from_key(std::int64_t key, int decimals);

// One usable transaction of one account type.
struct TransferCandidate {
  std::string hash_id;
  std::string_view account_type;  // "checking_account", "credit_card", "investment_account"
  std::optional<std::string> institution_name;
  Day day;
  double amount = 0.0;  // signed, as stored
  std::string description;
  std::int64_t amount_key = 0;
};

// One matched pair in canonical order: the smaller hash (byte-wise) is left.
struct TransferMatch {
  std::string left_hash_id;
  std::string_view left_account_type;
  std::string right_hash_id;
  std::string_view right_account_type;
  std::int64_t amount_key = 0;
  Day left_day;
  Day right_day;
  std::int64_t days_diff = 0;
};

// Every pair of a row of `a` and a row of `b` with the same amount key and
// amounts of opposite signs (one below zero, the other above), at most
// `day_window` days apart (inclusive) and with different hashes, each
// (left, right) pair once, ordered by left then right hash. No description,
// institution or minimum-amount test; a transaction may take part in any
// number of pairs.
std::vector<TransferMatch> match_transfer_candidates(const std::vector<TransferCandidate>& a,
                                                     const std::vector<TransferCandidate>& b, int day_window);

}  // namespace corvane::ledger
