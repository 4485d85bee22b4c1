// Transfer matching: pairs of transactions of two of the person's own
// accounts, one out and one in, whose rounded absolute amounts agree within
// a few days.
//
// The refresh itself is DataSummarizer::refresh_transfer_transactions
// (ledger/data_summarizer.h); this header holds the pieces it is built from.
#pragma once

#include <cstdint>
#include <optional>

namespace corvane::ledger {

// The join key of an amount: |amount| * 10^decimals rounded with
// std::nearbyint in the default rounding mode (halves to the even
// neighbour of the scaled value). nullopt when the amount is not finite or
// the scaled value does not fit a 64-bit integer. `decimals` must lie in
// -9..9 (std::invalid_argument otherwise).
std::optional<std::int64_t> transfer_amount_key(double amount, int decimals);
// The rounded absolute amount of a key: key / 10^decimals.
double transfer_amount_from_key(std::int64_t key, int decimals);

// The pair search works on compact keys of the rows (their rounded amount,
// day, sign and row id), so that its memory grows by a few bytes per row;
// the hashes and texts are read only for the rows that take part in a pair.
// See DataSummarizer::refresh_transfer_transactions.

}  // namespace corvane::ledger
