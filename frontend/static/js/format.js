// How figures and dates read on every page: money with tabular digits and a
// real minus sign, short month names, and compact amounts for chart axes.

let currency = "USD";
let moneyFmt = null;
let moneyFmt0 = null;

function build() {
  const make = (digits) => {
    try {
      return new Intl.NumberFormat("en-US", { style: "currency", currency, minimumFractionDigits: digits, maximumFractionDigits: digits });
    } catch (e) {
      return new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", minimumFractionDigits: digits, maximumFractionDigits: digits });
    }
  };
  moneyFmt = make(2);
  moneyFmt0 = make(0);
}
build();

export function setCurrency(code) {
  const c = String(code || "").trim().toUpperCase();
  const next = /^[A-Z]{3}$/.test(c) ? c : "USD";
  if (next !== currency) {
    currency = next;
    build();
  }
}

const MINUS = "\u2212";

function finite(n) {
  return typeof n === "number" && Number.isFinite(n);
}

// 1234.5 -> "$1,234.50"; -3 -> "−$3.00"; null -> "—"
export function money(n, { cents = true, sign = false } = {}) {
  if (!finite(n)) return "—";
  const v = Math.abs(n) < 0.005 ? 0 : n;
  const text = (cents ? moneyFmt : moneyFmt0).format(Math.abs(v));
  if (v < 0) return MINUS + text;
  if (sign && v > 0) return "+" + text;
  return text;
}

// Whole units, for big figures: "$8,781,251"
export function money0(n, opts = {}) {
  return money(n, { ...opts, cents: false });
}

// Compact, for axes and dense grids: "$12.3k", "−$1.2M"
export function moneyShort(n) {
  if (!finite(n)) return "—";
  const a = Math.abs(n);
  let text;
  if (a >= 1e9) text = (a / 1e9).toFixed(a >= 1e10 ? 0 : 1) + "B";
  else if (a >= 1e6) text = (a / 1e6).toFixed(a >= 1e7 ? 1 : 2) + "M";
  else if (a >= 1e3) text = (a / 1e3).toFixed(a >= 1e4 ? 0 : 1) + "k";
  else text = a.toFixed(0);
  text = text.replace(/\.0+([kMB])$/, "$1");
  const symbol = moneyFmt0.format(0).replace(/[\d.,\s]/g, "") || "$";
  return (n < 0 ? MINUS : "") + symbol + text;
}

export function number(n, digits = 0) {
  if (!finite(n)) return "—";
  return n.toLocaleString("en-US", { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

// The largest figure a forecast takes (the server refuses larger ones).
export const LARGEST_FIGURE = 1e12;

// A number as a person types it: a sign, digits with commas only between
// groups of three ("12,500.50"), a decimal point. {value} when it reads,
// {empty: true} for nothing typed, {error} with words for anything else; a
// comma elsewhere ("12,5") is refused, never dropped.
export function readNumber(text) {
  const s = String(text === undefined || text === null ? "" : text).trim().replace(/\u2212/g, "-");
  if (s === "") return { empty: true };
  const grouped = /^[+-]?(\d{1,3}(,\d{3})+|\d+|(?=\.\d))(\.\d*)?([eE][+-]?\d+)?$/.test(s);
  const v = grouped ? Number(s.replace(/,/g, "")) : NaN;
  if (!grouped || Number.isNaN(v)) {
    if (s.includes(",") && /^[+-]?[\d,]*\.?\d*$/.test(s) && /\d/.test(s))
      return { error: `“${s}” has a comma that is not a thousands separator: write a decimal point (12.5), or commas only between groups of three digits (12,500).` };
    return { error: `“${s}” is not a number: enter digits, such as 1250 or 1,250.50.` };
  }
  if (!(Math.abs(v) <= LARGEST_FIGURE)) return { error: `${s} is beyond what a household's forecast can hold: enter a number between −1,000,000,000,000 and 1,000,000,000,000.` };
  return { value: v };
}

export function percent(n, digits = 1) {
  if (!finite(n)) return "—";
  return (n < 0 ? MINUS : "") + Math.abs(n).toFixed(digits) + "%";
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const MONTHS_LONG = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

// "2026-12-15" -> "Dec 15, 2026"
export function date(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text || "");
  if (!m) return text || "—";
  return `${MONTHS[Number(m[2]) - 1]} ${Number(m[3])}, ${m[1]}`;
}

// "2026-12" or "2026-12-01" -> "Dec 2026"
export function month(text, long = false) {
  const m = /^(\d{4})-(\d{2})/.exec(text || "");
  if (!m) return text || "—";
  return `${(long ? MONTHS_LONG : MONTHS)[Number(m[2]) - 1]} ${m[1]}`;
}

export function monthName(index, long = false) {
  return (long ? MONTHS_LONG : MONTHS)[index];
}

// "2026-09-01" as "1 September 2026".
export function longDate(ymd) {
  const [y, m, d] = String(ymd).split("-").map(Number);
  const name = MONTHS_LONG[m - 1];
  return name && d ? `${d} ${name} ${y}` : String(ymd);
}

// `count` calendar months from that of "2026-10-01", named: "October 2026",
// "October and November 2026", "September to November 2026", "December 2025
// and January 2026".
export function monthsNamed(firstYmd, count) {
  const [y, m] = String(firstYmd).split("-").map(Number);
  if (!y || !m || !(count > 0)) return String(firstYmd);
  const lastIndex = y * 12 + m - 1 + count - 1;
  const ly = Math.floor(lastIndex / 12);
  const first = MONTHS_LONG[m - 1];
  const last = MONTHS_LONG[lastIndex % 12];
  if (count === 1) return `${first} ${y}`;
  const join = count === 2 ? "and" : "to";
  return ly === y ? `${first} ${join} ${last} ${y}` : `${first} ${y} ${join} ${last} ${ly}`;
}

// What a person reads about the checking accounts whose statements carry no
// balance (answers' `checking_balance_from_rows`): their balances start from
// 0 on their first statement day and run by their rows.
export function fromRowsNotes(accounts) {
  return (accounts || []).map(
    (a) => `The balance of ${a.institution || "the account without an institution"} starts from 0 on ${longDate(a.first_day)}, its first statement day, because its statements carry no balance; it runs by its rows from there.`
  );
}

// What a person reads about the cards whose rows begin by paying more than
// they charge (answers' `credit_card_opening_debt`): the balance starts from
// the debt owed before the first statement day, so it never rises above 0.
export function cardOpeningNotes(cards) {
  return (cards || []).map(
    (c) => `The balance of ${c.institution || "the card without an institution"} starts from ${money(c.debt)} owed before ${longDate(c.first_day)}, its first statement day, because its first rows pay back more than they charge; it runs by its rows from there and never rises above $0.00.`
  );
}

// What a person reads about the brokerages without balance statements
// (answers' `investment_balance_from_rows`): their balance is the running
// total of their transactions, trades aside, from 0 on their first day.
export function investmentFromRowsNotes(accounts) {
  return (accounts || []).map((a) => {
    const name = a.institution || "the brokerage without an institution";
    return `The investment balance of ${name} comes from balance statements: none uploaded for ${name}, so it is the running total of its transactions (trades aside) from $0.00 on ${longDate(a.first_day)}, its first transaction day.`;
  });
}

// Parses "YYYY-MM-DD" (or "YYYY-MM") as a local date, for d3 time scales.
export function parseDay(text) {
  const m = /^(\d{4})-(\d{2})(?:-(\d{2}))?/.exec(text || "");
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, m[3] ? Number(m[3]) : 1);
}

// "2026-12-15T18:15:15.123+00:00" -> "Dec 15, 2026 18:15"
export function dateTime(text) {
  if (!text) return "—";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()} ${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

// A file's size as a person reads it: "0 bytes", "512 bytes", "12 KiB",
// "3.4 MiB", "300 MiB" (units of 1024, named as such).
export function fileSize(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  if (n < 1024) return plural(n, "byte");
  const units = ["KiB", "MiB", "GiB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${number(v, v < 10 && u > 0 ? 1 : 0)} ${units[u]}`;
}

export function plural(n, one, many) {
  return `${number(n)} ${n === 1 ? one : many || one + "s"}`;
}

export const ACCOUNT_LABELS = {
  checking_account: "Checking",
  credit_card: "Credit card",
  investment_account: "Investment",
  investment_account_balance_statement: "Investment balances",
  shadow: "Derived",
};

// The account-type choice of a statement file before one is chosen.
export const CHOOSE_ACCOUNT_TYPE = "Choose the account type";

export function accountLabel(type) {
  return ACCOUNT_LABELS[type] || type || "—";
}

// What decided a statement file's account type, as its card says it: a
// reason in words that follow "as" ("the file has a balance column
// (Balance)"), or a sentence of its own ("Chase statements are checking
// statements").
export function accountTypeReason(type, reason) {
  const text = String(reason);
  const clause = /^\p{Ll}/u.test(text);
  return clause ? `Account type: ${accountLabel(type)}, as ${text}.` : `Account type: ${accountLabel(type)}. ${text}.`;
}

// The metric of a transaction row, from its income_or_expense direction.
export function metricOf(row) {
  const d = String(row.income_or_expense || "").toLowerCase();
  if (d === "income") return "Income";
  if (d === "expense") return "Expenses";
  if (d === "investments net income") return "Investments Net Income";
  return null;
}

export const METRICS = ["Income", "Expenses", "Investments Net Income"];
export const METRIC_SHORT = { Income: "Income", Expenses: "Expenses", "Investments Net Income": "Investment income" };
