// The setup wizard against the real program run as a server over a fresh
// database: a statement upload, and a whole walk with its live preview,
// rule preview, seed and bank-link hand-off.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include <httplib.h>

#include "common/sqlite.h"
#include "launcher/setup_wizard.h"
#include "launcher/wizard_widgets.h"
#include "server/server_process.h"
#include "support/launcher_test_support.h"
#include "support/test_support.h"
#include "support/wizard_test_support.h"

namespace corvane::wizard {
namespace {

namespace fs = std::filesystem;
using corvane::testing::choose;
using corvane::testing::named;
using corvane::testing::ServerProcess;
using corvane::testing::TempDir;
using corvane::testing::wait_until;
using corvane::testing::WizardPrompts;
using nlohmann::json;

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "config");
    db = dir / "budget.db";
    server = std::make_unique<ServerProcess>(
        testing::corvane_program(),
        std::vector<std::string>{"--server", "--no-framework-debug", "--port", "0", "--db-path", db.string()},
        std::map<std::string, std::string>{{"HOME", (dir / "home").string()},
                                           {"FENNICK_CONFIG_DIR", (dir / "config").string()},
                                           {"FENNICK_DB_PATH", ""},
                                           {"PLAID_CLIENT_ID", ""},
                                           {"PLAID_SECRET", ""},
                                           {"PLAID_ENVIRONMENT", ""},
                                           {"PLAID_ACCESS_TOKEN", ""},
                                           {"FENNICK_TOKEN_KEY", ""},
                                           {"FENNICK_PLAID_BASE_URL", ""}});
    auto port = server->wait_until_listening();
    ASSERT_TRUE(port.has_value()) << server->err();
    url = "http://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    if (wizard) delete wizard.data();
    EXPECT_TRUE(testing::wait_for_wizard_workers(std::chrono::seconds(120)));
  }
  int new_profile(const std::string& name) {
    httplib::Client c("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    c.set_connection_timeout(std::chrono::seconds(60));
    c.set_read_timeout(std::chrono::seconds(60));
    auto r = c.Post("/api/profiles", json{{"name", name}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return json::parse(r->body)["profile"]["id"].get<int>();
  }
  void open(int profile_id) {
    wizard = new SetupWizard(nullptr, url, profile_id, {}, {}, testing::recording_hooks(prompts));
    wizard->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
  }
  std::int64_t count(const std::string& sql, std::int64_t profile_id) {
    db::Connection conn(db, db::OpenMode::ReadWrite);
    auto v = conn.scalar(sql, profile_id);
    return v && v->is_int() ? v->as_int() : -1;
  }
  // The card on screen at a position (cards being replaced are hidden
  // until they go).
  QGroupBox* card(int i) { return testing::upload_card(wizard.data(), i); }
  // The profile's rows as the ledger lists them,
  // "institution|account type|date|amount|description", sorted.
  std::vector<std::string> ledger_rows(int profile) {
    httplib::Client c("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    c.set_read_timeout(std::chrono::seconds(60));
    auto r = c.Get(fmt::format("/api/data?profile_id={}&transactions_limit=0", profile));
    EXPECT_TRUE(r && r->status == 200);
    if (!r || r->status != 200) return {};
    const json data = json::parse(r->body);
    std::vector<std::string> rows;
    for (const auto& t : data["transactions"]["data"])
      rows.push_back(fmt::format("{}|{}|{}|{:.2f}|{}", t["institution_name"].get<std::string>(),
                                 t["account_type"].get<std::string>(), t["date"].get<std::string>(),
                                 t["amount"].get<double>(), t["description"].get<std::string>()));
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  std::size_t requests_in_log(const std::string& what) {
    std::size_t n = 0;
    const std::string err = server->err();
    for (std::size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  }

  TempDir dir;
  fs::path db;
  std::unique_ptr<ServerProcess> server;
  std::string url;
  std::shared_ptr<WizardPrompts> prompts = std::make_shared<WizardPrompts>();
  QPointer<SetupWizard> wizard;
};

TEST_F(RealServer, AnUploadedCheckingStatementIsStoredForTheNewProfile) {
  const int profile = new_profile("Statements");
  open(profile);
  wizard->answers()["actuals_method"] = "upload";
  wizard->show_step(25);
  const fs::path sample = fs::path(CORVANE_SOURCE_DIR) / "sample_data" / "checking_account.csv";
  prompts->file_answers.push_back({QString::fromStdString(sample.string())});
  wizard->upload_widgets().select->click();
  ASSERT_EQ(wizard->upload_files().size(), 1u);
  const auto& entry = *wizard->upload_files()[0];
  EXPECT_EQ(entry.institution, "Chase");
  EXPECT_EQ(entry.account_type, "checking_account");
  EXPECT_EQ(entry.mapping["date_field"], "Posting Date");
  wizard->upload_widgets().upload_all->click();
  ASSERT_TRUE(wait_until([&] { return wizard->upload_widgets().result->text().startsWith("Done:"); },
                         std::chrono::seconds(120)));
  EXPECT_EQ(wizard->upload_widgets().result->text(), "Done: 1 uploaded");
  EXPECT_EQ(entry.state().status, "done") << entry.state().error;

  std::int64_t lines = -1;  // data lines of the sample file
  {
    std::ifstream in(sample);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) ++lines;
  }
  EXPECT_GT(lines, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE profile_id = ?", profile), lines);
  EXPECT_EQ(count("SELECT COUNT(*) FROM statement_checking_account_transactions WHERE profile_id = ?", 1), 0);
  ASSERT_TRUE(wait_until([&] { return requests_in_log("\"POST /api/upload-transactions/finalize HTTP/1.1\" 200") == 1; }));
  EXPECT_EQ(requests_in_log("\"POST /api/upload-transactions HTTP/1.1\" 200"), 1u);
}

// A file whose columns and rows tell no kind of account (no balance, no
// pay, no card number): the card asks for its account type with nothing
// chosen, Upload All stays off, and once Credit card is chosen with the
// pointer the rows are stored as that card's.
TEST_F(RealServer, AFileThatTellsNoAccountTypeWaitsForOneAndIsStoredAsChosen) {
  const int profile = new_profile("Cards");
  open(profile);
  wizard->answers()["actuals_method"] = "upload";
  wizard->show_step(25);
  const fs::path file = dir / "purchases.csv";
  std::ofstream(file, std::ios::binary) << "Date,Description,Amount\n"
                                           "05/01/2026,GROCER,-34.56\n"
                                           "05/02/2026,COFFEE,-4.25\n"
                                           "05/03/2026,BOOKSHOP,-18.00\n";
  prompts->file_answers.push_back({QString::fromStdString(file.string())});
  wizard->upload_widgets().select->click();
  QCoreApplication::processEvents();
  ASSERT_EQ(wizard->upload_files().size(), 1u);
  const auto& entry = *wizard->upload_files()[0];
  ASSERT_NE(card(0), nullptr);
  EXPECT_EQ(entry.account_type, "");
  auto* type = named<QComboBox>(card(0), "account_type_combo");
  EXPECT_EQ(type->currentIndex(), -1);
  EXPECT_EQ(shown_choice(type), "Choose the account type");
  auto* question = named<QLabel>(card(0), "account_type_question");
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->text(), "Nothing in this file says whether it is a bank account, a card or a brokerage account: "
                              "choose its account type.");
  EXPECT_EQ(type->accessibleDescription(), question->text());
  EXPECT_EQ(named<QComboBox>(card(0), "map_date_field"), nullptr);
  // Named, still without a type: the file waits.
  QLineEdit* name = named<QComboBox>(card(0), "institution_combo")->lineEdit();
  QTest::mouseClick(name, Qt::LeftButton, {}, name->rect().center());
  testing::type_into(name, "Harbor Mutual");
  QPushButton* upload_all = wizard->upload_widgets().upload_all;
  EXPECT_FALSE(upload_all->isEnabled());
  QTest::mouseClick(upload_all, Qt::LeftButton, {}, upload_all->rect().center());
  EXPECT_EQ(wizard->upload_widgets().result->text(), "");
  QTest::qWait(50);
  testing::save_screenshot(wizard.data(), "wizard-step26-account-type-question");

  // Credit card, chosen with the pointer from the box's list.
  QTest::mouseClick(type, Qt::LeftButton, {}, QPoint(type->width() - 8, type->height() / 2));
  QAbstractItemView* list = type->view();
  ASSERT_TRUE(wait_until([&] { return list->isVisible(); }));
  // A list opened by a press takes no click for a double-click's time.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  const QRect item = list->visualRect(list->model()->index(type->findText("Credit card"), 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item.center());
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(entry.account_type, "credit_card");
  EXPECT_EQ(entry.institution, "Harbor Mutual");
  EXPECT_EQ(named<QLabel>(card(0), "account_type_question"), nullptr);
  EXPECT_EQ(named<QComboBox>(card(0), "account_type_combo")->currentText(), "Credit card");
  EXPECT_EQ(named<QComboBox>(card(0), "map_amount_field")->currentText(), "Amount");
  ASSERT_TRUE(upload_all->isEnabled());
  testing::save_screenshot(wizard.data(), "wizard-step26-account-type-chosen");
  QTest::mouseClick(upload_all, Qt::LeftButton, {}, upload_all->rect().center());
  ASSERT_TRUE(wait_until([&] { return wizard->upload_widgets().result->text().startsWith("Done:"); },
                         std::chrono::seconds(120)));
  EXPECT_EQ(wizard->upload_widgets().result->text(), "Done: 1 uploaded");
  EXPECT_EQ(entry.state().status, "done") << entry.state().error;

  // The ledger lists the three purchases as the card's, charges as written
  // (negative), once the batch's refresh ran.
  ASSERT_TRUE(wait_until([&] { return requests_in_log("\"POST /api/upload-transactions/finalize HTTP/1.1\" 200") == 1; }));
  const std::vector<std::string> rows = ledger_rows(profile);
  EXPECT_EQ(rows, (std::vector<std::string>{"Harbor Mutual|credit_card|2026-05-01|-34.56|GROCER",
                                            "Harbor Mutual|credit_card|2026-05-02|-4.25|COFFEE",
                                            "Harbor Mutual|credit_card|2026-05-03|-18.00|BOOKSHOP"}));
}

// A plain file of purchases, written positive as a card issuer writes
// them, tells no kind of account by itself. The issuer's name typed and the
// field left with Tab sets Credit card, says why, and the purchases are
// stored as the card's spending. A second file whose type the person chose
// first keeps it when the same name is typed.
TEST_F(RealServer, AnIssuersNameTypedForAFileThatTellsNoTypeStoresItAsACard) {
  const int profile = new_profile("Discover card");
  open(profile);
  wizard->answers()["actuals_method"] = "upload";
  wizard->show_step(25);
  wizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
  const fs::path purchases = dir / "purchases.csv";
  std::ofstream(purchases, std::ios::binary) << "Date,Description,Amount\n"
                                                "05/01/2026,GROCER,34.56\n"
                                                "05/02/2026,COFFEE,4.25\n"
                                                "05/03/2026,BOOKSHOP,18.00\n";
  const fs::path chosen = dir / "chosen.csv";
  std::ofstream(chosen, std::ios::binary) << "Date,Description,Amount\n06/01/2026,MARKET,20.00\n";
  prompts->file_answers.push_back(
      {QString::fromStdString(purchases.string()), QString::fromStdString(chosen.string())});
  wizard->upload_widgets().select->click();
  QCoreApplication::processEvents();
  ASSERT_EQ(wizard->upload_files().size(), 2u);
  const auto& card_file = *wizard->upload_files()[0];
  const auto& chosen_file = *wizard->upload_files()[1];
  ASSERT_EQ(card_file.account_type, "");
  ASSERT_EQ(chosen_file.account_type, "");
  auto pump = [] {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  };
  // The name typed into the field the pointer clicks; nothing is set while
  // it is typed, and Tab leaves it for the account type.
  auto type_name = [&](int i) {
    QLineEdit* name = named<QComboBox>(card(i), "institution_combo")->lineEdit();
    QTest::mouseClick(name, Qt::LeftButton, {}, name->rect().center());
    QTest::keyClicks(name, "Discover");
    EXPECT_EQ(wizard->upload_files()[static_cast<std::size_t>(i)]->institution, "Discover");
    QTest::keyClick(wizard->windowHandle(), Qt::Key_Tab);
    pump();
  };
  choose(named<QComboBox>(card(1), "account_type_combo"), "Checking");
  pump();
  type_name(0);
  EXPECT_EQ(card_file.account_type, "credit_card");
  EXPECT_EQ(card_file.account_type_from, "institution");
  EXPECT_EQ(named<QComboBox>(card(0), "account_type_combo")->currentText(), "Credit card");
  ASSERT_NE(named<QLabel>(card(0), "account_type_reason"), nullptr);
  EXPECT_EQ(named<QLabel>(card(0), "account_type_reason")->text(), "Account type: Credit card. Discover issues cards.");
  EXPECT_EQ(named<QLabel>(card(0), "account_type_question"), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), named<QComboBox>(card(0), "account_type_combo"));
  EXPECT_EQ(named<QComboBox>(card(0), "map_amount_field")->currentText(), "Amount");
  type_name(1);
  EXPECT_EQ(chosen_file.account_type, "checking_account");
  EXPECT_EQ(named<QComboBox>(card(1), "account_type_combo")->currentText(), "Checking");
  EXPECT_EQ(named<QLabel>(card(1), "account_type_reason"), nullptr);
  QTest::qWait(50);
  testing::save_screenshot(wizard.data(), "wizard-step26-issuer-typed");

  QPushButton* upload_all = wizard->upload_widgets().upload_all;
  ASSERT_TRUE(upload_all->isEnabled());
  QTest::mouseClick(upload_all, Qt::LeftButton, {}, upload_all->rect().center());
  ASSERT_TRUE(wait_until([&] { return wizard->upload_widgets().result->text().startsWith("Done:"); },
                         std::chrono::seconds(120)));
  EXPECT_EQ(wizard->upload_widgets().result->text(), "Done: 2 uploaded");
  ASSERT_TRUE(wait_until([&] { return requests_in_log("\"POST /api/upload-transactions/finalize HTTP/1.1\" 200") == 1; }));
  // The card's purchases are its spending (written positive, read turned);
  // the file chosen as checking keeps its sign.
  EXPECT_EQ(ledger_rows(profile), (std::vector<std::string>{"Discover|checking_account|2026-06-01|20.00|MARKET",
                                                            "Discover|credit_card|2026-05-01|-34.56|GROCER",
                                                            "Discover|credit_card|2026-05-02|-4.25|COFFEE",
                                                            "Discover|credit_card|2026-05-03|-18.00|BOOKSHOP"}));
}

TEST_F(RealServer, AWalkWithAnInflationOverridePreviewsSeedsAndHandsOffToTheBankLink) {
  const int profile = new_profile("Personal 2");
  open(profile);
  for (int i = 0; i < 26; ++i) {
    if (wizard->step_index() == 4) testing::type_into(named<QLineEdit>(wizard->body(), "name_entry"), "Alex");
    if (wizard->step_index() == 5) choose(named<QComboBox>(wizard->body(), "year_combo"), "1990");
    // One child of 10, costing $12,000 a year.
    if (wizard->step_index() == 10) named<FreeSpinBox>(wizard->body(), "dependents_spin")->setText("1");
    if (wizard->step_index() == 11) {
      testing::type_into(named<QLineEdit>(wizard->body(), "age_entry_1"), "10");
      testing::type_into(named<QLineEdit>(wizard->body(), "cost_entry_1"), "12000");
    }
    if (wizard->step_index() == 22)
      testing::type_into(named<QLineEdit>(wizard->body(), "override_inflation_pct"), "3");
    wizard->chrome().next->click();
  }
  ASSERT_EQ(wizard->step_index(), 26);
  // The live preview of the default choices: two dimensions, two combinations.
  ASSERT_TRUE(wait_until([&] { return wizard->preview_text()->toPlainText().contains("Combinations"); },
                         std::chrono::seconds(90)));
  const QString preview = wizard->preview_text()->toPlainText();
  EXPECT_TRUE(preview.startsWith(QString::fromUtf8("Dimensions (2):\n  • Future Housing (2): Rent, Own\n"
                                                   "  • Income Variability (1): Stable Income\n\n"
                                                   "Combinations (2):\n")))
      << preview.toStdString();

  wizard->chrome().next->click();
  ASSERT_EQ(wizard->step_index(), 27);
  ASSERT_TRUE(wait_until([&] { return !wizard->review_text()->toPlainText().contains(QString::fromUtf8("Loading")); },
                         std::chrono::seconds(90)));
  // The review of a salary, a child, the housing dimension and an
  // inflation override, as a person reads it: answers by the labels their
  // steps showed, money as the pages write it, each line item a sentence.
  const QString review = wizard->review_text()->toPlainText();
  for (const char* syntax : {"[", "_", ".0/", "chain", "YAML", "@", "/yr"})
    EXPECT_FALSE(review.contains(QString::fromUtf8(syntax))) << syntax << " in:\n" << review.toStdString();
  const int year = QDate::currentDate().year();
  for (const QString& line : {
           QString::fromUtf8("  • Primary source: W2 Salary"),
           QString::fromUtf8("  • Currently: you rent, 1 dependent"),
           QString::fromUtf8("    - Dependent 1: age 10, $12,000 a year until age 18"),
           QString::fromUtf8("  • Future housing: Either — explore both as scenarios"),
           QString::fromUtf8("  • Mortgage estimate: $2,500/mo, buying in 3 years"),
           QString::fromUtf8("  • Future Housing Plan, Income Variability"),
           // $2,000 a month is $24,000 a year, from this year on.
           QString::fromUtf8("  • Rent (Housing): $24,000 a year in %1, then growing with inflation to the plan's "
                             "end, when you rent").arg(year),
           // $2,500 a month, from the purchase 3 years from now.
           QString::fromUtf8("  • Mortgage (Housing): $30,000 a year in %1, then growing with inflation to the "
                             "plan's end, when you buy a home").arg(year + 3),
           // The child turns 18 in 8 years: its cost comes off from then.
           QString::fromUtf8("  • Dependent 1 (Childcare Reduction): −$12,000 a year in %1, then growing with "
                             "inflation to the plan's end, in every scenario").arg(year + 8),
       })
    EXPECT_TRUE(review.split('\n').contains(line)) << line.toStdString() << " not in:\n" << review.toStdString();
  // The inflation answer: the review lists the one market-rate rule the
  // seed leaves in force, at 3 %.
  const QString heading = "\nMarket-rate rules in force after the seed\n";
  ASSERT_TRUE(review.contains(heading)) << review.toStdString();
  const QStringList rates = review.mid(review.indexOf(heading) + heading.size()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(rates.size(), 2) << review.toStdString();
  EXPECT_EQ(rates[0], QString::fromUtf8("  \u2022 Inflation: 3.0% a year from %1 to the plan's end").arg(year));
  EXPECT_TRUE(rates[1].startsWith("      Edit in: ")) << rates[1].toStdString();

  wizard->chrome().next->click();  // Confirm & Seed
  ASSERT_EQ(wizard->step_index(), 28) << (prompts->messages.empty() ? "" : prompts->messages[0].text.toStdString());
  EXPECT_EQ(count("SELECT setup_complete FROM user_preferences WHERE profile_id = ?", profile), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM scenario_dimensions WHERE profile_id = ?", profile), 2);
  db::Connection conn(db, db::OpenMode::ReadWrite);
  auto name = conn.scalar("SELECT name FROM profiles WHERE id = ?", profile);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->as_text(), "Alex");
  // No bank connection: the connect page opens.
  ASSERT_TRUE(wait_until([&] { return !prompts->browser_urls().empty(); }, std::chrono::seconds(120)));
  EXPECT_EQ(prompts->browser_urls(), std::vector<std::string>{url + "/plaid-connect"});
}

}  // namespace
}  // namespace corvane::wizard
