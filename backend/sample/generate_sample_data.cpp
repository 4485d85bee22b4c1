/*
 * Builds about two years of made-up checking, card and brokerage history from a seed and an end
 * date, renders it as CSV text and installs the files in a folder. Gen appends rows to one
 * SampleHistory through a fixed series of builders that share a single random stream, so adding,
 * dropping or reordering a draw changes what follows for the same seed. Card payments are computed
 * from the charges already stored, which is why the charge builders run first. render_history then
 * sorts views of the rows, works out running balances and a summary, and leaves the history as it
 * was. write_files stages the whole set before it replaces a single target, and undoes the swaps
 * if one fails.
 */
#include "sample/generate_sample_data.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <numeric>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/csv.h"
#include "common/floattext.h"
#include "sample/sample_random.h"

namespace corvane::sample {

namespace fs = std::filesystem;
using namespace std::chrono;

// --- building blocks -------------------------------------------------------

double r2(double x) {
  // + 0.0 turns a -0.0 into 0.0, so no "-0.00" is ever written.
  return std::round((x + 0.000000001) * 100.0) / 100.0 + 0.0;
}

// Pulls a day past the month's end back to its last day: (2023, 2, 31) gives 28 February 2023. The
// month must be 1 to 12, and a day of 0 is not raised.
year_month_day clamp_day(int y, unsigned m, unsigned d) {
  year_month_day_last last{year{y}, month_day_last{month{m}}};
  unsigned last_day = static_cast<unsigned>(last.day());
  return year_month_day{year{y}, month{m}, day{std::min(d, last_day)}};
}

// The arithmetic runs on year and month alone, so the day of `base` plays no part. A base in
// January 2024 with 13 months and d = 31 gives February 2025, then the 28th.
year_month_day add_months(year_month_day base, int months_after, unsigned d) {
  year_month ym = year_month{base.year(), base.month()} + months{months_after};
  return clamp_day(static_cast<int>(ym.year()), static_cast<unsigned>(ym.month()), d);
}

// Saturday moves two days and Sunday one, both to Monday; a weekday comes back unchanged. The
// result can fall in the next month or past the window, so the caller has to check.
sys_days next_weekday(sys_days d) {
  weekday w{d};
  if (w == Saturday) return d + days{2};
  if (w == Sunday) return d + days{1};
  return d;
}

// An end of 15 June 2025 gives a start of 1 June 2023, a Thursday, and a first payday of Friday 2
// June. The window thus touches 25 calendar months, the last one usually in part.
GenerationWindow generation_window(year_month_day end) {
  year_month first = year_month{end.year(), end.month()} - years{2};
  sys_days start = sys_days{first / 1};
  sys_days first_payday = start + (Friday - weekday{start});  // weekday difference is 0..6
  return GenerationWindow{start, sys_days{end}, first_payday};
}

namespace {

// --- tables ----------------------------------------------------------------

struct Merchant {
  // May hold the placeholders {n}, {code} or {merchant}; the builder that uses the table must fill
  // each one its templates contain.
  std::string_view tpl;
  std::string_view category;
  // Bounds in dollars handed to amt(), which draws between them and rounds to cents.
  double lo;
  double hi;
};

constexpr std::array<std::string_view, 4> STARBUCKS_STORES{
    "STARBUCKS STORE 08214", "STARBUCKS STORE 08337", "STARBUCKS STORE 08519", "STARBUCKS STORE 08662"};

constexpr std::array<Merchant, 4> GROCERS{{
    {"WHOLEFDS MKT #{n}", "Groceries", 38, 96},
    {"TRADER JOE'S #{n}", "Groceries", 24, 71},
    {"KROGER #{n}", "Groceries", 31, 88},
    {"COSTCO WHSE #{n}", "Groceries", 68, 214},
}};

constexpr std::array<Merchant, 8> RESTAURANTS{{
    {"CHIPOTLE {n}", "Food & Drink", 9.50, 18.00},
    {"PANERA BREAD #{n}", "Food & Drink", 8.00, 19.50},
    {"MCDONALD'S F{n}", "Food & Drink", 5.00, 13.00},
    {"SHAKE SHACK {n}", "Food & Drink", 12.00, 27.00},
    {"TST* THE CORNER CAFE", "Food & Drink", 14.00, 46.00},
    {"SWEETGREEN {n}", "Food & Drink", 11.00, 17.50},
    {"DOORDASH*{merchant}", "Food & Drink", 18.00, 52.00},
    {"UBER EATS", "Food & Drink", 16.00, 44.00},
}};
constexpr std::array<std::string_view, 4> DELIVERY_MERCHANTS{"CHIPOTLE", "THAI66", "POKEBAR", "TACOS"};

constexpr std::array<Merchant, 2> RIDESHARE{{
    {"UBER *TRIP", "Travel", 7.00, 29.00},
    {"LYFT *RIDE", "Travel", 6.50, 26.00},
}};

constexpr std::array<Merchant, 6> SHOPPING{{
    {"AMZN Mktp US*{code}", "Shopping", 7, 74},
    {"Amazon.com*{code}", "Shopping", 9, 62},
    {"TARGET #{n}", "Shopping", 18, 92},
    {"NIKE.COM", "Shopping", 45, 130},
    {"H&M #{n}", "Shopping", 22, 78},
    {"SEPHORA #{n}", "Personal", 24, 68},
}};

constexpr std::array<Merchant, 2> PHARMACY{{
    {"CVS/PHARMACY #{n}", "Health & Wellness", 6, 42},
    {"WALGREENS #{n}", "Health & Wellness", 5, 38},
}};

constexpr std::array<Merchant, 2> GAS{{
    {"SHELL OIL #{n}", "Gas", 28, 58},
    {"BP#{n}", "Gas", 26, 55},
}};

enum class Card { chase, amex };

struct Subscription {
  std::string_view tpl;
  std::string_view category;
  double amount;
  // Passed to on(), which does not clamp, so it must exist in every month: 28 at most.
  unsigned day;
  Card card;
};
constexpr std::array<Subscription, 8> SUBSCRIPTIONS{{
    {"Spotify USA", "Entertainment", 11.99, 8, Card::chase},
    {"NETFLIX.COM", "Entertainment", 15.49, 12, Card::chase},
    {"HULU {n}", "Entertainment", 17.99, 17, Card::amex},
    {"APPLE.COM/BILL", "Bills & Utilities", 2.99, 3, Card::chase},
    {"OPENAI *CHATGPT SUBSCR", "Bills & Utilities", 20.00, 22, Card::chase},
    {"PLANET FIT CLUB FEES", "Health & Wellness", 24.99, 5, Card::amex},
    {"METROFIBER INTERNET", "Bills & Utilities", 65.00, 10, Card::amex},
    {"CELLULARONE WIRELESS", "Bills & Utilities", 72.00, 19, Card::amex},
}};

struct BigPurchase {
  // Months counted from the first month of the window: with a June 2023 start, 2 means August
  // 2023. The day is clamped to the month's length by add_months.
  int month_offset;
  unsigned day;
  std::string_view tpl;
  std::string_view category;
  double amount;
  Card card;
};
constexpr std::array<BigPurchase, 9> BIG_PURCHASES{{
    {2, 14, "APPLE STORE R{n}", "Shopping", 1099.00, Card::chase},
    {5, 6, "DELTA AIR LINES", "Travel", 428.60, Card::chase},
    {5, 20, "BEST BUY #{n}", "Shopping", 642.15, Card::amex},
    {8, 22, "AIRBNB * HMXYZ{code}", "Travel", 512.00, Card::amex},
    {11, 11, "UNITED AIRLINES", "Travel", 386.40, Card::chase},
    {13, 2, "IKEA {n}", "Shopping", 734.88, Card::amex},
    {16, 28, "MARRIOTT HOTELS", "Travel", 559.20, Card::chase},
    {19, 15, "APPLE STORE R{n}", "Shopping", 999.00, Card::chase},
    {22, 9, "DELTA AIR LINES", "Travel", 452.30, Card::amex},
}};

struct Etf {
  std::string_view symbol;
  std::string_view description;
  // The price on the window's first day, before the drift and noise that
  // build_savings_and_investment applies.
  double base_price;
};
constexpr std::array<Etf, 3> ETFS{{
    {"VT", "VANGUARD TOTAL WORLD STOCK ETF", 118.00},
    {"VOO", "VANGUARD S&P 500 ETF", 512.00},
    {"BNDW", "VANGUARD TOTAL WORLD BOND ETF", 68.00},
}};

constexpr std::array<std::string_view, 5> PEER_NAMES{"QUENDRA VOSK", "PELLAM ORRIS", "DAVRO KINTH", "SORELL YAMBE",
                                                     "TIVAN OSKER"};

constexpr std::string_view CODE_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::array<int, 4> ATM_AMOUNTS{40, 60, 80, 100};

// cos(2 pi k / 12) for k = 0..11, from exact values rather than a maths
// library, so the electricity bill is the same on every platform.
double season_cos(unsigned month_number) {
  const double h = std::sqrt(3.0) / 2.0;
  const std::array<double, 12> c{1.0, h, 0.5, 0.0, -0.5, -h, -1.0, -h, -0.5, 0.0, 0.5, h};
  // January is index 0 and gives 1.0, July is index 6 and gives -1.0, so the electricity bill
  // peaks in winter.
  return c[(month_number - 1) % 12];
}

// Replaces every occurrence of the key; a template without it comes back unchanged. The search
// resumes behind the inserted text, so a value that contains the key is not expanded again. The
// key must not be empty, since an empty one matches at each position and the loop would not end.
std::string fill(std::string_view tpl, std::string_view key, std::string_view value) {
  std::string out(tpl);
  for (std::size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + value.size()))
    out.replace(pos, key.size(), value);
  return out;
}

// Share quantities keep four decimals where r2 keeps two.
double round4(double x) { return std::round(x * 10000.0) / 10000.0 + 0.0; }

// --- the collector ---------------------------------------------------------

class Gen {
 public:
  // A negative seed wraps modulo 2^64, so it is still a valid and distinct seed. The window is set
  // here because every builder that loops over dates reads it through w().
  Gen(std::int64_t seed, year_month_day end)
      : rng_(static_cast<std::uint64_t>(seed)) {
    h_.window = generation_window(end);
  }

  // Callable on an rvalue only, because it moves the history out and leaves the object spent.
  // build_card_payments must come after both charge builders, as it sums the rows they stored. The
  // other builders could run in a different order, but the same seed would then give different
  // data.
  SampleHistory run() && {
    build_card_spending();
    build_signature_transactions();
    build_card_payments();
    build_income();
    build_fixed_bills();
    build_savings_and_investment();
    return std::move(h_);
  }

 private:
  const GenerationWindow& w() const { return h_.window; }

  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return rng_.choice(std::span<const T>(items));
  }
  double amt(double lo, double hi) { return r2(rng_.uniform(lo, hi)); }
  // Three or four digits, never a leading zero.
  std::string storeno() { return std::to_string(rng_.integer(100, 9999)); }
  std::string code(int n = 8) {
    std::string out;
    for (int i = 0; i < n; ++i) out += pick_char();
    return out;
  }
  char pick_char() { return CODE_ALPHABET[rng_.index(CODE_ALPHABET.size())]; }
  // About 65 of 100 charges go to chase, the rest to amex.
  Card pick_card() { return rng_.fraction() < 0.65 ? Card::chase : Card::amex; }

  // Every month of the window, oldest first.
  std::vector<year_month> months_of_window() const {
    std::vector<year_month> out;
    year_month_day s{w().start}, e{w().end};
    // Comparing whole months keeps the first and last month in the list even when the window
    // covers them only in part. Callers therefore test each concrete day with contains().
    for (year_month ym{s.year(), s.month()}; ym <= year_month{e.year(), e.month()}; ym += months{1})
      out.push_back(ym);
    return out;
  }
  // No clamping: a day the month lacks would slide into the next month, as 30 February would
  // become a date in March. The days passed in this class are 25 or lower.
  static sys_days on(year_month ym, unsigned d) { return sys_days{ym / day{d}}; }

  // Positive amounts are credits and negative ones debits. Rounding happens here, so callers may
  // pass raw sums. Rows are appended in builder order; render_history puts them in date order.
  void add_checking(sys_days date, double amount, std::string description, std::string_view type) {
    h_.checking.push_back({date, r2(amount), std::move(description), std::string(type)});
  }

  // Takes the purchase as a positive amount and stores it with each card's own sign: 12.50 becomes
  // -12.50 in a chase row and 12.50 in an amex row. Only chase draws a posting delay, so the
  // choice of card also shifts the random stream.
  void add_charge(Card card, sys_days date, std::string description, std::string_view category, double amount) {
    double a = r2(amount);
    if (card == Card::chase) {
      // The posting date may fall in the next month or past the window's end. build_card_payments
      // groups chase rows by this date, not by the purchase date.
      sys_days pdate = date + days{rng_.integer(0, 2)};
      h_.chase.push_back({date, pdate, std::move(description), std::string(category), "Sale", -a + 0.0});
    } else {
      h_.amex.push_back({date, std::move(description), a});
    }
  }

  // Positive amounts are cash coming into the account, negative ones cash spent. Quantity and
  // price are given for purchases only; left empty, they become blank cells.
  void add_invest(sys_days date, std::string_view action, std::string_view symbol, std::string_view description,
                  double amount, std::optional<double> qty = std::nullopt,
                  std::optional<double> price = std::nullopt) {
    h_.invest.push_back({date, std::string(action), std::string(symbol), std::string(description), qty, price,
                         r2(amount)});
  }

  // Each category is an independent chance per day, so one day can have several charges or none.
  // The draws go into named locals before add_charge is called, because C++ does not fix the order
  // in which arguments are evaluated; drawing inside the call could make the rows depend on the
  // compiler.
  void build_card_spending() {
    for (sys_days d = w().start; d <= w().end; d += days{1}) {
      const bool friday = weekday{d} == Friday;
      // The fraction is drawn on every day, and only the threshold depends on it being Friday.
      if (rng_.fraction() < (friday ? 0.82 : 0.10)) {
        std::string desc(pick(STARBUCKS_STORES));
        Card card = pick_card();
        double a = amt(4.65, 7.85);
        add_charge(card, d, std::move(desc), "Food & Drink", a);
      }
      if (rng_.fraction() < 0.28) {
        const Merchant& m = pick(GROCERS);
        Card card = pick_card();
        std::string desc = fill(m.tpl, "{n}", storeno());
        double a = amt(m.lo, m.hi);
        add_charge(card, d, std::move(desc), m.category, a);
      }
      if (rng_.fraction() < 0.42) {
        const Merchant& m = pick(RESTAURANTS);
        // Store number and delivery merchant are drawn for every restaurant, even when the
        // template uses neither. Drawing them only on demand would change all later rows of the
        // same seed.
        std::string n = storeno();
        std::string merchant(pick(DELIVERY_MERCHANTS));
        std::string desc = fill(fill(m.tpl, "{n}", n), "{merchant}", merchant);
        Card card = pick_card();
        double a = amt(m.lo, m.hi);
        add_charge(card, d, std::move(desc), m.category, a);
      }
      if (rng_.fraction() < 0.22) {
        const Merchant& m = pick(RIDESHARE);
        Card card = pick_card();
        double a = amt(m.lo, m.hi);
        add_charge(card, d, std::string(m.tpl), m.category, a);
      }
      if (rng_.fraction() < 0.30) {
        const Merchant& m = pick(SHOPPING);
        Card card = pick_card();
        // As with restaurants, both values are drawn whichever placeholder the template has, the
        // code before the number.
        std::string c = code(8);
        std::string n = storeno();
        std::string desc = fill(fill(m.tpl, "{code}", c), "{n}", n);
        double a = amt(m.lo, m.hi);
        add_charge(card, d, std::move(desc), m.category, a);
      }
      if (rng_.fraction() < 0.08) {
        const Merchant& m = pick(PHARMACY);
        Card card = pick_card();
        std::string desc = fill(m.tpl, "{n}", storeno());
        double a = amt(m.lo, m.hi);
        add_charge(card, d, std::move(desc), m.category, a);
      }
      if (rng_.fraction() < 0.10) {
        const Merchant& m = pick(GAS);
        Card card = pick_card();
        std::string desc = fill(m.tpl, "{n}", storeno());
        double a = amt(m.lo, m.hi);
        add_charge(card, d, std::move(desc), m.category, a);
      }
    }

    for (year_month ym : months_of_window()) {
      for (const Subscription& s : SUBSCRIPTIONS) {
        sys_days d = on(ym, s.day);
        // Skipping before the store number is drawn means a billing day outside the window uses up
        // no randomness.
        if (!w().contains(d)) continue;
        std::string desc = fill(s.tpl, "{n}", storeno());
        add_charge(s.card, d, std::move(desc), s.category, s.amount);
      }
    }

    for (const BigPurchase& b : BIG_PURCHASES) {
      sys_days d{add_months(year_month_day{w().start}, b.month_offset, b.day)};
      if (!w().contains(d)) continue;
      std::string n = storeno();
      std::string c = code(6);
      std::string desc = fill(fill(b.tpl, "{n}", n), "{code}", c);
      add_charge(b.card, d, std::move(desc), b.category, b.amount);
    }
  }

  void build_signature_transactions() {
    // Placed three days before the end so that the paybacks that follow still fit into the window.
    const sys_days dinner = std::max(w().end - days{3}, w().start);
    add_charge(Card::chase, dinner, std::string(SIGNATURE_DINNER.description), SIGNATURE_DINNER.category,
               SIGNATURE_DINNER.amount);
    for (std::size_t i = 0; i < SIGNATURE_FRIENDS.size(); ++i) {
      // One friend pays per day from the day after the dinner, capped at the window's end. The
      // first three land on the three remaining days; a fourth or later one would share the last
      // day.
      sys_days d = std::min(dinner + days{static_cast<int>(i) + 1}, w().end);
      add_checking(d, SIGNATURE_VENMO_AMOUNT, std::string(SIGNATURE_PAYBACK_PREFIX) + std::string(SIGNATURE_FRIENDS[i]),
                   "QUICKPAY_CREDIT");
    }
  }

  // Pays each card's total for a month on the 6th of the next one, as a debit in checking and a
  // matching row on the card. A May total of 1200.50 gives -1200.50 in checking on 6 June, with
  // +1200.50 on chase or -1200.50 on amex. Both totals are complete before the first payment is
  // added, so payments are never counted as spending.
  void build_card_payments() {
    std::map<year_month, double> chase_spend, amex_spend;
    for (const ChaseRow& r : h_.chase) {
      year_month_day p{r.pdate};
      // The absolute value evens out the opposite signs the two cards use for purchases.
      chase_spend[year_month{p.year(), p.month()}] += std::abs(r.amount);
    }
    for (const AmexRow& r : h_.amex) {
      year_month_day p{r.date};
      amex_spend[year_month{p.year(), p.month()}] += std::abs(r.amount);
    }
    auto spend_of = [](const std::map<year_month, double>& m, year_month ym) {
      auto it = m.find(ym);
      return it == m.end() ? 0.0 : it->second;
    };
    for (year_month ym : months_of_window()) {
      // The window's first month has no earlier spending and so gets no payment. Charges of the
      // last month stay unpaid.
      const year_month prev = ym - months{1};
      const sys_days payday = on(ym, 6);
      if (double s = spend_of(chase_spend, prev); s != 0.0 && w().contains(payday)) {
        // Rounded once and used for both rows, so the two sides agree to the cent.
        double pay = r2(s);
        add_checking(payday, -pay, "CHASE CREDIT CRD AUTOPAY", "ACH_DEBIT");
        h_.chase.push_back({payday, payday, "AUTOMATIC PAYMENT - THANK YOU", "Payment", "Payment", pay});
      }
      if (double s = spend_of(amex_spend, prev); s != 0.0 && w().contains(payday)) {
        double pay = r2(s);
        add_checking(payday, -pay, "AMEX EPAYMENT ACH PMT", "ACH_DEBIT");
        h_.amex.push_back({payday, "MOBILE PAYMENT - THANK YOU", -pay});
      }
    }
  }

  void build_income() {
    // Steps of 14 days from a Friday keep every payday on a Friday.
    for (sys_days d = w().first_payday; d <= w().end; d += days{14}) {
      double a = BIWEEKLY_NET + rng_.uniform(-6, 6);
      add_checking(d, a, "NORTHWIND ANALYTICS PAYROLL DD", "ACH_CREDIT");
    }
    const int y0 = static_cast<int>(year_month_day{w().start}.year());
    const int y1 = static_cast<int>(year_month_day{w().end}.year());
    // A window from June 2023 to June 2025 touches three years but holds only two bonuses, since
    // 15 December 2025 lies beyond its end.
    for (int y = y0; y <= y1; ++y) {
      sys_days d{year{y} / December / 15};
      if (w().contains(d)) add_checking(d, YEAR_END_BONUS, "NORTHWIND ANALYTICS BONUS DD", "ACH_CREDIT");
    }
    const std::int64_t span = (w().end - w().start).count();
    for (int i = 0; i < 22; ++i) {
      // An offset between 0 and the span cannot leave the window, so no contains() test is needed.
      // Several payments may share a day.
      sys_days d = w().start + days{rng_.integer(0, span)};
      std::string name(pick(PEER_NAMES));
      double a = amt(18, 140);
      add_checking(d, a, "Zelle payment from " + name, "QUICKPAY_CREDIT");
    }
  }

  void build_fixed_bills() {
    for (year_month ym : months_of_window()) {
      if (sys_days d = on(ym, 1); w().contains(d)) add_checking(d, -RENT, "SUMMIT RIDGE APTS RENT", "ACH_DEBIT");
      if (sys_days d = on(ym, 13); w().contains(d))
        add_checking(d, -STUDENT_LOAN, "GRANITE STUDENT LN AUTOPAY", "ACH_DEBIT");
      if (sys_days d = on(ym, 7); w().contains(d))
        add_checking(d, -AUTO_INSURANCE, "SAFEGUARD INSURANCE PREM", "ACH_DEBIT");
      if (sys_days d = on(ym, 16); w().contains(d)) {
        // Swings 35 percent around 62: 83.70 in January and 40.30 in July, before the random part.
        const double season = 1.0 + 0.35 * season_cos(static_cast<unsigned>(ym.month()));
        double bill = 62.0 * season + rng_.uniform(-8, 12);
        // The floor matters in summer: a July bill of 40.30 with a draw of -8 would be 32.30 and
        // is raised to 35.00.
        bill = std::max(bill, 35.00);
        add_checking(d, -bill, "CITY POWER & LIGHT UTIL", "ACH_DEBIT");
      }
      if (rng_.fraction() < 0.7) {
        // The day is drawn before the window test and the amount after it, so a withdrawal outside
        // the window still uses one draw.
        sys_days d = on(ym, static_cast<unsigned>(rng_.integer(8, 25)));
        if (w().contains(d)) {
          int cash = pick(ATM_AMOUNTS);
          add_checking(d, -static_cast<double>(cash), "ATM WITHDRAWAL 0042", "ATM");
        }
      }
    }
  }

  // Writes the brokerage rows first and then walks the account value day by day. Only deposits and
  // interest go into `recorded`: a purchase turns cash into shares, and each dividend is cancelled
  // by its reinvestment, so neither changes the total.
  void build_savings_and_investment() {
    std::map<sys_days, double> recorded;  // contributions and interest, by day
    const auto all_months = months_of_window();

    for (year_month ym : all_months) {
      const sys_days d18 = on(ym, 18);
      if (!w().contains(d18)) continue;
      double c = SAVINGS_BASE + (ym.month() == December ? 500.00 : 0.0) + rng_.uniform(-SAVINGS_JITTER, SAVINGS_JITTER);
      // Rounded before use, so checking, the brokerage deposit and the balance walk all carry the
      // same figure.
      c = r2(std::max(c, 400.00));
      recorded[d18] += c;
      add_checking(d18, -c, "SCHWAB BROKERAGE MONEYLINK", "ACH_DEBIT");
      add_invest(d18, "MoneyLink Deposit", "", "MONEYLINK TRANSFER", c);
      const sys_days buy = next_weekday(on(ym, 19));
      // Only the purchase is dropped when it falls after the window; the deposit already stored
      // stays.
      if (buy > w().end) continue;
      const Etf& etf = pick(ETFS);
      const double days_in = static_cast<double>((buy - w().start).count());
      // Drifts up in a straight line by 10 percent over 730 days, then varies by up to 3 percent
      // either way. A base of 68.00 is 71.40 on day 365 before the noise.
      const double price = r2(etf.base_price * (1.0 + 0.1 * days_in / 730.0) * rng_.uniform(0.97, 1.03));
      const double qty = round4(c / price);
      // The amount is recomputed from the rounded quantity so that the row agrees with itself, and
      // may differ slightly from the deposit. 600.00 at 512.00 buys 1.1719 shares, which cost
      // 600.01.
      add_invest(buy, "Buy", etf.symbol, etf.description, -r2(qty * price), qty, price);
    }

    for (year_month ym : all_months) {
      const unsigned m = static_cast<unsigned>(ym.month());
      const sys_days d24 = on(ym, 24);
      // Dividends come in March, June, September and December.
      if (m % 3 != 0 || !w().contains(d24)) continue;
      const Etf& etf = pick(ETFS);
      const double div = amt(12, 34);
      add_invest(d24, "Non-Qualified Div", etf.symbol, etf.description, div);
      add_invest(d24, "Reinvest Shares", etf.symbol, etf.description, -div);
    }

    for (year_month ym : all_months) {
      const sys_days d16 = on(ym, 16);
      if (!w().contains(d16)) continue;
      const double interest = amt(0.05, 0.9);
      recorded[d16] += interest;
      add_invest(d16, "Bank Interest", "", "SCHWAB BANK INT", interest);
    }

    const double mu = ANNUAL_DRIFT / 252.0;
    // Over 252 steps the mean adds up in proportion to their number, but the deviation only to its
    // square root, hence the two different divisors.
    const double sigma = ANNUAL_VOL / std::sqrt(252.0);
    double value = INVEST_START_VALUE;
    for (sys_days d = w().start; d <= w().end; d += days{1}) {
      const weekday wd{d};
      // Weekends draw no return and carry the value over. The return is applied before the day's
      // cash, so a deposit earns nothing on the day it arrives.
      if (wd != Saturday && wd != Sunday) value = value + value * rng_.normal(mu, sigma);
      if (auto it = recorded.find(d); it != recorded.end()) value += it->second;
      value = std::max(r2(value), 0.0);
      // One row per calendar day, oldest first. render_history relies on that order for its start
      // and end values and for listing the days in reverse.
      h_.invest_balance.push_back({d, value});
    }
  }

  SampleRandom rng_;
  SampleHistory h_;
};

// --- writers ---------------------------------------------------------------

std::string date_text(sys_days d) {
  year_month_day ymd{d};
  return fmt::format("{:02d}/{:02d}/{:04d}", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     static_cast<int>(ymd.year()));
}

// Expects amounts already rounded to cents. Adding 0.0 clears the sign of an exact negative zero
// only; -0.001 would still print as -0.00.
std::string money_text(double v) { return fmt::format("{:.2f}", v + 0.0); }

// "$" and the unit price in its shortest form: $118.42, $512.4, $70.0.
std::string price_text(double v) {
  std::string out(1, '$');
  out += format_float(v);
  return out;
}

std::string row(std::initializer_list<std::string> fields) { return csv::format_row(std::vector<std::string>(fields)); }

// Returns pointers into `rows`, which must outlive the result and not be resized meanwhile. The
// sort is stable, so rows that compare equal keep the order in which the builders added them.
template <class T, class Less>
std::vector<const T*> ordered(const std::vector<T>& rows, Less less) {
  std::vector<const T*> out;
  out.reserve(rows.size());
  for (const T& r : rows) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [&](const T* a, const T* b) { return less(*a, *b); });
  return out;
}

}  // namespace

// The end date is a parameter rather than read from the clock, so a caller can fix both inputs and
// get a repeatable history.
SampleHistory build_history(std::int64_t seed, year_month_day end) { return Gen(seed, end).run(); }

RenderedSample render_history(const SampleHistory& h) {
  RenderedSample out;
  SampleSummary& s = out.summary;

  {
    // Chronological with credits first on a day; balances run oldest first,
    // the file lists the rows newest first.
    auto rows = ordered(h.checking, [](const CheckingRow& a, const CheckingRow& b) {
      if (a.date != b.date) return a.date < b.date;
      // Without this, a debit on payday could show a low that the day's credit covers: from 100,
      // -300 then +500 dips to -200, while credits first never goes below 100. A zero amount sorts
      // with the debits.
      return a.amount > 0 && !(b.amount > 0);
    });
    std::vector<double> balance(rows.size());
    // The low starts at the opening balance, so it is defined even without rows and never exceeds
    // that balance.
    double bal = CHECKING_START_BALANCE, low = CHECKING_START_BALANCE;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Rounding at each step keeps binary fractions from piling up over the many rows.
      bal = r2(bal + rows[i]->amount);
      low = std::min(low, bal);
      balance[i] = bal;
    }
    std::string text = row({"Details", "Posting Date", "Description", "Amount", "Type", "Balance", "Check or Slip #"});
    // Walks backwards because the balances were computed oldest first. This also reverses rows
    // within a day, so the top row of the file carries the final balance.
    for (std::size_t i = rows.size(); i-- > 0;) {
      const CheckingRow& r = *rows[i];
      text += row({r.amount > 0 ? "CREDIT" : "DEBIT", date_text(r.date), r.description, money_text(r.amount), r.type,
                   money_text(balance[i]), ""});
    }
    s.checking_rows = static_cast<std::int64_t>(rows.size());
    s.checking_min_balance = low;
    s.checking_end_balance = bal;
    out.files.push_back({CHECKING_FILE, std::move(text)});
  }
  {
    // Sorted by purchase date, so the posting dates need not be in order. Rows of one day keep
    // builder order here, unlike in the checking file.
    auto rows = ordered(h.chase, [](const ChaseRow& a, const ChaseRow& b) { return a.tdate > b.tdate; });
    std::string text = row({"Transaction Date", "Post Date", "Description", "Category", "Type", "Amount", "Memo"});
    for (const ChaseRow* r : rows)
      text += row({date_text(r->tdate), date_text(r->pdate), r->description, r->category, r->ctype,
                   money_text(r->amount), ""});
    s.chase_rows = static_cast<std::int64_t>(rows.size());
    out.files.push_back({CHASE_CARD_FILE, std::move(text)});
  }
  {
    auto rows = ordered(h.amex, [](const AmexRow& a, const AmexRow& b) { return a.date > b.date; });
    std::string text = row({"Date", "Description", "Amount"});
    for (const AmexRow* r : rows) text += row({date_text(r->date), r->description, money_text(r->amount)});
    s.amex_rows = static_cast<std::int64_t>(rows.size());
    out.files.push_back({AMEX_CARD_FILE, std::move(text)});
  }
  {
    auto rows = ordered(h.invest, [](const InvestRow& a, const InvestRow& b) { return a.date > b.date; });
    std::string text =
        row({"Date", "Action", "Symbol", "Description", "Quantity", "Price", "Fees & Comm", "Amount"});
    for (const InvestRow* r : rows)
      text += row({date_text(r->date), r->action, r->symbol, r->description, r->qty ? format_float(*r->qty) : "",
                   r->price ? price_text(*r->price) : "", "", money_text(r->amount)});
    s.invest_txn_rows = static_cast<std::int64_t>(rows.size());
    out.files.push_back({INVEST_TXN_FILE, std::move(text)});
  }
  {
    std::string text = row({"Date", "Amount"});
    for (auto it = h.invest_balance.rbegin(); it != h.invest_balance.rend(); ++it)
      text += row({date_text(it->date), money_text(it->value)});
    s.invest_balance_days = static_cast<std::int64_t>(h.invest_balance.size());
    // front() and back() are undefined on an empty vector, so a history without balance days
    // reports 0.
    s.invest_start_value = h.invest_balance.empty() ? 0.0 : h.invest_balance.front().value;
    s.invest_end_value = h.invest_balance.empty() ? 0.0 : h.invest_balance.back().value;
    out.files.push_back({INVEST_BALANCE_FILE, std::move(text)});
  }
  return out;
}

namespace {

// Turns an errno value into the exception type the filesystem calls already throw, so callers
// handle one kind of failure.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Removes the temporary folder however the write ends.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    // The error_code form does not report a failed removal by throwing, which matters in a
    // destructor that may run while another exception is in flight.
    fs::remove_all(path, ec);
  }
};

void write_files(const fs::path& out_dir, const std::vector<RenderedFile>& files) {
  fs::create_directories(out_dir);
  // The folder sits inside out_dir so that the later renames and hard links normally stay on one
  // file system, which both need. mkdtemp writes the real name over the X characters, hence the
  // mutable string.
  std::string tmpl = (out_dir / ".generate_sample_data-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw_errno("cannot create a temporary folder", out_dir, errno);
  // Created only after mkdtemp succeeded, so the clean-up never acts on an unfilled name.
  TempFolder tmp{fs::path(tmpl)};

  // Synthetic files that ship with the program, readable like the rest of it.
  for (const RenderedFile& f : files) atomic_write_file(tmp.path / f.name, f.text, 0644);

  // Swap the new files in; a hard link keeps each replaced file so that a
  // failure part-way puts every file back as it was.
  struct Swapped {
    fs::path target;
    // Empty when no earlier file was kept; undoing the swap then means removing the new file.
    std::optional<fs::path> previous;
  };
  std::vector<Swapped> swapped;
  try {
    for (const RenderedFile& f : files) {
      Swapped sw{out_dir / f.name, std::nullopt};
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(sw.target, ec))) {
        fs::path keep = tmp.path / (std::string(f.name) + ".previous");
        // The link gives the old content a second name, so it survives the rename below without
        // being copied.
        fs::create_hard_link(sw.target, keep, ec);
        if (!ec) sw.previous = keep;
      }
      fs::rename(tmp.path / f.name, sw.target);
      // Recorded only after the rename succeeded, so the rollback touches nothing but targets that
      // were really replaced.
      swapped.push_back(std::move(sw));
    }
  } catch (...) {
    // Undone in reverse order. Errors are ignored here so that one failed step does not stop the
    // others or hide the exception that is rethrown.
    for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
      std::error_code ec;
      if (it->previous)
        fs::rename(*it->previous, it->target, ec);
      else
        fs::remove(it->target, ec);
    }
    throw;
  }
  // A rename changes the directory rather than the file, so the directory is synced once all names
  // are in place.
  fsync_dir(out_dir);
}

}  // namespace

// The window ends today, so the same seed gives different files on another day. Everything is
// rendered in memory before the disk is touched.
SampleSummary generate(const fs::path& out_dir, std::int64_t seed) {
  RenderedSample rendered = render_history(build_history(seed, clock::today()));
  write_files(out_dir, rendered.files);
  return rendered.summary;
}

std::string format_money_grouped(double v) {
  std::string plain = fmt::format("{:.2f}", v);
  std::size_t digits_from = (!plain.empty() && plain[0] == '-') ? 1 : 0;
  std::size_t point = plain.find('.');
  // Infinity and NaN print without a point; the whole text then counts as the integer part, and
  // three letters get no comma.
  if (point == std::string::npos) point = plain.size();
  std::string out = plain.substr(0, digits_from);
  for (std::size_t i = digits_from; i < point; ++i) {
    // Groups by distance to the point: -1234567.89 has its point at index 8, so commas go before
    // indexes 2 and 5, giving -1,234,567.89. The first test prevents a leading comma in 123456.00.
    if (i > digits_from && (point - i) % 3 == 0) out += ',';
    out += plain[i];
  }
  out += plain.substr(point);
  return out;
}

std::string format_summary(const SampleSummary& s) {
  std::string out = "Generated synthetic sample data:\n";
  auto count = [&](std::string_view key, std::int64_t v) { out += fmt::format("  {:<26}: {}\n", key, v); };
  auto money = [&](std::string_view key, double v) {
    out += fmt::format("  {:<26}: {}\n", key, format_money_grouped(v));
  };
  count("checking_rows", s.checking_rows);
  money("checking_min_balance", s.checking_min_balance);
  money("checking_end_balance", s.checking_end_balance);
  count("chase_rows", s.chase_rows);
  count("amex_rows", s.amex_rows);
  count("invest_txn_rows", s.invest_txn_rows);
  count("invest_balance_days", s.invest_balance_days);
  money("invest_start_value", s.invest_start_value);
  money("invest_end_value", s.invest_end_value);
  // Judged by the lowest running balance, so a dip that recovers before the end is still reported.
  // It only adds a line of text; the files are written regardless.
  if (s.checking_min_balance < 0) out += "  WARNING: checking balance went negative; adjust parameters.\n";
  return out;
}

}  // namespace corvane::sample
