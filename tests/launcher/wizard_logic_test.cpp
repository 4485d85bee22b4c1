// The plain parts of the wizard's last steps: statement heads, institution
// and mapping guesses, the multipart body, axis availability, and the texts
// of the live preview, the review and its rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "launcher/wizard_logic.h"
#include "launcher/wizard_values.h"
#include "support/test_support.h"

namespace corvane::wizard {
namespace {

using nlohmann::json;
using Header = std::vector<std::string>;

// The statement-parser configuration as the server serves it (keys ascend).
json config() {
  // American_Express lists only column names that many banks share. Charles_Schwab's investment
  // account adds "Action", and Chase adds "Posting Date", "Balance" and "Details" for checking,
  // "Transaction Date" and "Category" for the card. The expected guesses below rest on these
  // differences, so a column changed here can turn a "no guess" case into a match.
  return json::parse(R"({
    "American_Express": {"credit_card": {"fields": {"date_field": "Date", "amount_field": "Amount",
                                                    "description_field": "Description"},
                                         "transforms": {"invert_amount": true}}},
    "Charles_Schwab": {"investment_account": {"fields": {"date_field": "Date", "amount_field": "Amount",
                                                         "description_field": "Description",
                                                         "action_field": "Action"}},
                       "investment_account_balance_statement": {"fields": {"date_field": "Date",
                                                                           "amount_field": "Amount"}}},
    "Chase": {"checking_account": {"fields": {"date_field": "Posting Date", "amount_field": "Amount",
                                              "description_field": "Description", "balance_field": "Balance",
                                              "credit_debit_field": "Details"}},
              "credit_card": {"fields": {"date_field": "Transaction Date", "amount_field": "Amount",
                                         "description_field": "Description", "category_field": "Category"}}}
  })");
}

// A layout is guessed only if all its configured columns are in the header, ignoring case and
// order, and at least one of them is not a generic name. Extra header columns do no harm, except a
// balance column that the layout does not have: the Chase card's four columns plus "Balance" give
// no guess, since a file with balances does not fit that layout.
TEST(WizardUploadGuess, InstitutionAndAccountType) {
  struct Case {
    const char* what;
    Header header;
    // The guess is institution and account type together, or nothing; a match on the institution
    // alone is not reported.
    std::optional<std::pair<std::string, std::string>> guess;
  };
  const Case cases[] = {
      {"every configured column of Chase checking",
       {"Details", "Posting Date", "Description", "Amount", "Type", "Balance", "Check or Slip #"},
       std::pair{"Chase", "checking_account"}},
      {"letter case is ignored", {"posting date", "AMOUNT", "description", "balance", "details"},
       std::pair{"Chase", "checking_account"}},
      // Date, Description and Amount are every bank's: American_Express's
      // columns, all of them generic, tell no institution, nor do the balance
      // statement's.
      {"generic names preset nothing", {"Date", "Description", "Amount", "Type"}, std::nullopt},
      {"generic names in another case", {"DATE", "amount"}, std::nullopt},
      {"a column that sets a layout apart", {"Date", "Description", "Amount", "Action"},
       std::pair{"Charles_Schwab", "investment_account"}},
      // Chase checking's Balance and Details are missing.
      {"every column of the layout, not most of them", {"Posting Date", "Description", "Amount"}, std::nullopt},
      {"a balance column the layout leaves out", {"Transaction Date", "Description", "Amount", "Category", "Balance"},
       std::nullopt},
      {"no known column", {"When", "Sum", "Memo text"}, std::nullopt},
      {"no header", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_institution(c.header, config()), c.guess) << c.what;
  // With no layouts configured there is nothing to match, and the result is the same empty guess
  // as for an unknown header.
  EXPECT_EQ(detect_institution({"Date"}, json::object()), std::nullopt);
  // A record without configured columns is passed over.
  const json empty_fields = json::parse(R"({"A": {"credit_card": {"fields": {"date_field": ""}}}})");
  EXPECT_EQ(detect_institution({"Date", ""}, empty_fields), std::nullopt);
}

// The mapping is built in two passes. The configured columns of the institution and type are
// looked up in the header first, then the fields still open are guessed from keywords. Fields that
// the account type does not read are left out of both, and a header taken as the date is not used
// again for another field.
TEST(WizardUploadGuess, ColumnMapping) {
  struct Case {
    const char* what;
    std::string institution, type;
    Header header;
    // Holds only the fields that found a column. A field without one is absent, not null or empty,
    // and the comparison below is of whole objects, so an extra key fails a case just as a missing
    // one does.
    json mapping;
  };
  // With American_Express and "Post Date, Transaction Date, Description, Amount", the configured
  // "Date" equals no header, so keywords decide and the transaction's date is preferred although
  // it stands second. An empty institution has no configured columns, so those cases test the
  // keywords alone.
  const Case cases[] = {
      // A checking account reads no action: Type is left unmapped.
      {"configured columns, and only the fields the account type reads",
       "Chase",
       "checking_account",
       {"Details", "Posting Date", "Description", "Amount", "Type", "Balance", "Check or Slip #"},
       {{"date_field", "Posting Date"},
        {"amount_field", "Amount"},
        {"description_field", "Description"},
        {"balance_field", "Balance"},
        {"credit_debit_field", "Details"}}},
      {"a configured column matched ignoring case keeps the header's text",
       "Chase",
       "checking_account",
       {"posting date", "AMOUNT"},
       {{"date_field", "posting date"}, {"amount_field", "AMOUNT"}}},
      {"a card reads neither a credit/debit marker nor an action",
       "American_Express",
       "credit_card",
       {"Date", "Description", "Amount", "Type"},
       {{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}}},
      // "action" sits inside "Transaction" but not as a word: a date column
      // is never guessed as the action.
      {"the purchase's date before the posting date",
       "American_Express",
       "credit_card",
       {"Post Date", "Transaction Date", "Description", "Amount"},
       {{"date_field", "Transaction Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}}},
      {"a keyword is matched as whole words: Type, not Transaction Date, is the action",
       "",
       "investment_account",
       {"Transaction Date", "Description", "Amount", "Type"},
       {{"date_field", "Transaction Date"},
        {"amount_field", "Amount"},
        {"description_field", "Description"},
        {"action_field", "Type"}}},
      {"the Chase card file: Transaction Date is the date and nothing else",
       "Chase",
       "credit_card",
       {"Transaction Date", "Post Date", "Description", "Category", "Type", "Amount", "Memo"},
       {{"date_field", "Transaction Date"},
        {"amount_field", "Amount"},
        {"description_field", "Description"},
        {"category_field", "Category"}}},
      {"the date column is not guessed again for a field whose keyword it holds",
       "",
       "checking_account",
       {"Date of Action", "Amount", "Memo"},
       {{"date_field", "Date of Action"}, {"amount_field", "Amount"}, {"description_field", "Memo"}}},
      {"keywords alone, contained in the first header that holds them",
       "Chase",
       "checking_account",
       {"When", "Total value", "Memo text", "Running Balance", "Credit/Debit"},
       {{"amount_field", "Total value"},
        {"description_field", "Memo text"},
        {"balance_field", "Running Balance"},
        {"credit_debit_field", "Credit/Debit"}}},
      {"an equal header wins over an earlier one containing the keyword",
       "",
       "credit_card",
       {"Amount due", "Amount", "Category"},
       {{"amount_field", "Amount"}, {"category_field", "Category"}}},
      // Money out and money in in two columns map both, and neither is the
      // amount; the marker column naming both kinds is the credit/debit.
      {"money in two columns",
       "",
       "checking_account",
       {"Date", "Description", "Debit Amount", "Credit Amount", "Credit/Debit", "State"},
       {{"date_field", "Date"},
        {"debit_field", "Debit Amount"},
        {"credit_field", "Credit Amount"},
        {"description_field", "Description"},
        {"credit_debit_field", "Credit/Debit"},
        {"status_field", "State"}}},
      {"paid out and paid in",
       "",
       "checking_account",
       {"Date", "Memo", "Paid out", "Paid in", "City/State"},
       {{"date_field", "Date"}, {"debit_field", "Paid out"}, {"credit_field", "Paid in"}, {"description_field", "Memo"}}},
      {"a lone column of money out is no amount",
       "",
       "credit_card",
       {"Date", "Description", "Debit Amount"},
       {{"date_field", "Date"}, {"description_field", "Description"}}},
  };
  // Two near misses among the cases are easy to break. "State" becomes the status field but
  // "City/State" does not. "Debit Amount" holds the word Amount but is never taken as
  // amount_field, even when it is the only money column, because it would give the money going out
  // and leave out the money coming in.
  for (const auto& c : cases) EXPECT_EQ(default_mapping(c.institution, c.type, c.header, config()), c.mapping) << c.what;
}

TEST(WizardUploadHead, ReadsTheHeaderAndFivePreviewRows) {
  // The text puts several hazards into one file: a byte order mark, blanks around header names, a
  // quoted comma, CRLF line ends, and a quote in the seventh row that is never closed.
  const std::string text =
      "\xEF\xBB\xBF  Date , Amount,\"Desc, long\"\r\n1/2,3.5,\"a, b\"\r\n2/2,4, c \r\n3/2,5,d\r\n4/2,6,e\r\n"
      "5/2,7,f\r\n6/2,8,g\r\n7/2,9,\"never closed\r\n";
  CsvHead head = parse_csv_head(text);
  EXPECT_EQ(head.error, "");
  // The byte order mark is gone and the names are trimmed. Left in place, the mark would be part
  // of the first name, and "Date" would match no configured column.
  EXPECT_EQ(head.header, (Header{"Date", "Amount", "Desc, long"}));
  // Seven data rows are given and five kept. The open quote of the seventh row lies past the
  // preview and does not make the file an error.
  ASSERT_EQ(head.preview.size(), 5u);
  EXPECT_EQ(head.preview[0], (Header{"1/2", "3.5", "a, b"}));
  // Only header names are trimmed; a data cell keeps its blanks as the file has them.
  EXPECT_EQ(head.preview[1], (Header{"2/2", "4", " c "}));
  EXPECT_EQ(head.preview[4], (Header{"5/2", "7", "f"}));

  EXPECT_EQ(parse_csv_head("").header, Header{});
  // The length of 6 is needed because the text contains zero bytes: built from the pointer alone,
  // the view would end after "D". The literal is split after \xfe because D is a hex digit and
  // would otherwise be read as part of the escape.
  EXPECT_EQ(parse_csv_head(std::string_view("\xff\xfe" "D\0a\0", 6)).error,
            "Could not read file: This file is UTF-16 text: save it as UTF-8");
  // This sample has semicolons and a decimal comma as well ("-12,50"). The separator is reported,
  // not the amount, so the person gets one instruction at a time.
  EXPECT_EQ(parse_csv_head("Datum;Omschrijving;Bedrag\n02-03-2026;Albert Heijn;-12,50\n").error,
            "Could not read file: This file separates its columns with semicolons; export it with commas, or save it "
            "as CSV (comma delimited)");
  EXPECT_EQ(parse_csv_head(testing::read_text(testing::test_data("upload/decimal_comma_nl.csv"))).error,
            "Could not read file: This file writes amounts with a decimal comma (84,23); export it with a decimal point "
            "(84.23), or save it as CSV with a point as its decimal separator");
  // rfind with position 0 tests for a prefix, which leaves the rest of the message, the reason for
  // the failure, open. The message names the file without its folder.
  EXPECT_EQ(read_csv_head("/nonexistent/folder/x.csv").error.rfind("Could not read file: cannot open x.csv", 0), 0u);
}

TEST(WizardUploadHead, TheCutFallsBetweenCharacters) {
  // 300,000 characters with a two-byte "é" as character 262,144: a cut by
  // bytes would end inside a character (and make the file unreadable).
  std::string text = "Date,Amount,Description\n";
  while (text.size() < HEAD_CHARS - 1) text += "1/1/2026,1.00,x\n";
  // The loop above can run past the mark, so the text is cut to exactly HEAD_CHARS - 1 single-byte
  // characters. The "é" then is the last character of the head, with its first byte just inside
  // HEAD_CHARS bytes and its second just outside.
  text.resize(HEAD_CHARS - 1);
  text += "\xC3\xA9";
  while (text.size() < 300000) text += "1/1/2026,2.00,y\n";
  CsvHead head = parse_csv_head(text);
  EXPECT_EQ(head.error, "");
  EXPECT_EQ(head.header, (Header{"Date", "Amount", "Description"}));
  EXPECT_EQ(head.preview.size(), 5u);
  // Invalid text inside the head is an error; beyond it, it is never read.
  std::string bad = "A,B\n\xff\n";
  // The byte 0xFF occurs in no valid UTF-8 text, so it makes the head unreadable wherever it
  // stands in it.
  EXPECT_NE(parse_csv_head(bad).error, "");
  std::string late = text;
  late += "\xff";
  // The same byte after some 300,000 characters lies beyond the head and goes unnoticed here: an
  // empty error says that the head is readable, not the whole file.
  EXPECT_EQ(parse_csv_head(late).error, "");
}

// The guess on a card reads every row of the file's head, as the upload
// preview does: a card's one payment on its seventh row, against the sign
// of its purchases, tells a card; a last line the head's end cut is not read.
TEST(WizardUploadHead, TheGuessReadsEveryRowOfTheHead) {
  std::string text = "Date,Description,Amount\n";
  // Gives six purchases with positive amounts, from "11/01/2026,GROCER 1,11.25" to
  // "11/06/2026,GROCER 6,16.25". The payment added after them is negative, and this contrast of
  // signs is what the guess needs.
  for (int day = 1; day <= 6; ++day) text += fmt::format("11/{:02}/2026,GROCER {},{}.25\n", day, day, 10 + day);
  text += "11/07/2026,INTERNET PAYMENT - THANK YOU,-300.00\n";
  CsvHead head = parse_csv_head(text);
  // place_header comes between parsing and guessing: both uses here call it with the parser
  // configuration before they read head.rows. The preview keeps its five rows while rows holds all
  // seven.
  place_header(head, config());
  EXPECT_EQ(head.preview.size(), 5u);
  ASSERT_EQ(head.rows.size(), 7u);
  // The header names only generic columns, so no configured layout can settle the type.
  // account_type_from tells where the answer came from, here the rows; given only the five preview
  // rows, which lack the payment, the same call leaves the type empty.
  const ledger::StatementGuess g = guess_card(head.header, head.rows, config(), json::array(), {});
  EXPECT_EQ(g.account_type, "credit_card");
  EXPECT_EQ(g.account_type_from, "rows");
  // The first five rows alone tell nothing.
  EXPECT_EQ(guess_card(head.header, head.preview, config(), json::array(), {}).account_type, "");

  std::string cut = "Date,Description,Amount\n";
  while (cut.size() < HEAD_CHARS) cut += "1/1/2026,GROCER,-1.00\n";
  // The cut falls inside a row. The header takes 24 characters and each row 22, so with a head of
  // 262,144 characters 11,914 whole rows end at 262,132, and the last 12 characters are
  // "1/1/2026,GRO". That piece must not count as a row. The padding with x makes sure the text
  // goes well beyond the head.
  cut.resize(HEAD_CHARS + 100, 'x');
  CsvHead long_head = parse_csv_head(cut);
  place_header(long_head, config());
  // Stops the test if there are no rows, since back() on an empty vector is undefined behaviour.
  ASSERT_FALSE(long_head.rows.empty());
  EXPECT_EQ(long_head.rows.back(), (Header{"1/1/2026", "GROCER", "-1.00"}));
}

TEST(WizardUploadBody, MultipartBodyAndFileNames) {
  UploadForm form;
  form.institution = "Chase";
  form.account_type = "checking_account";
  form.field_mapping = R"({"amount_field":"Amount","date_field":"Posting Date"})";
  form.postprocess = false;
  form.profile_id = 3;
  form.file_name = "checking.csv";
  form.file_bytes = "Posting Date,Amount\n12/15/2026,3000.00\n";
  // The body is compared byte for byte because its form is strict: CRLF after each header line, an
  // empty line before each value, and two more dashes after the last boundary. The file's bytes go
  // in unchanged, so their own final "\n" stands before the CRLF that belongs to the boundary. The
  // postprocess flag is sent as 0 or 1, not as a word.
  const std::string golden =
      "--B0\r\n"
      "Content-Disposition: form-data; name=\"institution_name\"\r\n\r\nChase\r\n"
      "--B0\r\n"
      "Content-Disposition: form-data; name=\"account_type\"\r\n\r\nchecking_account\r\n"
      "--B0\r\n"
      "Content-Disposition: form-data; name=\"field_mapping\"\r\n\r\n"
      "{\"amount_field\":\"Amount\",\"date_field\":\"Posting Date\"}\r\n"
      "--B0\r\n"
      "Content-Disposition: form-data; name=\"postprocess\"\r\n\r\n0\r\n"
      "--B0\r\n"
      "Content-Disposition: form-data; name=\"profile_id\"\r\n\r\n3\r\n"
      "--B0\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"checking.csv\"\r\n"
      "Content-Type: text/csv\r\n\r\n"
      "Posting Date,Amount\n12/15/2026,3000.00\n\r\n"
      "--B0--\r\n";
  EXPECT_EQ(multipart_body(form, "B0"), golden);
  form.postprocess = true;
  EXPECT_NE(multipart_body(form, "B0").find("name=\"postprocess\"\r\n\r\n1\r\n"), std::string::npos);

  // A quote would end the filename value early and a line break would end the header line, so
  // these three characters are percent-encoded. Other text, such as the "ä" in the next check,
  // stays as UTF-8.
  EXPECT_EQ(quote_file_name("a\"b\r\n.csv"), "a%22b%0D%0A.csv");
  EXPECT_EQ(quote_file_name("März 2026.csv"), "März 2026.csv");
  form.file_name = "a\"b\r\n.csv";
  EXPECT_NE(multipart_body(form, "B0").find("filename=\"a%22b%0D%0A.csv\"\r\n"), std::string::npos);

  // A boundary must not occur in the content it separates, which a fixed text could not promise.
  // 32 hex digits allow 2^128 values, so two equal ones in a row would point to a broken generator
  // and not to chance.
  const std::string b1 = random_boundary(), b2 = random_boundary();
  EXPECT_EQ(b1.size(), 32u);
  EXPECT_EQ(b1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(b1, b2);
}

TEST(WizardDimensions, AxisAvailability) {
  const json defaults = json::parse(testing::read_text(testing::test_data("launcher/wizard_walk_defaults.json")));
  // The keys are collected in catalogue order and compared as a list, so a change in the order of
  // AXIS_CATALOG fails this check just as a change in availability does.
  std::vector<std::string> available;
  for (const auto& axis : AXIS_CATALOG())
    if (axis_has_values(axis.key, defaults)) available.push_back(axis.key);
  EXPECT_EQ(available, (std::vector<std::string>{"future_housing", "income_variability", "current_housing",
                                                 "primary_income_source", "risk_tolerance"}));
  struct Case {
    const char* key;
    json answers;
    bool available;
  };
  // An axis needs a usable answer, not just a key that is present. For future_children a minimum
  // of 3 is enough even with a maximum of 0, but a minimum that is no number rules the axis out
  // although the maximum is 3. An answer of false to currently_owns_home counts, since renting is
  // an answer too. " Own " is accepted despite its blanks and capital, while "boat" is no known
  // plan.
  const Case cases[] = {
      {"future_children", {{"future_dependents_max", 2}}, true},
      {"future_children", {{"future_dependents_min", 3}, {"future_dependents_max", 0}}, true},
      {"future_children", {{"future_dependents_min", "x"}, {"future_dependents_max", 3}}, false},
      {"future_children", json::object(), false},
      {"current_children", {{"current_dependents_count", 1}}, true},
      {"current_children", {{"current_dependents_count", 0}}, false},
      {"current_housing", {{"currently_owns_home", false}}, true},
      {"current_housing", json::object(), false},
      {"future_housing", {{"future_housing_plan", " Own "}}, true},
      {"future_housing", {{"future_housing_plan", "boat"}}, false},
      {"retirement_change", {{"future_retirement_changes", {"more"}}}, true},
      {"retirement_change", {{"future_retirement_changes", json::array()}}, false},
      {"income_variability", {{"income_variability", ""}}, false},
      {"risk_tolerance", {{"risk_tolerance", "Moderate"}}, true},
      {"unknown_axis", {{"unknown_axis", "x"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(axis_has_values(c.key, c.answers), c.available) << c.key << c.answers;
}

// Builds a server answer with one dimension for each count given. The total is passed separately
// and not computed from the counts, so a caller has to keep them consistent: {3, 17} goes with 51.
json preview_answer(std::vector<int> option_counts, int combinations) {
  json dims = json::array();
  int d = 0;
  for (int n : option_counts) {
    json options = json::array();
    for (int i = 0; i < n; ++i) options.push_back({{"value", std::to_string(i)}, {"label", fmt::format("L{}", i)}});
    dims.push_back({{"dim_key", fmt::format("d{}", d)}, {"label", fmt::format("Dim {}", d)}, {"options", options}});
    ++d;
  }
  json combos = json::array();
  // At most 500 combinations are listed while total_combinations keeps the full number, so code
  // that reads this answer must not take the length of the list for the total.
  for (int i = 0; i < std::min(combinations, 500); ++i) combos.push_back({{"label", fmt::format("C{}", i)}});
  return {{"success", true}, {"dimensions", dims}, {"combinations", combos}, {"total_combinations", combinations}};
}

TEST(WizardDimensions, PreviewTexts) {
  // 21 options: 12 labels and the rest counted.
  PreviewDisplay d = preview_display(preview_answer({21}, 21));
  // Twelve of the 21 labels, L0 to L11, are written out, and the remaining 21 - 12 = 9 are given
  // as a number.
  EXPECT_NE(d.text.find("  \u2022 Dim 0 (21): L0, L1, L2, L3, L4, L5, L6, L7, L8, L9, L10, L11, \u2026+9 more\n"),
            std::string::npos)
      << d.text;
  EXPECT_EQ(d.warning, "");

  // 3 × 17 = 51 is the first total above the limit; the check after it shows that exactly 50 still
  // gives no warning. The product in the text is built from the option counts of the dimensions.
  d = preview_display(preview_answer({3, 17}, 51));
  EXPECT_EQ(d.warning,
            "\u26a0  This will create 51 scenario combinations (3 \u00d7 17). Consider removing a dimension to keep "
            "things manageable.");
  EXPECT_EQ(preview_display(preview_answer({2, 25}, 50)).warning, "");

  d = preview_display(preview_answer({45}, 45));
  // Forty combinations are listed, C0 to C39, and 45 - 40 = 5 are counted. The text must end with
  // that count, without a line break after it.
  EXPECT_NE(d.text.find("Combinations (45):\n  \u2022 C0\n"), std::string::npos);
  EXPECT_NE(d.text.find("  \u2022 C39\n  \u2026and 5 more"), std::string::npos);
  EXPECT_EQ(d.text.find("C40"), std::string::npos);
  EXPECT_TRUE(d.text.ends_with("\n  \u2026and 5 more"));

  d = preview_display(json{{"success", true},
                           {"dimensions", json::array()},
                           {"combinations", {{{"label", "Base"}}}},
                           {"total_combinations", 1}});
  EXPECT_EQ(d.text,
            "Dimensions (0):\n  (none \u2014 the forecast will use a single baseline scenario)\n\nCombinations (1):\n"
            "  \u2022 Base");
  // Without a total, the listed combinations count; labels fall back to values.
  d = preview_display(json{{"success", true},
                           {"dimensions", {{{"label", "Kids"}, {"options", {{{"value", "2"}, {"label", ""}}}}}}},
                           {"combinations", {{{"label", "2 Kids"}}}}});
  // This answer has no total_combinations, so the one listed combination gives the count.
  EXPECT_NE(d.text.find("  \u2022 Kids (1): 2\n"), std::string::npos);
  EXPECT_NE(d.text.find("Combinations (1):"), std::string::npos);

  // No answer at all and an answer with success false read the same. The warning then has no
  // value, which differs from the empty text of a preview that worked and had nothing to warn
  // about.
  d = preview_display(std::nullopt);
  EXPECT_EQ(d.text, "(preview failed)\n");
  EXPECT_FALSE(d.warning.has_value());
  EXPECT_EQ(preview_display(json{{"success", false}}).text, "(preview failed)\n");
}

TEST(WizardReview, SummaryOfAFixtureRecord) {
  // Several values are here to show how they are written: a cost of 12499.6 becomes $12,500, 730
  // days become about 2.0 years, and "stable", "either" and "plaid" appear as the labels of their
  // choices and not as stored. Only one of the three market rates is given.
  const json answers = json::parse(R"({
    "country": "United States", "currency": "USD", "display_name": "Alex",
    "birthday": {"year": 1990},
    "primary_income_source": "W2 Salary", "secondary_income_sources": ["Freelance / Contract", "Other"],
    "income_variability": "stable",
    "currently_owns_home": true, "current_dependents_count": 2,
    "current_dependent_ages": [10, 4], "current_dependent_annual_costs": [30000.0, 12499.6],
    "current_dependent_annual_cost": 30000.0,
    "currently_contributing_retirement": true,
    "future_housing_plan": "either", "future_housing_purchase_offset_years": 3,
    "future_mortgage_monthly": 2500.0, "future_rent_monthly": 2000.0,
    "future_dependents_min": 0, "future_dependents_max": 2,
    "future_child_annual_cost": 17000.0, "future_first_child_offset_years": 2, "future_child_spacing_years": 2,
    "future_retirement_changes": [],
    "primary_goal": "Save for retirement", "goal_target_age": 60, "goal_target_year": 2050,
    "risk_tolerance": "Moderate",
    "override_inflation_pct": 3.0,
    "actuals_method": "plaid", "plaid_days_back": 730,
    "trajectory_assignments": {}
  })");
  // One override is enough for the whole market block to appear, and the two rates not given are
  // then listed with the value that stays in force. Later checks use fixed places in this list,
  // such as index 4 for the birthday, so a line added near the top moves them.
  const std::vector<std::string> golden = {
      "Setup Basics",
      "  \u2022 Country: United States",
      "  \u2022 Currency: USD",
      "  \u2022 Name (profile label): Alex",
      "  \u2022 Birthday: 1990",
      "",
      "Income",
      "  \u2022 Primary source: W2 Salary",
      "  \u2022 Other sources: Freelance / Contract, Other",
      "  \u2022 Variability: Roughly the same each year",
      "",
      "Life stage",
      "  \u2022 Currently: you own your home, 2 dependents",
      "    - Dependent 1: age 10, $30,000 a year until age 18",
      "    - Dependent 2: age 4, $12,500 a year until age 18",
      "  \u2022 Currently contributing to retirement: Yes",
      "",
      "Future life stage",
      "  \u2022 Future housing: Either \u2014 explore both as scenarios",
      "  \u2022 Mortgage estimate: $2,500/mo, buying in 3 years",
      "  \u2022 Rent estimate: $2,000/mo",
      "  \u2022 Future dependents: 0\u20132",
      "  \u2022 Future child cost: $17,000 a year each, the first in 2 years",
      "  \u2022 Retirement-contribution changes considered: (none)",
      "",
      "Goals & risk",
      "  \u2022 Primary goal: Save for retirement",
      "  \u2022 Goal target: age 60 (year 2050)",
      "  \u2022 Risk tolerance: Moderate",
      "",
      "Market overrides (Custom preset only)",
      "  \u2022 Inflation: 3.0% a year, so what grows with inflation (the Other expenses line, for one) grows 3.0% a "
      "year instead of 2%",
      "  \u2022 Stock returns: not given, so the Stocks investment income keeps earning 7% a year",
      "  \u2022 Bond returns: not given, so the Bonds investment income keeps earning 4% a year",
      "",
      "Actuals pairing",
      "  \u2022 Method: Connect via Plaid (recommended)",
      "  \u2022 Days back: 730 days (~2.0 years)",
      "",
      "Scenario dimensions",
      "  \u2022 (none)",
      "",
      "Forecast line items (preview)",
      "  Loading preview\u2026",
  };
  // The second argument holds the keys of the chosen dimensions; with none chosen the section
  // stays and says "(none)".
  EXPECT_EQ(review_summary(answers, {}), golden);

  // A whole birthday; no overrides (no block, no empty line); keys listed.
  json other = answers;
  other["birthday"] = {{"month", 3}, {"day", 14}, {"year", 1990}};
  other.erase("override_inflation_pct");
  other.erase("goal_target_year");
  // Without this answer the summary falls back to 730 days and keeps its line, so the erasure does
  // not change the number of lines.
  other.erase("plaid_days_back");
  const auto lines = review_summary(other, {"future_housing", "income_variability"});
  EXPECT_EQ(lines[4], "  \u2022 Birthday: 3/14/1990");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Market overrides (Custom preset only)"), 0);
  // The five lines less are the market block: its heading, three rates and the empty line after
  // it. The other changes alter a line's text but not the count; the two dimensions share the line
  // where "(none)" stood.
  EXPECT_EQ(lines.size(), golden.size() - 5);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  \u2022 Goal target: age 60"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  \u2022 Days back: 730 days (~2.0 years)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  \u2022 Future Housing Plan, Income Variability"), lines.end());
  // All three rates, each named as it acts; a whole number reads as the
  // others do.
  other["override_inflation_pct"] = 3;
  // A rate is written with at least one decimal but is not cut to one: 3 reads 3.0%, 6.0 reads
  // 6.0% and 3.25 stays 3.25%.
  other["override_stocks_pct"] = 6.0;
  other["override_bonds_pct"] = 3.25;
  const auto rates = review_summary(other, {});
  const auto at = std::find(rates.begin(), rates.end(), "Market overrides (Custom preset only)");
  ASSERT_NE(at, rates.end());
  // The range takes the three rates and the empty line that closes the block. The check before it
  // matters, since counting on from end() would be undefined behaviour.
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 5),
            (std::vector<std::string>{
                "  \u2022 Inflation: 3.0% a year, so what grows with inflation (the Other expenses line, for one) "
                "grows 3.0% a year instead of 2%",
                "  \u2022 Stock returns: 6.0% a year, earned by the Stocks investment income instead of 7%",
                "  \u2022 Bond returns: 3.25% a year, earned by the Bonds investment income instead of 4%",
                "",
            }));
  other.erase("override_inflation_pct");
  other.erase("override_stocks_pct");
  other.erase("override_bonds_pct");
  // As much of a birthday as was given; one of everything in the singular;
  // changes by the labels their step shows.
  other["birthday"] = {{"month", 3}, {"year", 1990}};
  other["currently_owns_home"] = false;
  other["current_dependents_count"] = 1;
  other["future_housing_purchase_offset_years"] = 1;
  other["future_retirement_changes"] = {"more", "less"};
  // Month and year without a day give "3/1990". The counts of one test "1 dependent" and "1 year",
  // and the stored "more" and "less" must come out as the labels "Contribute more" and "Contribute
  // less".
  const auto singular = review_summary(other, {});
  EXPECT_EQ(singular[4], "  \u2022 Birthday: 3/1990");
  for (const char* line : {"  \u2022 Currently: you rent, 1 dependent", "  \u2022 Mortgage estimate: $2,500/mo, buying in 1 year",
                           "  \u2022 Retirement-contribution changes considered: Contribute more, Contribute less"})
    EXPECT_NE(std::find(singular.begin(), singular.end(), line), singular.end()) << line;
  // A birthday without a year has no line; no goal reads "(none)".
  other["birthday"] = {{"month", 3}};
  other.erase("goal_target_age");
  const auto bare = review_summary(other, {});
  // With the birthday line gone, index 4 is the empty line that ends the first section. The goal's
  // year was erased earlier and its age just now, so nothing of the target is left to show.
  EXPECT_EQ(bare[4], "");
  EXPECT_NE(std::find(bare.begin(), bare.end(), "  \u2022 Goal target: (none)"), bare.end());
}

// What a person cannot read: rule syntax, keys, placeholders.
::testing::AssertionResult reads_as_words(const std::vector<std::string>& lines) {
  // Searches each line for the pieces as plain substrings and stops at the first hit, naming the
  // piece and the line. An "@" would come from a placeholder such as "@end_year" and a "_" from a
  // key such as "future_housing" that was passed through untranslated.
  for (const auto& line : lines)
    for (const char* bad : {"[", "_", ".0/", "chain", "YAML", "@"})
      if (line.find(bad) != std::string::npos) return ::testing::AssertionFailure() << "\"" << bad << "\" in: " << line;
  return ::testing::AssertionSuccess();
}

TEST(WizardReview, RuleLines) {
  json rules = json::array();
  // The rules differ only in the child's name, so none of them can be joined with the next. The
  // amount of 17000.4 checks that money is rounded to whole dollars.
  for (int i = 0; i < 45; ++i)
    rules.push_back({{"dimensions", {{"future_housing", "Own"}, {"future_children", "2"}}},
                     {"category", "Childcare"},
                     {"child", fmt::format("Child {}", i)},
                     {"amount", 17000.4},
                     {"from", "2028"},
                     {"to", "2046"},
                     {"growth_rate", 2.5},
                     {"parameter_path", "Forecast Parameters \u2192 Expenses \u2192 Childcare \u2192 Child"}});
  auto lines = rule_lines(json{{"success", true}, {"rules", rules}});
  // A rule takes two lines, its sentence and where to edit it. Of the 45 rules 40 are written out,
  // which makes 80 lines, and one more line counts the other five. The size is asserted first
  // because the checks below read up to index 80.
  ASSERT_EQ(lines.size(), 81u);
  // growth_rate is measured against inflation, so 2.5 reads as "above inflation"; further down, 0
  // reads as "with inflation" and -1.5 as "1.5% a year below". The condition names the children
  // before the home although the rule lists them the other way round: a json object keeps its keys
  // sorted.
  EXPECT_EQ(lines[0],
            "  \u2022 Child 0 (Childcare): $17,000 a year from 2028 to 2046, growing 2.5% a year above inflation, when "
            "you have 2 more children and you buy a home");
  EXPECT_EQ(lines[1], "      Edit in: Forecast Parameters \u2192 Expenses \u2192 Childcare \u2192 Child");
  EXPECT_EQ(lines[80], "  \u2026 and 5 more line items");
  EXPECT_TRUE(reads_as_words(lines));

  // Each line a sentence: money as the pages write it, one sign at the
  // amount, the plan's last year by name, the scenarios in words.
  const json rent_first = {{"dimensions", {{"future_housing", "Rent"}}}, {"category", "Housing"}, {"child", "Rent"},
                           {"amount", 24000.0}, {"from", "2026"}, {"to", "2026"}, {"growth_rate", 0},
                           {"parameter_path", "Forecast Parameters \u2192 Expenses \u2192 Housing \u2192 Rent"}};
  json rent_on = rent_first;
  // An amount of null means that the rule carries on from the year before. Everything not replaced
  // here, the dimensions, category, child and path, stays equal to rent_first, and that equality
  // together with 2027 following 2026 lets the two rules become one sentence.
  rent_on.update({{"amount", nullptr}, {"from", "2027"}, {"to", "@end_year"}, {"growth_rate", 0.0}});
  struct Case {
    json rules;
    std::string line;
  } cases[] = {
      // A line's first year and the rule that carries it on: one sentence.
      {{rent_first, rent_on},
       "  \u2022 Rent (Housing): $24,000 a year in 2026, then growing with inflation to the plan's end, when you rent"},
      // A current dependent's reduction: stored negative and flagged.
      {{{{"category", "Childcare Reduction"}, {"child", "Dependent 1"}, {"amount", -30000.0}, {"negative", true},
         {"from", "2034"}, {"to", "2034"}, {"growth_rate", 0}}},
       "  \u2022 Dependent 1 (Childcare Reduction): \u2212$30,000 a year in 2034, in every scenario"},
      // A rule that carries the year before on, alone.
      {{{{"category", "Childcare Reduction"}, {"child", "Dependent 1"}, {"amount", nullptr}, {"negative", true},
         {"from", "2035"}, {"to", "@end_year"}, {"growth_rate", 0.0}}},
       "  \u2022 Dependent 1 (Childcare Reduction): from 2035 to the plan's end, the year before's amount growing with "
       "inflation, in every scenario"},
      // The flag only lets an expense stay negative: a positive amount adds.
      {{{{"category", "Housing"}, {"child", "Rent"}, {"amount", 24000}, {"negative", true}, {"from", "2026"},
         {"to", "2026"}}},
       "  \u2022 Rent (Housing): $24,000 a year in 2026, in every scenario"},
      {{{{"dimensions", {{"retirement_change", "Contribute Less"}}}, {"category", "Retirement Savings"},
         {"child", "401k"}, {"amount", nullptr}, {"from", "2027"}, {"to", "2030"}, {"growth_rate", -1.5}}},
       "  \u2022 401k (Retirement Savings): from 2027 to 2030, the year before's amount growing 1.5% a year below "
       "inflation, when you contribute less to retirement"},
      // An amount that rounds to nothing has no minus sign; a dimension
      // without words of its own is said by its name.
      {{{{"dimensions", {{"outlook_case", "Best"}}}, {"category", "Other"}, {"amount", -0.4}, {"from", "2026"},
         {"to", "2026"}}},
       "  \u2022 Other: $0 a year in 2026, when outlook case is Best"},
  };
  for (const auto& c : cases) {
    const auto got = rule_lines(json{{"success", true}, {"rules", c.rules}});
    // Two lines are expected for each case, the sentence and its place to edit. For the first case
    // this also proves the joining, since two separate rules would give four.
    ASSERT_EQ(got.size(), 2u) << c.rules.dump();
    EXPECT_EQ(got[0], c.line) << c.rules.dump();
    EXPECT_TRUE(reads_as_words(got));
  }
  // Rules of different lines or scenarios are not joined.
  json other_scope = rent_on;
  // Only the scenario differs from rent_on, and that is enough to keep the rules apart: two rules
  // with two lines each make four.
  other_scope["dimensions"] = {{"future_housing", "Own"}};
  EXPECT_EQ(rule_lines(json{{"success", true}, {"rules", {rent_first, other_scope}}}).size(), 4u);

  // An empty list is a valid result and has its own wording, distinct from the text for a preview
  // that could not be loaded.
  EXPECT_EQ(rule_lines(json{{"success", true}, {"rules", json::array()}}),
            std::vector<std::string>{"  (No additional line items for these answers.)"});

  // The market-rate rules the seed leaves in force follow the line items,
  // each with its rate and where to edit it; none listed says the earlier
  // ones go.
  const json inflation = {{"id", "setup_override_inflation"}, {"category", "Other"}, {"growth_rate", 3},
                          {"from", "2026"}, {"to", "@end_year"},
                          {"parameter_path", "Forecast Parameters \u2192 Expenses \u2192 Other \u2192 "}};
  const json bonds = {{"id", "setup_override_bonds"}, {"category", "Bonds"}, {"growth_rate", 3.25},
                      {"from", "2026"}, {"to", "@end_year"}, {"parameter_path", "P"}};
  // The section appears only when the answer has an override_rules list. The earlier answers have
  // none, and their line counts include nothing for it.
  const auto rates = rule_lines(json{{"success", true}, {"rules", json::array()}, {"override_rules", {inflation, bonds}}});
  EXPECT_EQ(rates, (std::vector<std::string>{
                       "  (No additional line items for these answers.)",
                       "",
                       "Market-rate rules in force after the seed",
                       "  \u2022 Inflation: 3.0% a year from 2026 to the plan's end",
                       "      Edit in: Forecast Parameters \u2192 Expenses \u2192 Other",
                       "  \u2022 Bond returns: 3.25% a year from 2026 to the plan's end",
                       "      Edit in: P",
                   }));
  EXPECT_TRUE(reads_as_words(rates));
  // An empty list still adds three lines to the 81: an empty line, the heading and the sentence
  // saying that there are none. This differs from a missing list, which adds nothing.
  EXPECT_EQ(rule_lines(json{{"success", true}, {"rules", rules}, {"override_rules", json::array()}}).size(), 81u + 3);
  EXPECT_EQ(rule_lines(json{{"success", true}, {"rules", rules}, {"override_rules", json::array()}}).back(),
            "  (None: the seed removes the market-rate rules an earlier setup stored.)");
  // No answer and an answer with success false give the same single line; the server's message "x"
  // is not passed on to the person.
  EXPECT_EQ(rule_lines(std::nullopt), std::vector<std::string>{"  (Could not load rule preview.)"});
  EXPECT_EQ(rule_lines(json{{"success", false}, {"message", "x"}}),
            std::vector<std::string>{"  (Could not load rule preview.)"});
}

}  // namespace
}  // namespace corvane::wizard
