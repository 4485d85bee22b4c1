// The statement upload step against a stand-in server.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <map>

#include "launcher/setup_wizard.h"
#include "launcher/wizard_logic.h"
#include "launcher/wizard_widgets.h"
#include "support/launcher_test_support.h"
#include "support/test_support.h"
#include "support/wizard_test_support.h"

namespace corvane::wizard {
namespace {

using corvane::testing::button_with_text;
using corvane::testing::choose;
using corvane::testing::label_texts;
using corvane::testing::named;
using corvane::testing::StandInServer;
using corvane::testing::TempDir;
using corvane::testing::wait_until;
using corvane::testing::WizardPrompts;
using nlohmann::json;

constexpr int kUpload = 25;  // the step's index

const char* const kConfig = R"({
  "Charles_Schwab": {"investment_account_balance_statement": {"fields": {"date_field": "Date", "amount_field": "Amount"}}},
  "Chase": {"checking_account": {"fields": {"date_field": "Posting Date", "amount_field": "Amount",
                                            "description_field": "Description", "balance_field": "Balance",
                                            "credit_debit_field": "Details"}},
            "credit_card": {"fields": {"date_field": "Transaction Date", "amount_field": "Amount",
                                       "description_field": "Description", "category_field": "Category"}}}
})";

const char* const kChecking =
    "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\n"
    "CREDIT,12/15/2026,NORTHWIND ANALYTICS BONUS DD,3000.00,ACH_CREDIT,5600.91,\n"
    "DEBIT,12/14/2026,CITY WATER,-50.00,ACH_DEBIT,2600.91,\n";

class UploadStep : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/api/statement-config", [](const StandInServer::Request&) {
      return StandInServer::Answer{200, json{{"success", true}, {"config", json::parse(kConfig)}}.dump()};
    });
  }
  void TearDown() override {
    delete wizard.data();
    server.release();
    EXPECT_TRUE(testing::wait_for_wizard_workers());
  }
  void open(int profile_id = 1, const char* method = "upload") {
    wizard = new SetupWizard(nullptr, server.url(), profile_id, {}, {}, testing::recording_hooks(prompts));
    wizard->answers()["actuals_method"] = method;
    wizard->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
    wizard->show_step(kUpload);
  }
  std::string file(const std::string& name, const std::string& text) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  void choose_files(const std::vector<std::string>& paths) {
    QStringList list;
    for (const auto& p : paths) list << QString::fromStdString(p);
    prompts->file_answers.push_back(list);
    wizard->upload_widgets().select->click();
    pump();
  }
  // Runs the queued work of the window thread (cards shown, old ones gone).
  static void pump() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The card on screen at a position (cards being replaced are hidden until
  // they go).
  QGroupBox* card(int i) { return testing::upload_card(wizard.data(), i); }
  int cards() {
    int n = 0;
    while (card(n)) ++n;
    return n;
  }
  QString result() { return wizard->upload_widgets().result->text(); }
  bool upload_all_enabled() { return wizard->upload_widgets().upload_all->isEnabled(); }
  bool wait_done() {
    const bool ok = wait_until([&] { return result().startsWith("Done:"); }) && testing::wait_for_wizard_workers();
    pump();
    return ok;
  }

  TempDir dir;
  StandInServer server;
  std::shared_ptr<WizardPrompts> prompts = std::make_shared<WizardPrompts>();
  QPointer<SetupWizard> wizard;
};

TEST_F(UploadStep, WithoutTheUploadChoiceTheStepOnlyExplains) {
  for (const char* method : {"plaid", "skip"}) {
    open(1, method);
    EXPECT_TRUE(label_texts(wizard->body()).startsWith("You chose to connect via Plaid (or skip)."));
    EXPECT_EQ(wizard->upload_widgets().card_list, nullptr);
    wizard->chrome().next->click();
    EXPECT_EQ(wizard->step_index(), kUpload + 1);
    delete wizard.data();
  }
  EXPECT_TRUE(server.requests_to("/api/statement-config").empty());
}

TEST_F(UploadStep, ABatchWithOneRefusedFileFinalizesOnceForItsProfile) {
  server.route("/api/upload-transactions", [](const StandInServer::Request& r) {
    if (r.parts.at("file").filename == "b.csv")
      return StandInServer::Answer{400, R"({"success": false, "error": "Missing required column: Posting Date"})"};
    return StandInServer::Answer{200, R"({"success": true, "count": 2})"};
  });
  open(3);
  EXPECT_EQ(label_texts(wizard->upload_widgets().card_list), "No files selected yet.");
  EXPECT_FALSE(upload_all_enabled());
  choose_files({file("a.csv", kChecking), file("b.csv", kChecking), file("c.csv", kChecking)});
  ASSERT_EQ(cards(), 3);
  EXPECT_EQ(wizard->upload_widgets().count->text(), "3 file(s) selected");
  EXPECT_EQ(card(0)->title(), "a.csv");
  EXPECT_EQ(shown_choice(named<QComboBox>(card(0), "institution_combo")), "Chase");
  EXPECT_EQ(shown_choice(named<QComboBox>(card(0), "account_type_combo")), "Checking");
  EXPECT_EQ(named<QComboBox>(card(0), "map_date_field")->currentText(), "Posting Date");
  EXPECT_EQ(named<QComboBox>(card(0), "map_category_field")->currentText(), QString::fromUtf8("— none —"));
  auto* table = named<QTableWidget>(card(0), "preview_table");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->columnCount(), 7);
  EXPECT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 2)->text(), "NORTHWIND ANALYTICS BONUS DD");
  // Every heading shows whole, "Check or Slip #" too.
  QHeaderView* heads = table->horizontalHeader();
  for (int c = 0; c < table->columnCount(); ++c) {
    EXPECT_GE(heads->sectionSize(c), 100);
    EXPECT_GE(heads->sectionSize(c), heads->sectionSizeHint(c)) << table->horizontalHeaderItem(c)->text().toStdString();
  }
  testing::save_screenshot(wizard.data(), "wizard-step26");
  ASSERT_TRUE(upload_all_enabled());

  wizard->upload_widgets().upload_all->click();
  EXPECT_FALSE(upload_all_enabled());
  EXPECT_TRUE(result() == QString::fromUtf8("Uploading 3 file(s)…") || result().startsWith("Done:"));
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(result(), "Done: 2 uploaded, 1 failed");
  EXPECT_EQ(label_texts(card(0)), "Uploaded successfully");
  EXPECT_EQ(label_texts(card(1)), "Missing required column: Posting Date");
  EXPECT_NE(button_with_text(card(1), "Remove"), nullptr);
  EXPECT_EQ(button_with_text(card(0), "Remove"), nullptr);
  EXPECT_EQ(label_texts(card(2)), "Uploaded successfully");
  EXPECT_FALSE(upload_all_enabled());

  const auto uploads = server.requests_to("/api/upload-transactions");
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& u : uploads) {
    EXPECT_EQ(u.param("profile_id"), "3");
    EXPECT_EQ(u.parts.at("institution_name").content, "Chase");
    EXPECT_EQ(u.parts.at("account_type").content, "checking_account");
    EXPECT_EQ(u.parts.at("postprocess").content, "0");
    EXPECT_EQ(u.parts.at("profile_id").content, "3");
    EXPECT_EQ(u.parts.at("file").content, kChecking);
    EXPECT_EQ(u.parts.at("file").content_type, "text/csv");
    EXPECT_EQ(json::parse(u.parts.at("field_mapping").content),
              (json{{"date_field", "Posting Date"},
                    {"amount_field", "Amount"},
                    {"description_field", "Description"},
                    {"balance_field", "Balance"},
                    {"credit_debit_field", "Details"}}));
  }
  const auto finals = server.requests_to("/api/upload-transactions/finalize");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(json::parse(finals[0].body), (json{{"include_balance_steps", false}, {"profile_id", 3}}));
}

// Upload All pressed by the keyboard: once the batch is done the focus is
// on its result line when a file failed (beside the card that says why), on
// Next when every file was uploaded, never on Back; the next Enter goes on.
TEST_F(UploadStep, AfterABatchTheFocusIsOnItsResultOrOnNext) {
  struct Case {
    const char* what;
    bool refuse_second;
    const char* result;
    bool on_next;
  } cases[] = {
      {"one refused", true, "Done: 1 uploaded, 1 failed", false},
      {"all uploaded", false, "Done: 2 uploaded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int seen = 0;
    server.route("/api/upload-transactions", [&](const StandInServer::Request&) {
      if (++seen == 2 && c.refuse_second)
        return StandInServer::Answer{400, R"({"success": false, "error": "Missing required column: Posting Date"})"};
      return StandInServer::Answer{200, R"({"success": true, "count": 2})"};
    });
    open();
    wizard->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
    choose_files({file("a.csv", kChecking), file("b.csv", kChecking)});
    QPushButton* upload_all = wizard->upload_widgets().upload_all;
    upload_all->setFocus(Qt::TabFocusReason);
    QTest::keyClick(upload_all, Qt::Key_Space);
    ASSERT_TRUE(wait_done());
    EXPECT_EQ(result(), c.result);
    QWidget* focused = QApplication::focusWidget();
    if (c.on_next) {
      EXPECT_EQ(focused, wizard->chrome().next);
    } else {
      ASSERT_EQ(focused, wizard->upload_widgets().result.data());
      // A Tab stop that shows its focus and reads the result.
      EXPECT_EQ(focused->accessibleName().isEmpty() ? static_cast<QLabel*>(focused)->text() : focused->accessibleName(),
                c.result);
      const QImage with = focused->grab().toImage();
      focused->clearFocus();
      const QImage without = focused->grab().toImage();
      EXPECT_NE(with, without) << "the result line shows no focus";
      focused->setFocus(Qt::TabFocusReason);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(wizard->step_index(), kUpload + 1);
    delete wizard.data();
    pump();
  }
}

// The step by keyboard alone, two cards: typing a known institution and
// pressing Tab goes on to that card's account type, which the arrow keys
// choose for a file that tells none (the focus staying on it while its
// columns appear), Tab then takes each card's fields in order and "Upload
// All" after the cards, and a new account type chosen with the arrow keys
// keeps the focus on it. The focused field is wholly in view after every key.
TEST_F(UploadStep, TheKeysChooseTheTypeAFileDoesNotTellAndGoThroughEachCardInTurnStayingOnTheFieldBeingChanged) {
  open();
  wizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
  // Columns any bank writes (the card asks which one), then a Chase file.
  choose_files({file("a.csv", "Date,Amount,Description\n01/02/2026,-4.50,COFFEE\n"), file("b.csv", kChecking)});
  ASSERT_EQ(cards(), 2);
  QWindow* window = wizard->windowHandle();
  // The field a key left the focus on: its card and its name.
  auto where = [&] {
    pump();
    QCoreApplication::processEvents();
    QWidget* focused = QApplication::focusWidget();
    std::string at = focused ? focused->objectName().toStdString() : "nothing";
    for (int i = 0; focused && i < cards(); ++i)
      if (card(i)->isAncestorOf(focused)) at = std::to_string(i) + " " + at;
    EXPECT_TRUE(testing::wholly_in_view(focused)) << at << " is not wholly in view";
    return at;
  };
  auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window, key, modifiers);
    return where();
  };

  QLineEdit* field = named<QComboBox>(card(0), "institution_combo")->lineEdit();
  QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
  ASSERT_EQ(where(), "0 institution_combo");
  for (char c : std::string("Chase")) QTest::keyClick(window, c);
  EXPECT_EQ(press(Qt::Key_Tab), "0 account_type_combo");
  EXPECT_EQ(wizard->upload_files()[0]->institution, "Chase");
  EXPECT_EQ(named<QComboBox>(card(0), "institution_combo")->currentText(), "Chase");
  // Date, Amount and Description tell no kind of account: nothing is
  // chosen and no column is offered until the arrow key chooses one.
  EXPECT_EQ(wizard->upload_files()[0]->account_type, "");
  EXPECT_EQ(named<QComboBox>(card(0), "map_date_field"), nullptr);
  EXPECT_EQ(press(Qt::Key_Down), "0 account_type_combo");
  EXPECT_EQ(wizard->upload_files()[0]->account_type, "checking_account");
  EXPECT_EQ(named<QComboBox>(card(0), "account_type_combo")->currentText(), "Checking");
  const std::vector<std::string> rest = {
      "0 map_date_field",     "0 map_amount_field",  "0 map_description_field", "0 map_balance_field",
      "0 map_category_field", "0 remove",            "1 institution_combo",     "1 account_type_combo",
      "1 map_date_field",     "1 map_amount_field",  "1 map_description_field", "1 map_balance_field",
      "1 map_category_field", "1 remove",            "upload_all"};
  std::vector<std::string> went;
  for (std::size_t i = 0; i < rest.size(); ++i) went.push_back(press(Qt::Key_Tab));
  EXPECT_EQ(went, rest);

  // Back to the second card's account type, and a new one by the arrow key:
  // the card is drawn again where it was (the list does not jump).
  for (int i = 0; i < 7; ++i) press(Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_EQ(where(), "1 account_type_combo");
  QWidget* viewport = wizard->upload_widgets().area->viewport();
  const QPoint before = QApplication::focusWidget()->mapTo(viewport, QPoint(0, 0));
  ASSERT_GT(wizard->upload_widgets().area->verticalScrollBar()->value(), 0);
  EXPECT_EQ(press(Qt::Key_Down), "1 account_type_combo");
  EXPECT_EQ(QApplication::focusWidget()->mapTo(viewport, QPoint(0, 0)), before);
  EXPECT_EQ(wizard->upload_files()[1]->account_type, "credit_card");
  EXPECT_EQ(named<QComboBox>(card(1), "account_type_combo")->currentText(), "Credit card");
  EXPECT_EQ(press(Qt::Key_Backtab, Qt::ShiftModifier), "1 institution_combo");
  EXPECT_EQ(press(Qt::Key_Tab), "1 account_type_combo");
  EXPECT_EQ(press(Qt::Key_Tab), "1 map_date_field");
  testing::save_screenshot(wizard.data(), "wizard-step26-keys");
}

// "Remove" pressed by the keyboard: the keyboard goes on at the first field
// of the card now in that place, else of the card before it, and with no
// card left to "Select CSV Files…"; never to Back.
TEST_F(UploadStep, ACardRemovedByTheKeyboardHandsTheFocusToTheCardInItsPlace) {
  open();
  wizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
  choose_files({file("a.csv", kChecking), file("b.csv", kChecking), file("c.csv", kChecking)});
  auto remove_by_space = [&](int i) {
    QWidget* remove = button_with_text(card(i), "Remove");
    remove->setFocus(Qt::TabFocusReason);
    QTest::keyClick(wizard->windowHandle(), Qt::Key_Space);
    pump();
    return QApplication::focusWidget();
  };
  QWidget* focused = remove_by_space(1);
  ASSERT_EQ(cards(), 2);
  EXPECT_EQ(card(1)->title(), "c.csv");
  EXPECT_EQ(focused, named<QComboBox>(card(1), "institution_combo"));
  focused = remove_by_space(1);
  ASSERT_EQ(cards(), 1);
  EXPECT_EQ(focused, named<QComboBox>(card(0), "institution_combo"));
  focused = remove_by_space(0);
  EXPECT_EQ(cards(), 0);
  EXPECT_EQ(focused, wizard->upload_widgets().select.data());
}

// The institution list (a box that takes a typed name too) opens in the
// theme's list look, as the account types' list does: rows as tall, in the
// same font, on the same ground.
TEST_F(UploadStep, TheInstitutionListOpensAsTheOtherListsDo) {
  server.route("/api/upload-transactions/institutions", [](const StandInServer::Request&) {
    return StandInServer::Answer{200, R"({"success": true, "institutions": [{"name": "Maple Leaf Credit Union",
      "configured": false, "account_types": [{"account_type": "checking_account", "field_mapping": null,
      "uploaded_at": null}]}]})"};
  });
  open();
  choose_files({file("a.csv", kChecking)});
  auto* institutions = card(0)->findChild<QComboBox*>("institution_combo");
  auto* types = card(0)->findChild<QComboBox*>("account_type_combo");
  ASSERT_TRUE(institutions && types);
  struct Shown {
    int row_height;
    QFont font;
    QColor ground;
  };
  // A row that is not the chosen one (which shows the selection colour).
  auto open_list = [](QComboBox* box) {
    box->showPopup();
    QCoreApplication::processEvents();
    QAbstractItemView* view = box->view();
    const QRect first = view->visualRect(box->model()->index(box->currentIndex() == 0 ? 1 : 0, 0));
    const QImage picture = view->viewport()->grab().toImage();
    Shown s{first.height(), view->font(), picture.pixelColor(picture.width() - 3, first.center().y())};
    testing::save_screenshot(view->window(), "wizard-step26-list-" + box->objectName().toStdString());
    box->hidePopup();
    QCoreApplication::processEvents();
    return s;
  };
  const Shown inst = open_list(institutions);
  const Shown type = open_list(types);
  EXPECT_EQ(inst.row_height, type.row_height);
  EXPECT_EQ(inst.font, type.font);
  EXPECT_EQ(inst.ground, type.ground);
  // The separator between the configured and the held names is a hairline row.
  const int separator = institutions->findText("Maple Leaf Credit Union") - 1;
  ASSERT_GT(separator, 0);
  EXPECT_EQ(institutions->itemData(separator, Qt::AccessibleDescriptionRole).toString(), "separator");
  EXPECT_LT(institutions->view()->visualRect(institutions->model()->index(separator, 0)).height(), inst.row_height);
}

TEST_F(UploadStep, WhenEveryFileIsRefusedNothingIsFinalized) {
  server.route("/api/upload-transactions", [](const StandInServer::Request&) {
    return StandInServer::Answer{500, R"({"success": false, "message": "database is locked"})"};
  });
  open();
  choose_files({file("a.csv", kChecking), file("b.csv", kChecking)});
  wizard->upload_widgets().upload_all->click();
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(result(), "Done: 0 uploaded, 2 failed");
  EXPECT_EQ(label_texts(card(0)), "database is locked");
  EXPECT_TRUE(server.requests_to("/api/upload-transactions/finalize").empty());
}

// An uploaded file's card shows what the answer says besides its rows: its
// notes, then the lines the server left out.
TEST_F(UploadStep, AnUploadedCardShowsTheAnswersNotesAndTheLinesLeftOut) {
  server.route("/api/upload-transactions", [](const StandInServer::Request&) {
    return StandInServer::Answer{
        200, json{{"success", true},
                  {"count", 2},
                  {"skipped_rows", 2},
                  {"left_out", {"line 4: Posting Date 'Total' is not a date", "line 5: the header line again"}},
                  {"warnings", {"2 of these 2 rows are also held under Maple Leaf Credit Union: the same account "
                                "under another name?"}}}
                 .dump()};
  });
  open();
  choose_files({file("a.csv", kChecking)});
  wizard->upload_widgets().upload_all->click();
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(label_texts(card(0)),
            "Uploaded successfully\n"
            "2 of these 2 rows are also held under Maple Leaf Credit Union: the same account under another name?\n"
            "2 lines were not stored: no date or amount to read\n"
            "  line 4: Posting Date 'Total' is not a date\n"
            "  line 5: the header line again");
  pump();
  QTest::qWait(100);
  testing::save_screenshot(wizard.data(), "wizard-step26-notes");
}

TEST_F(UploadStep, AQuotedFileNameAndALargeFileSentWhole) {
  // 300,000 characters with a two-byte character as character 262,144.
  std::string text = "Date,Amount,Description\n";
  while (text.size() < HEAD_CHARS - 1) text += "01/02/2026,1.00,x\n";
  text.resize(HEAD_CHARS - 1);
  text += "\xC3\xA9";
  while (text.size() < 300000) text += "\n01/03/2026,2.00,y";
  text += "\n";
  open();
  choose_files({file("a\"b\r\n.csv", text)});
  ASSERT_EQ(cards(), 1);
  EXPECT_EQ(named<QLabel>(card(0), "card_error"), nullptr);
  EXPECT_EQ(named<QTableWidget>(card(0), "preview_table")->columnCount(), 3);
  // Date, Amount and Description are any bank's: the card asks which one,
  // and nothing is sent until the person says.
  EXPECT_EQ(wizard->upload_files()[0]->institution, "");
  ASSERT_NE(named<QLabel>(card(0), "institution_question"), nullptr);
  EXPECT_EQ(named<QLabel>(card(0), "institution_question")->text(),
            "Which bank is this file from? Choose it above, or type its name.");
  EXPECT_FALSE(upload_all_enabled());
  choose(named<QComboBox>(card(0), "institution_combo"), "Charles Schwab");
  pump();
  choose(named<QComboBox>(card(0), "account_type_combo"), "Investment balances");
  pump();
  EXPECT_EQ(named<QLabel>(card(0), "institution_question"), nullptr);
  ASSERT_TRUE(upload_all_enabled());
  wizard->upload_widgets().upload_all->click();
  ASSERT_TRUE(wait_done());
  const auto uploads = server.requests_to("/api/upload-transactions");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].parts.at("file").filename, "a%22b%0D%0A.csv");
  EXPECT_EQ(uploads[0].parts.at("file").content, text);
  EXPECT_EQ(uploads[0].parts.count("postprocess"), 1u);
  // A balance statement asks the refresh for its balance steps.
  const auto finals = server.requests_to("/api/upload-transactions/finalize");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(json::parse(finals[0].body)["include_balance_steps"], true);
}

TEST_F(UploadStep, AnUnreadableFileIsAnErrorCardUntilRemoved) {
  open();
  choose_files({file("bad.csv", "Date,Amount\n\xff\xfe\n")});
  ASSERT_EQ(cards(), 1);
  EXPECT_TRUE(label_texts(card(0)).startsWith("Could not read file: "));
  EXPECT_FALSE(upload_all_enabled());
  // Cancelling the chooser changes nothing.
  wizard->upload_widgets().select->click();
  EXPECT_EQ(cards(), 1);
  button_with_text(card(0), "Remove")->click();
  pump();
  EXPECT_EQ(cards(), 0);
  EXPECT_EQ(label_texts(wizard->upload_widgets().card_list), "No files selected yet.");
  EXPECT_EQ(wizard->upload_widgets().count->text(), "");
  EXPECT_TRUE(wizard->upload_files().empty());
}

// The files of the table the Upload page's browser test reads too: the step
// guesses each one's institution, account type and columns as the page does,
// under the configuration that ships.
class SharedGuess : public UploadStep {
 protected:
  void SetUp() override {
    table = json::parse(testing::read_text(testing::test_data("upload/guess_cases.json")));
    server.route("/api/statement-config", [this](const StandInServer::Request&) {
      return StandInServer::Answer{200, json{{"success", true}, {"config", table["config"]}}.dump()};
    });
  }
  json table;
};

TEST_F(SharedGuess, TheStepGuessesTheFilesOfTheSharedTableAsThePageDoes) {
  open();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < table["cases"].size(); ++i)
    paths.push_back(file(fmt::format("case{}.csv", i), table["cases"][i]["file"].get<std::string>()));
  choose_files(paths);
  ASSERT_EQ(cards(), static_cast<int>(paths.size()));
  for (std::size_t i = 0; i < table["cases"].size(); ++i) {
    const json& c = table["cases"][i];
    SCOPED_TRACE(c["name"].get<std::string>());
    if (c.contains("choose")) {
      choose(named<QComboBox>(card(static_cast<int>(i)), "institution_combo"), QString::fromStdString(c["choose"]));
      pump();
    }
    // The type the file tells is preselected and the card says what told
    // it; where nothing tells, none is, and the card asks.
    const std::string guessed = c["guessed_type"].is_null() ? "" : c["guessed_type"].get<std::string>();
    EXPECT_EQ(wizard->upload_files().at(i)->account_type, guessed);
    auto* question = named<QLabel>(card(static_cast<int>(i)), "account_type_question");
    auto* reason = named<QLabel>(card(static_cast<int>(i)), "account_type_reason");
    EXPECT_EQ(question != nullptr, guessed.empty());
    EXPECT_EQ(reason != nullptr, !guessed.empty());
    // What told it, as the page says it: the guess's words after "as", or
    // a sentence of their own.
    static const std::map<std::string, std::string> said = {
        {"a checking export whose columns are a configured bank's",
         "Account type: Checking. Its columns are those of Chase checking statements."},
        {"a card bank chosen for a plain file sets a card account",
         "Account type: Credit card. American Express statements are credit card statements."},
        {"a running balance written short", "Account type: Checking, as the file has a balance column (Running Bal.)."},
        {"the name before the memo", "Account type: Checking, as its rows hold pay coming in (\u201cNORTHWIND\u201d)."},
    };
    if (auto it = said.find(c["name"].get<std::string>()); it != said.end() && reason) {
      EXPECT_EQ(reason->text().toStdString(), it->second);
    }
    // Nothing in the file tells its kind of account: the person chooses it.
    if (c["guessed_type"].is_null()) {
      choose(named<QComboBox>(card(static_cast<int>(i)), "account_type_combo"), QString::fromStdString(c["account_type"]));
      pump();
      EXPECT_EQ(named<QLabel>(card(static_cast<int>(i)), "account_type_question"), nullptr);
      EXPECT_EQ(named<QLabel>(card(static_cast<int>(i)), "account_type_reason"), nullptr);
    }
    const UploadEntry& entry = *wizard->upload_files().at(i);
    EXPECT_EQ(entry.institution, c["institution"]);
    EXPECT_EQ(entry.account_type, c["account_type"]);
    EXPECT_EQ(entry.mapping, c["field_mapping"]);
  }
}

// The cards name the institutions and account types as the Upload page
// does (its own table of names, read from the page's script), each shown
// whole in the smallest window, and send the keys the server knows them by.
TEST_F(SharedGuess, TheStepNamesItsChoicesAsTheUploadPageDoesAndSendsTheirKeys) {
  server.route("/api/upload-transactions", [](const StandInServer::Request&) {
    return StandInServer::Answer{200, R"({"success": true, "count": 1})"};
  });
  open();
  wizard->resize(720, 560);
  ASSERT_TRUE(wait_until([&] { return wizard->size() == QSize(720, 560); }));
  choose_files({file("card.csv", "Date,Amount,Description\n01/02/2026,-4.50,COFFEE\n")});
  auto entries = [](QComboBox* box) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < box->count(); ++i)
      if (!box->itemData(i).toString().isEmpty())
        out.emplace_back(box->itemText(i).toStdString(), box->itemData(i).toString().toStdString());
    return out;
  };
  auto* institutions = named<QComboBox>(card(0), "institution_combo");
  auto* types = named<QComboBox>(card(0), "account_type_combo");
  ASSERT_TRUE(institutions && types);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries(institutions), (Entries{{"American Express", "American_Express"},
                                            {"Charles Schwab", "Charles_Schwab"},
                                            {"Chase", "Chase"}}));
  const Entries named_types = {{"Checking", "checking_account"},
                               {"Credit card", "credit_card"},
                               {"Investment", "investment_account"},
                               {"Investment balances", "investment_account_balance_statement"}};
  EXPECT_EQ(entries(types), named_types);
  // The page's names, from its table of them.
  const std::string script =
      testing::read_text(std::filesystem::path(CORVANE_SOURCE_ROOT) / "frontend/static/js/format.js");
  const auto table_at = script.find("export const ACCOUNT_LABELS = {");
  ASSERT_NE(table_at, std::string::npos);
  const std::string table = script.substr(table_at, script.find("};", table_at) - table_at);
  for (const auto& [label, key] : named_types)
    EXPECT_NE(table.find(key + ": \"" + label + "\","), std::string::npos) << key << " is not \"" << label << "\" on the page";
  // The file tells no account type: the box shows the page's words for none.
  EXPECT_EQ(types->currentIndex(), -1);
  EXPECT_NE(script.find("export const CHOOSE_ACCOUNT_TYPE = \"" + shown_choice(types).toStdString() + "\";"),
            std::string::npos)
      << shown_choice(types).toStdString() << " is not the page's words";
  // Every type shown whole.
  for (const auto& [label, key] : named_types) {
    choose(types, QString::fromStdString(label));
    pump();
    types = named<QComboBox>(card(0), "account_type_combo");
    EXPECT_EQ(static_cast<ChoiceBox*>(types)->shownText().toStdString(), label);
  }
  testing::save_screenshot(wizard.data(), "wizard-step26-names");

  // American Express chosen from the list with the pointer, then Credit card.
  institutions = named<QComboBox>(card(0), "institution_combo");
  institutions->showPopup();
  QAbstractItemView* view = institutions->view();
  ASSERT_TRUE(wait_until([&] { return view->isVisible(); }));
  const QRect item = view->visualRect(view->model()->index(institutions->findText("American Express"), 0));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
  pump();
  EXPECT_EQ(named<QComboBox>(card(0), "institution_combo")->currentText(), "American Express");
  choose(named<QComboBox>(card(0), "account_type_combo"), "Credit card");
  pump();
  wizard->upload_widgets().upload_all->click();
  ASSERT_TRUE(wait_done());
  const auto uploads = server.requests_to("/api/upload-transactions");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].parts.at("institution_name").content, "American_Express");
  EXPECT_EQ(uploads[0].parts.at("account_type").content, "credit_card");
}

TEST_F(UploadStep, ANewAccountTypeGuessesTheMappingAfresh) {
  open();
  choose_files({file("a.csv", kChecking)});
  choose(named<QComboBox>(card(0), "map_date_field"), QString::fromUtf8("— none —"));
  choose(named<QComboBox>(card(0), "map_category_field"), "Type");
  const auto& entry = *wizard->upload_files().at(0);
  EXPECT_FALSE(entry.mapping.contains("date_field"));
  EXPECT_EQ(entry.mapping["category_field"], "Type");
  // Rendered again from inside the combobox's own signal.
  choose(named<QComboBox>(card(0), "account_type_combo"), "Credit card");
  pump();
  EXPECT_EQ(entry.account_type, "credit_card");
  EXPECT_EQ(entry.mapping["date_field"], "Posting Date");
  EXPECT_FALSE(entry.mapping.contains("category_field"));
  EXPECT_EQ(named<QComboBox>(card(0), "account_type_combo")->currentText(), "Credit card");
  // The list lives on when the step is left and shown again.
  wizard->show_step(kUpload - 1);
  wizard->show_step(kUpload);
  pump();
  EXPECT_EQ(cards(), 1);
  EXPECT_EQ(server.requests_to("/api/statement-config").size(), 2u);
}

TEST_F(UploadStep, AnInstitutionOutsideTheConfigurationIsTypedAndSent) {
  // A credit union's checking file: its columns match no configured layout
  // wholly, and the person names the bank and maps the balance by hand.
  const char* const credit_union = "Date,Amt,Memo,RunningBal\n12/01/2026,-4.50,COFFEE,1200.00\n";
  server.route("/api/upload-transactions", [](const StandInServer::Request&) {
    return StandInServer::Answer{200, R"({"success": true, "count": 1})"};
  });
  open();
  choose_files({file("union.csv", credit_union), file("chase.csv", kChecking)});
  auto* box = named<QComboBox>(card(0), "institution_combo");
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(box->isEditable());
  // The configured institutions are still offered.
  EXPECT_EQ(box->count(), 2);
  EXPECT_EQ(box->itemText(1), "Chase");
  // Typed with the keyboard into the field the pointer clicks.
  QLineEdit* field = box->lineEdit();
  QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
  testing::type_into(field, "  Harbor Credit Union ");
  EXPECT_EQ(wizard->upload_files().at(0)->institution, "Harbor Credit Union");
  // A new account type keeps the typed name; the columns no keyword finds
  // are mapped by hand.
  choose(named<QComboBox>(card(0), "account_type_combo"), "Checking");
  pump();
  EXPECT_EQ(named<QComboBox>(card(0), "institution_combo")->currentText(), "Harbor Credit Union");
  choose(named<QComboBox>(card(0), "map_amount_field"), "Amt");
  choose(named<QComboBox>(card(0), "map_balance_field"), "RunningBal");
  // A configured name typed in another case is that institution.
  testing::type_into(named<QComboBox>(card(1), "institution_combo")->lineEdit(), "chase");
  EXPECT_EQ(wizard->upload_files().at(1)->institution, "Chase");
  testing::save_screenshot(wizard.data(), "wizard-step26-typed-institution");

  wizard->upload_widgets().upload_all->click();
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(result(), "Done: 2 uploaded");
  const auto uploads = server.requests_to("/api/upload-transactions");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].parts.at("institution_name").content, "Harbor Credit Union");
  EXPECT_EQ(uploads[0].parts.at("account_type").content, "checking_account");
  EXPECT_EQ(json::parse(uploads[0].parts.at("field_mapping").content),
            (json{{"date_field", "Date"}, {"amount_field", "Amt"}, {"description_field", "Memo"},
                  {"balance_field", "RunningBal"}}));
  EXPECT_EQ(uploads[1].parts.at("institution_name").content, "Chase");
}

// Offered after the configured ones, chosen from the list or typed in
// another case (which, left with Tab, sets the account type of its uploads
// for a file that tells none, as the list does).
TEST_F(UploadStep, AHeldInstitutionIsOfferedWithTheColumnsOfItsLastUploadAndTypedSetsItsAccountType) {
  // The profile being set up already holds a credit union's checking rows,
  // uploaded with the columns mapped by hand.
  server.route("/api/upload-transactions/institutions", [](const StandInServer::Request&) {
    return StandInServer::Answer{200, R"({"success": true, "institutions": [
      {"name": "Chase", "configured": true, "account_types": [{"account_type": "credit_card",
        "field_mapping": null, "uploaded_at": null}]},
      {"name": "Maple Leaf Credit Union", "configured": false, "account_types": [{"account_type": "checking_account",
        "field_mapping": {"date_field": "Date", "amount_field": "Amt", "description_field": "Memo",
                          "balance_field": "RunningBal"}, "uploaded_at": "2026-05-01 10:00:00"}]}]})"};
  });
  server.route("/api/upload-transactions", [](const StandInServer::Request&) {
    return StandInServer::Answer{200, R"({"success": true, "count": 1})"};
  });
  open(3);
  const char* const month = "Date,Amt,Memo,RunningBal\n06/01/2026,-45.00,GYM MEMBERSHIP,1155.00\n";
  // August's export has no balance: nothing in it tells its kind of account.
  choose_files({file("june.csv", month), file("july.csv", month),
                file("august.csv", "Date,Amt,Memo\n08/01/2026,-45.00,GYM MEMBERSHIP\n")});
  const auto held_asked = server.requests_to("/api/upload-transactions/institutions");
  ASSERT_EQ(held_asked.size(), 1u);
  EXPECT_EQ(held_asked[0].param("profile_id"), "3");
  ASSERT_EQ(wizard->upload_files().size(), 3u);
  const UploadEntry& june = *wizard->upload_files()[0];

  // The configured institutions, a separator, then the held one (Chase is
  // offered once).
  auto* box = named<QComboBox>(card(0), "institution_combo");
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->count(), 4);
  EXPECT_EQ(box->itemText(0), "Charles Schwab");
  EXPECT_EQ(box->itemText(1), "Chase");
  EXPECT_EQ(box->itemText(3), "Maple Leaf Credit Union");
  // Its columns set no configured layout apart: nothing is preset.
  EXPECT_EQ(june.institution, "");
  EXPECT_EQ(june.account_type, "checking_account");

  // Chosen from the list with the pointer: the columns and the account type
  // of its last upload.
  box->showPopup();
  QAbstractItemView* view = box->view();
  ASSERT_TRUE(wait_until([&] { return view->isVisible(); }));
  const QRect item = view->visualRect(view->model()->index(3, 0));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
  pump();
  EXPECT_EQ(june.institution, "Maple Leaf Credit Union");
  EXPECT_EQ(june.account_type, "checking_account");
  EXPECT_EQ(june.mapping, (json{{"date_field", "Date"}, {"amount_field", "Amt"}, {"description_field", "Memo"},
                                {"balance_field", "RunningBal"}}));
  EXPECT_EQ(named<QComboBox>(card(0), "institution_combo")->currentText(), "Maple Leaf Credit Union");
  EXPECT_EQ(named<QComboBox>(card(0), "account_type_combo")->currentText(), "Checking");
  EXPECT_EQ(named<QComboBox>(card(0), "map_amount_field")->currentText(), "Amt");
  EXPECT_EQ(named<QComboBox>(card(0), "map_balance_field")->currentText(), "RunningBal");
  testing::save_screenshot(wizard.data(), "wizard-step26-held-institution");

  // The next file's name typed in another case and spacing is the held one.
  QLineEdit* field = named<QComboBox>(card(1), "institution_combo")->lineEdit();
  QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
  field->selectAll();
  testing::type_into(field, " maple leaf  CREDIT union");
  EXPECT_EQ(wizard->upload_files()[1]->institution, "Maple Leaf Credit Union");

  // August's name typed and left with Tab: the type of the credit union's
  // uploads, said so, and the keyboard on it.
  wizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
  const UploadEntry& august = *wizard->upload_files()[2];
  field = named<QComboBox>(card(2), "institution_combo")->lineEdit();
  QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
  testing::type_into(field, "maple leaf credit union");
  EXPECT_EQ(august.account_type, "");
  QTest::keyClick(wizard->windowHandle(), Qt::Key_Tab);
  pump();
  QCoreApplication::processEvents();
  EXPECT_EQ(august.account_type, "checking_account");
  EXPECT_EQ(august.mapping["amount_field"], "Amt");
  ASSERT_NE(named<QLabel>(card(2), "account_type_reason"), nullptr);
  EXPECT_EQ(named<QLabel>(card(2), "account_type_reason")->text(),
            "Account type: Checking. The Maple Leaf Credit Union statements uploaded before were checking statements.");
  EXPECT_EQ(QApplication::focusWidget(), named<QComboBox>(card(2), "account_type_combo"));

  wizard->upload_widgets().upload_all->click();
  ASSERT_TRUE(wait_done());
  const auto uploads = server.requests_to("/api/upload-transactions");
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[2].parts.at("account_type").content, "checking_account");
  EXPECT_EQ(uploads[0].param("profile_id"), "3");
  EXPECT_EQ(uploads[0].parts.at("institution_name").content, "Maple Leaf Credit Union");
  EXPECT_EQ(json::parse(uploads[0].parts.at("field_mapping").content), june.mapping);
  EXPECT_EQ(uploads[1].parts.at("institution_name").content, "Maple Leaf Credit Union");
}

// The server's reading of a file's first lines: a first line that is a
// transaction makes a file without a header line, whose columns are offered
// by their place with their first cells; money in two columns has a chooser
// for each in place of the amount's. Neither file tells its kind of
// account: the columns are offered once the person chose it.
TEST_F(UploadStep, AHeaderlessFileAndMoneyInTwoColumnsAreMappedAsTheServerReadsThemOnceTheirTypeIsChosen) {
  open();
  choose_files({file("plain.csv", "11/02/2025,-48.12,*,,SAFEWAY STORE 1234\n11/03/2025,-12.00,*,,SHELL OIL\n"),
                file("two.csv", "Date,Description,Paid out,Paid in\n04/06/2026,RENT,950.00,\n")});
  const UploadEntry& plain = *wizard->upload_files().at(0);
  EXPECT_EQ(plain.header, (std::vector<std::string>{"Column 1", "Column 2", "Column 3", "Column 4", "Column 5"}));
  EXPECT_EQ(plain.preview_rows.size(), 2u);  // the first line is a row
  for (int i : {0, 1}) {
    ASSERT_EQ(wizard->upload_files().at(static_cast<std::size_t>(i))->account_type, "");
    EXPECT_EQ(named<QComboBox>(card(i), "map_date_field"), nullptr);
    choose(named<QComboBox>(card(i), "account_type_combo"), "Checking");
    pump();
  }
  auto* date = named<QComboBox>(card(0), "map_date_field");
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(date->itemText(1), QString::fromUtf8("Column 1 \u2014 11/02/2025"));
  choose(date, QString::fromUtf8("Column 1 \u2014 11/02/2025"));
  choose(named<QComboBox>(card(0), "map_amount_field"), QString::fromUtf8("Column 2 \u2014 -48.12"));
  EXPECT_EQ(plain.mapping, (json{{"date_field", "Column 1"}, {"amount_field", "Column 2"}}));

  const UploadEntry& two = *wizard->upload_files().at(1);
  EXPECT_EQ(two.mapping, (json{{"date_field", "Date"}, {"debit_field", "Paid out"}, {"credit_field", "Paid in"},
                              {"description_field", "Description"}}));
  EXPECT_EQ(named<QComboBox>(card(1), "map_amount_field"), nullptr);
  EXPECT_EQ(named<QComboBox>(card(1), "map_debit_field")->currentText(), "Paid out");
  EXPECT_EQ(named<QComboBox>(card(1), "map_credit_field")->currentText(), "Paid in");
}

// An aggregator's export of a checking account and a card is refused on its
// card before anything is sent, naming both accounts. A register's Outflow
// and Inflow are money out and in; chosen as one amount column instead, its
// Outflow as the amount is warned of, and money in two columns is offered
// again in the amount's place.
TEST_F(UploadStep, AFileOfTwoAccountsIsRefusedAndARegistersMoneyOutAndInAreOffered) {
  server.route("/api/upload-transactions", [](const StandInServer::Request&) {
    return StandInServer::Answer{200, R"({"success": true, "count": 2})"};
  });
  open();
  const std::string register_file =
      "Account,Flag,Date,Payee,Category Group/Category,Category Group,Category,Memo,Outflow,Inflow,Cleared\n"
      "\"Everyday Checking\",\"\",\"06/01/2026\",\"Landlord\",\"Bills: Rent\",\"Bills\",\"Rent\",\"\",\"$1,850.00\","
      "$0.00,\"Cleared\"\n"
      "\"Everyday Checking\",\"\",\"06/05/2026\",\"Northwind\",\"Inflow: Ready to Assign\",\"Inflow\","
      "\"Ready to Assign\",\"\",$0.00,\"$2,100.00\",\"Uncleared\"\n";
  choose_files({file("transactions.csv",
                     "Date,Description,Original Description,Amount,Transaction Type,Category,Account Name,Labels,"
                     "Notes\n"
                     "6/01/2026,Payroll,NORTHWIND PAYROLL,2100.00,credit,Paycheck,Everyday Checking,,\n"
                     "6/03/2026,Grocer,GROCER #112,64.20,debit,Groceries,Rewards Visa,,\n"),
                file("register.csv", register_file)});
  ASSERT_EQ(cards(), 2);
  EXPECT_EQ(label_texts(card(0)),
            "transactions.csv holds the rows of 2 accounts in its column 'Account Name' ('Everyday Checking' and "
            "'Rewards Visa'): upload each account's rows as a file of its own");
  EXPECT_EQ(named<QComboBox>(card(0), "map_date_field"), nullptr);

  choose(named<QComboBox>(card(1), "account_type_combo"), "Checking");
  pump();
  testing::type_into(named<QComboBox>(card(1), "institution_combo")->lineEdit(), "Budget Register");
  const UploadEntry& reg = *wizard->upload_files().at(1);
  const json pair = {{"date_field", "Date"}, {"debit_field", "Outflow"}, {"credit_field", "Inflow"},
                     {"description_field", "Payee"}, {"category_field", "Category"}};
  EXPECT_EQ(reg.mapping, pair);
  EXPECT_EQ(named<QComboBox>(card(1), "map_debit_field")->currentText(), "Outflow");
  EXPECT_EQ(named<QComboBox>(card(1), "map_credit_field")->currentText(), "Inflow");
  EXPECT_EQ(named<QComboBox>(card(1), "map_amount_field"), nullptr);
  EXPECT_FALSE(named<QLabel>(card(1), "amount_note")->isVisible());

  // One amount column, and Outflow as it: the card says what that stores.
  choose(named<QComboBox>(card(1), "map_debit_field"), "One amount column");
  pump();
  EXPECT_EQ(named<QComboBox>(card(1), "map_debit_field"), nullptr);
  EXPECT_FALSE(reg.mapping.contains("debit_field") || reg.mapping.contains("credit_field")) << reg.mapping.dump();
  choose(named<QComboBox>(card(1), "map_amount_field"), "Outflow");
  auto* note = named<QLabel>(card(1), "amount_note");
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->text(),
            "Outflow holds only the money out, and Inflow the money in: read as the amount, Outflow stores the money "
            "out as money in and none of the money in. Choose Outflow as Money out and Inflow as Money in.");
  testing::save_screenshot(wizard.data(), "wizard-step26-one-side-as-amount");
  choose(named<QComboBox>(card(1), "map_amount_field"), "Money out and in, two columns");
  pump();
  EXPECT_EQ(reg.mapping, pair);

  QPushButton* upload_all = wizard->upload_widgets().upload_all;
  ASSERT_TRUE(upload_all_enabled());
  QTest::mouseClick(upload_all, Qt::LeftButton, {}, upload_all->rect().center());
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(result(), "Done: 1 uploaded");
  const auto uploads = server.requests_to("/api/upload-transactions");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].parts.at("file").filename, "register.csv");
  EXPECT_EQ(json::parse(uploads[0].parts.at("field_mapping").content), pair);
}

// A file without a header line below title lines (a bank's name, the
// account, its balance): its columns are those of its first transaction,
// by place, as the server reads it (and its upload says to remove the
// title).
TEST_F(UploadStep, AHeaderlessFileBelowTitleLinesIsPlacedByItsFirstTransaction) {
  open();
  choose_files({file("titled.csv", testing::read_text(testing::test_data("upload/card_title_lines.csv")))});
  const UploadEntry& titled = *wizard->upload_files().at(0);
  EXPECT_EQ(titled.header, (std::vector<std::string>{"Column 1", "Column 2", "Column 3", "Column 4"}));
  ASSERT_EQ(titled.preview_rows.size(), 3u);
  EXPECT_EQ(titled.preview_rows[0][0], "11/28/2026");
  EXPECT_EQ(named<QComboBox>(card(0), "map_date_field")->itemText(1), QString::fromUtf8("Column 1 \u2014 11/28/2026"));
}

// A brokerage history whose "Account Type" reads CASH on every row and
// whose trades stand under "Transaction": the action sent is the column of
// trades, never the column of one repeated value that "type" names.
TEST_F(UploadStep, TheActionIsTheColumnOfTradesNotAColumnOfOneValue) {
  server.route("/api/upload-transactions", [](const StandInServer::Request&) {
    return StandInServer::Answer{200, R"({"success": true, "count": 3})"};
  });
  open();
  choose_files({file("trades.csv",
                     "Date,Account Type,Transaction,Description,Quantity,Amount\n"
                     "03/02/2026,CASH,Buy,APPLE INC,2,-480.00\n"
                     "03/09/2026,CASH,Dividend,APPLE INC,,1.20\n"
                     "03/16/2026,CASH,Sell,APPLE INC,-2,519.98\n")});
  QLineEdit* field = named<QComboBox>(card(0), "institution_combo")->lineEdit();
  QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
  testing::type_into(field, "Harbor Brokerage");
  choose(named<QComboBox>(card(0), "account_type_combo"), "Investment");
  pump();
  QPushButton* upload_all = wizard->upload_widgets().upload_all;
  ASSERT_TRUE(upload_all_enabled());
  QTest::mouseClick(upload_all, Qt::LeftButton, {}, upload_all->rect().center());
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(result(), "Done: 1 uploaded");
  const auto uploads = server.requests_to("/api/upload-transactions");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].parts.at("institution_name").content, "Harbor Brokerage");
  EXPECT_EQ(uploads[0].parts.at("account_type").content, "investment_account");
  const json mapping = json::parse(uploads[0].parts.at("field_mapping").content);
  EXPECT_EQ(mapping.value("action_field", ""), "Transaction") << mapping.dump();
  EXPECT_EQ(mapping.value("date_field", ""), "Date");
  EXPECT_EQ(mapping.value("amount_field", ""), "Amount");
}

TEST_F(UploadStep, WithoutAConfigurationInstitutionsAreTyped) {
  server.route("/api/statement-config", [](const StandInServer::Request&) {
    return StandInServer::Answer{500, R"({"success": false, "error": "no file"})"};
  });
  open();
  choose_files({file("a.csv", kChecking)});
  auto& entry = *wizard->upload_files().at(0);
  EXPECT_EQ(entry.institution, "");
  EXPECT_TRUE(entry.mapping.empty());
  auto* field = named<QLineEdit>(card(0), "institution_entry");
  ASSERT_NE(field, nullptr);
  testing::type_into(field, "My Bank");
  EXPECT_EQ(entry.institution, "My Bank");
  choose(named<QComboBox>(card(0), "account_type_combo"), "Checking");
  EXPECT_EQ(entry.mapping["date_field"], "Posting Date");
  EXPECT_EQ(entry.mapping["credit_debit_field"], "Details");
  EXPECT_EQ(entry.institution, "My Bank");
}

// The step says why it offers no institution: a configuration the server
// cannot read, or a missing one, in the server's words, and that nothing
// can be uploaded until it is read; one that names none, or no usable
// answer, asks for typed names. The step stays usable meanwhile: a card
// issuer's name typed and left with Tab sets Credit card and its columns.
TEST_F(UploadStep, WhyNoInstitutionIsOfferedIsSaidAndATypedNameStillTellsTheType) {
  const std::string cannot_upload =
      ". No institution is offered, and statements cannot be uploaded until the file can be read: it ships with "
      "Corvane Budgeting, and installing the program again puts it back. You can skip this step and upload "
      "statements later from the main application.";
  const std::string typed = "type each file's institution and choose its columns.";
  struct Case {
    const char* what;
    StandInServer::Answer answer;
    std::string said;  // "" when the note is hidden
  };
  const std::vector<Case> cases = {
      {"a folder",
       {500,
        R"({"success": false, "error": "The statement configuration statement_parser_config.yaml could not be read: )"
        R"(it is a folder, not a file"})"},
       "The statement configuration statement_parser_config.yaml could not be read: it is a folder, not a file" +
           cannot_upload},
      {"missing",
       {200, R"({"success": true, "config": {}, "problem": "Config file not found: statement_parser_config.yaml"})"},
       "Config file not found: statement_parser_config.yaml" + cannot_upload},
      {"naming none",
       {200, R"({"success": true, "config": {}})"},
       "The statement configuration lists no institution: " + typed},
      {"no JSON answer",
       {502, "Bad Gateway", "text/plain"},
       "The statement configuration could not be fetched from the server: " + typed},
      {"readable", {200, json{{"success", true}, {"config", json::parse(kConfig)}}.dump()}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.route("/api/statement-config", [answer = c.answer](const StandInServer::Request&) { return answer; });
    open();
    QLabel* note = named<QLabel>(wizard->body(), "config_note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->isVisible(), !c.said.empty());
    EXPECT_EQ(note->text().toStdString(), c.said);
    if (std::string(c.what) == "a folder") {
      wizard->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(wizard));
      choose_files(
          {file("purchases.csv", "Date,Description,Amount\n05/01/2026,GROCER,34.56\n05/02/2026,COFFEE,4.25\n")});
      const UploadEntry& entry = *wizard->upload_files().at(0);
      ASSERT_EQ(entry.account_type, "");
      QLineEdit* name = named<QLineEdit>(card(0), "institution_entry");
      ASSERT_NE(name, nullptr);
      QTest::mouseClick(name, Qt::LeftButton, {}, name->rect().center());
      QTest::keyClicks(name, "Discover");
      QTest::keyClick(wizard->windowHandle(), Qt::Key_Tab);
      pump();
      EXPECT_EQ(entry.account_type, "credit_card");
      EXPECT_EQ(named<QLabel>(card(0), "account_type_reason")->text(),
                "Account type: Credit card. Discover issues cards.");
      EXPECT_EQ(entry.mapping,
                (json{{"date_field", "Date"}, {"amount_field", "Amount"}, {"description_field", "Description"}}));
      EXPECT_EQ(QApplication::focusWidget(), named<QComboBox>(card(0), "account_type_combo"));
      EXPECT_TRUE(upload_all_enabled());
      testing::save_screenshot(wizard.data(), "wizard-step26-configuration-unreadable");
    }
    delete wizard.data();
  }
}

// In the smallest window a long file name and a long typed institution
// show their start and end (whole when the field is being typed in, and as
// the tool tip), and the card stays as wide as its list.
TEST_F(UploadStep, LongNamesShowTheirStartAndEndInTheSmallestWindow) {
  const std::string long_name =
      "deschutes-bend-community-credit-union-checking-account-ending-4821-statement-exported-2024-12-31.csv";
  const QString institution = "Deschutes Bend Community Credit Union of Central Oregon";
  for (bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "configured institutions" : "no configuration");
    if (!configured)
      server.route("/api/statement-config",
                   [](const StandInServer::Request&) { return StandInServer::Answer{500, R"({"success": false})"}; });
    open();
    wizard->resize(720, 560);
    ASSERT_TRUE(wait_until([&] { return wizard->size() == QSize(720, 560); }));
    choose_files({file(long_name, kChecking)});
    auto* frame = dynamic_cast<TitledFrame*>(card(0));
    ASSERT_NE(frame, nullptr);
    QWidget* list = wizard->upload_widgets().card_list;
    EXPECT_LE(frame->mapTo(list, QPoint(frame->width(), 0)).x(), wizard->upload_widgets().area->viewport()->width());
    const QString title = frame->title();
    EXPECT_NE(title, QString::fromStdString(long_name));
    EXPECT_TRUE(title.startsWith("deschutes-bend") && title.endsWith("-31.csv") && title.contains(QChar(0x2026)))
        << title.toStdString();
    EXPECT_EQ(frame->fullTitle().toStdString(), long_name);
    EXPECT_EQ(frame->toolTip().toStdString(), long_name);

    QLineEdit* field = configured ? named<QComboBox>(frame, "institution_combo")->lineEdit()
                                  : named<QLineEdit>(frame, "institution_entry");
    ASSERT_NE(field, nullptr);
    auto* eliding = dynamic_cast<ElidingLineEdit*>(field);
    ASSERT_NE(eliding, nullptr);
    QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
    testing::type_into(field, institution);
    EXPECT_EQ(eliding->shownText(), institution);  // typing: the plain field
    named<QComboBox>(frame, "account_type_combo")->setFocus();
    QCoreApplication::processEvents();
    const QString shown = eliding->shownText();
    EXPECT_TRUE(shown.startsWith("Desch") && shown.endsWith("Oregon") && shown.contains(QChar(0x2026)))
        << shown.toStdString();
    EXPECT_EQ(QString::fromStdString(wizard->upload_files().at(0)->institution), institution);
    // What is drawn is the shortened text, not the field's scrolled end: the
    // picture differs from the plain field's with the same text.
    QLineEdit plain(institution);
    plain.setFixedSize(field->size());
    plain.setCursorPosition(institution.size());
    EXPECT_NE(field->grab().toImage(), plain.grab().toImage());
    testing::save_screenshot(wizard.data(), configured ? "wizard-step26-long-names" : "wizard-step26-long-names-typed");
    delete wizard.data();
  }
}

TEST_F(UploadStep, DuringABatchUploadAllStaysOffAndARemovedCardGetsNoResult) {
  std::atomic<int> calls{0};
  server.route("/api/upload-transactions", [&](const StandInServer::Request&) {
    StandInServer::Answer a{200, R"({"success": true})"};
    if (++calls == 1) a.stall = std::chrono::minutes(10);  // until released
    return a;
  });
  open();
  choose_files({file("a.csv", kChecking), file("b.csv", kChecking)});
  wizard->upload_widgets().upload_all->click();
  ASSERT_TRUE(wait_until([&] { return calls == 1; }));
  // More files while the batch runs: the cards render, "Upload All" stays off.
  choose_files({file("c.csv", kChecking)});
  EXPECT_EQ(cards(), 3);
  EXPECT_FALSE(upload_all_enabled());
  button_with_text(card(0), "Remove")->click();
  pump();
  EXPECT_EQ(cards(), 2);
  EXPECT_EQ(card(0)->title(), "b.csv");
  server.release();
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(result(), "Done: 2 uploaded");
  EXPECT_EQ(label_texts(card(0)), "Uploaded successfully");
  EXPECT_EQ(card(1)->title(), "c.csv");
  EXPECT_NE(named<QComboBox>(card(1), "account_type_combo"), nullptr);  // still pending
  EXPECT_TRUE(upload_all_enabled());
  // Each file of the batch went once; the later one not yet.
  const auto uploads = server.requests_to("/api/upload-transactions");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].parts.at("file").filename, "a.csv");
  EXPECT_EQ(uploads[1].parts.at("file").filename, "b.csv");
}

TEST_F(UploadStep, TheWheelScrollsTheCardsAndLeavesChoicesAlone) {
  open();
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(file("f" + std::to_string(i) + ".csv", kChecking));
  choose_files(files);
  pump();
  QScrollBar* bar = wizard->upload_widgets().area->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  ASSERT_EQ(bar->value(), 0);
  auto wheel = [](QWidget* target, int delta) {
    const QPointF at(5, 5);
    QWheelEvent e(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(target, &e);
    return e.isAccepted();
  };
  // A combobox without the focus leaves the wheel (to the list around it)
  // and keeps its choice.
  auto* box = named<QComboBox>(card(0), "account_type_combo");
  EXPECT_FALSE(wheel(box, -120));
  EXPECT_EQ(box->currentText(), "Checking");
  // Anywhere else in the wizard, the wheel scrolls the card list.
  EXPECT_TRUE(wheel(wizard->chrome().next, -120));
  const int down = bar->value();
  EXPECT_GT(down, 0);
  wheel(wizard->chrome().title_label, 240);
  EXPECT_LT(bar->value(), down);
}

}  // namespace
}  // namespace corvane::wizard
