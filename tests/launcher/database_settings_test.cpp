// The database settings dialog and the commit behind every choice.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "ledger/app_paths.h"
#include "support/launcher_test_support.h"

namespace corvane::launcher {
namespace {

using namespace corvane::testing;
namespace fs = std::filesystem;

// Creates the file if it is missing and runs the script through a single connection, so one string
// can hold the tables, the rows and the user_version a case needs.
void make_database(const fs::path& p, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // Closing the last connection to a WAL database also folds its log back in and removes the -wal
  // and -shm files. The WAL test below relies on that to find budget.db alone in its folder.
  sqlite3_close(db);
}

// A shown launcher window over a temporary environment, with prompts and child process replaced. A
// test puts the chooser answers into prompts, clicks a button of the real dialog, then reads back
// the messages, the field and the config file.
struct DatabaseSettingsTest : ::testing::Test {
  LauncherEnv env;
  TempDir files;
  // Shared with the window's config, so a test can change the answers and read the messages while
  // the window runs.
  std::shared_ptr<PromptLog> prompts = std::make_shared<PromptLog>();
  std::shared_ptr<WizardLog> wizard = std::make_shared<WizardLog>();
  std::unique_ptr<LauncherWindow> window;
  // Looked up at each call, so it follows the window when a test puts another one in its place. A
  // reference kept across such a change would dangle.
  App& app() { return window->app(); }

  void SetUp() override {
    auto c = test_config(free_port(), prompts, wizard);
    // With the start hook replaced, pressing start runs no real server. The command list is thrown
    // away here; the one test that reads it builds its own config.
    c.start_child = stand_in_starter(std::make_shared<StandInChild>(true),
                                     std::make_shared<std::vector<ChildCommand>>());
    window = std::make_unique<LauncherWindow>(std::move(c));
    window->show();
    // A path in use before the choice.
    ASSERT_TRUE(app()._set_database_path(files / "before.db"));
  }
  // The window goes first, while the folders and logs it was given still exist.
  void TearDown() override { window.reset(); }

  // Searches afresh at each call and counts visible dialogs only, so a closed one is gone for the
  // tests even if its object still waits to be deleted.
  QDialog* dialog() {
    for (auto* tl : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(tl); d && d->isVisible() && d->windowTitle() == "Database settings")
        return d;
    // Null is a normal answer: the tests wait for it to know that the dialog has closed.
    return nullptr;
  }
  // Needs an open dialog, since the result of dialog() is used unchecked. The text must match in
  // full, including the one-character ellipsis.
  QPushButton* button(const QString& text) {
    for (auto* b : dialog()->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  QString field() { return dialog()->findChild<QLineEdit*>()->text(); }
  // The raw text of the file, so comparing two readings shows any change to it, not just one to
  // the database path.
  std::string config() { return read_text(env.config_file()); }
};

TEST_F(DatabaseSettingsTest, TheDialog) {
  app()._open_database_settings();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->windowModality(), Qt::ApplicationModal);
  // The dialog shows the resolved path, so the expected one is resolved as well; the temporary
  // folder may be spelt differently before that.
  EXPECT_EQ(field().toStdString(), app_paths::resolve_path(files / "before.db").string());
  EXPECT_TRUE(dialog()->findChild<QLineEdit*>()->isReadOnly());
  for (const char* b : {"Open existing\u2026", "Create new\u2026", "Use default"}) {
    ASSERT_NE(button(QString::fromUtf8(b)), nullptr) << b;
    EXPECT_TRUE(button(QString::fromUtf8(b))->isEnabled());
  }
  // Asked again: the open dialog is raised, no second one.
  QDialog* first = dialog();
  app()._open_database_settings();
  // Counts visible dialogs of whatever title, because dialog() stops at its first match and would
  // not show a second one.
  int dialogs = 0;
  for (auto* tl : QApplication::topLevelWidgets())
    if (qobject_cast<QDialog*>(tl) && tl->isVisible()) ++dialogs;
  EXPECT_EQ(dialogs, 1);
  // The same object, so the second request did not close the dialog and build another.
  EXPECT_EQ(dialog(), first);
  // Closed from its frame, then opened anew; closed by its Close button.
  first->close();
  EXPECT_TRUE(wait_until([&] { return dialog() == nullptr; }));
  app()._open_database_settings();
  ASSERT_NE(dialog(), nullptr);
  QPushButton* close = button("Close");
  ASSERT_NE(close, nullptr);
  save_screenshot(dialog(), "database-settings");
  EXPECT_TRUE(close->isEnabled());
  // A mouse event at the button's centre, which takes the path of a person's click. The pointer is
  // not used afterwards, as the button may go with its dialog.
  QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
  EXPECT_TRUE(wait_until([&] { return dialog() == nullptr; }));
}

// "Create new…" proposes a name it takes: beside the default file in use
// (which holds data) the next free name, and that name is taken as it is.
TEST_F(DatabaseSettingsTest, CreateNewProposesAFreeName) {
  const fs::path in_use = files / "corvane_budgeting.db";
  // The path is accepted although no file is there yet; the next step creates it.
  ASSERT_TRUE(app()._set_database_path(in_use));
  // Its data written since (by the server).
  make_database(in_use, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  // A table without rows is enough to make this name taken. So the plain name and 2 are passed
  // over, and the empty 3 is the first free one.
  make_database(files / "corvane_budgeting 2.db", "CREATE TABLE t(x);");
  write_text(files / "corvane_budgeting 3.db", "");  // empty: counts as new
  app()._open_database_settings();
  // Drops the places recorded so far, so that index 0 below is the chooser opened by this click.
  prompts->chooser_places.clear();
  prompts->save_answers.clear();  // cancelled: only the proposal is read
  button(QString::fromUtf8("Create new\u2026"))->click();
  ASSERT_EQ(prompts->chooser_places.size(), 1u);
  const QString proposed = QDir::cleanPath(prompts->chooser_places[0]);
  EXPECT_EQ(proposed, QDir(QString::fromStdString(app_paths::resolve_path(files.path()).string()))
                          .filePath("corvane_budgeting 3.db"));
  // Gives the proposal back as the person's choice. The file exists on disk, yet no "File already
  // exists" warning may come, because it is empty.
  prompts->save_answers = {proposed};
  button(QString::fromUtf8("Create new\u2026"))->click();
  EXPECT_TRUE(prompts->messages.empty());
  EXPECT_EQ(field(), proposed);
}

TEST_F(DatabaseSettingsTest, ChoicesAndRefusals) {
  const fs::path existing = files / "existing.db";
  make_database(existing, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const fs::path empty = files / "empty.db";
  write_text(empty, "");
  const fs::path version2 = files / "v2.db";
  // The profiles table is present, so the version number is left as the one reason to refuse this
  // file.
  make_database(version2, "CREATE TABLE profiles(id INTEGER PRIMARY KEY, name TEXT); PRAGMA user_version = 2;");
  const fs::path no_profiles = files / "no-profiles.db";
  // No user_version is set, which SQLite reads as 0. The file therefore counts as unversioned and
  // is judged by its missing table.
  make_database(no_profiles, "CREATE TABLE other(x);");
  // Neither the folder nor the file exists. Choosing the path must succeed and still create
  // neither, as checked after the loop.
  const fs::path fresh = files / "new folder" / "fresh.db";
  const std::string refused = "\n\nThis file was not changed. Choose another database or create a new one.";

  // One row per click: the button, the chooser's answer and the outcome. The cancelled row has
  // neither a message nor a taken path, so it expects silence and no change.
  struct Case {
    const char* what;
    const char* button;
    QString answer;
    std::string kind, title, text;  // the message, none when taken
    fs::path taken;                 // empty when refused
  } cases[] = {
      {"create new on an existing file", "Create new\u2026", QString::fromStdString(existing.string()), "warning",
       "File already exists", "Choose Open existing to use that file, or select a new filename.", {}},
      {"create new on a new name", "Create new\u2026", QString::fromStdString(fresh.string()), "", "", "", fresh},
      {"create new on an empty file", "Create new\u2026", QString::fromStdString(empty.string()), "", "", "", empty},
      {"open existing, schema version 2", "Open existing\u2026", QString::fromStdString(version2.string()), "error",
       "Incompatible database", "Database schema version 2 is not supported; this app requires 1." + refused, {}},
      {"open existing without a profiles table", "Open existing\u2026", QString::fromStdString(no_profiles.string()),
       "error", "Incompatible database", "The unversioned database is missing required table 'profiles'." + refused, {}},
      {"cancelled", "Open existing\u2026", QString(), "", "", "", {}},
      {"use default", "Use default", QString(), "", "", "", app_paths::default_database_path()},
  };
  app()._open_database_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from before.db. Otherwise a path taken by one row would still be in
    // use in the next, and "unchanged" would mean something else there.
    ASSERT_TRUE(app()._set_database_path(files / "before.db"));
    const std::string config_before = config();
    const QString field_before = field();
    prompts->messages.clear();
    // Both choosers get the same answer, so the row need not say which one its button opens. A
    // null QString stands for a cancelled chooser.
    prompts->open_answers = {c.answer};
    prompts->save_answers = {c.answer};
    button(QString::fromUtf8(c.button))->click();
    if (c.kind.empty()) {
      EXPECT_TRUE(prompts->messages.empty());
    } else {
      ASSERT_EQ(prompts->messages.size(), 1u);
      EXPECT_EQ(prompts->messages[0].kind, c.kind);
      EXPECT_EQ(prompts->messages[0].title.toStdString(), c.title);
      EXPECT_EQ(prompts->messages[0].text.toStdString(), c.text);
    }
    if (c.taken.empty()) {
      EXPECT_EQ(config(), config_before);
      EXPECT_EQ(field(), field_before);
    } else {
      const std::string resolved = app_paths::resolve_path(c.taken).string();
      EXPECT_EQ(field().toStdString(), resolved);
      // Reads the setting back from where it is stored; the field alone would not prove that the
      // choice was saved.
      EXPECT_EQ(app_paths::configured_database_path().string(), resolved);
    }
  }
  // Nothing was created for the new name.
  EXPECT_FALSE(fs::exists(fresh));
  // The titles are not cleared between the cases, so the front one belongs to the first row, a
  // "Create new" click. The other title comes later in the list and is searched for.
  EXPECT_EQ(prompts->chooser_titles.front().toStdString(), "Create a new Corvane database");
  EXPECT_NE(std::find(prompts->chooser_titles.begin(), prompts->chooser_titles.end(),
                      QString("Open an existing Corvane database")),
            prompts->chooser_titles.end());
}

// Both choosers open in the folder of the database in use (where another
// one likely lies), or the home folder when that folder is gone; never in
// the program's own folder.
TEST_F(DatabaseSettingsTest, TheChoosersOpenInTheDatabasesFolder) {
  // The folder is not created, so this path stands for a database whose folder has been removed.
  const fs::path gone = files / "removed folder" / "budget.db";
  struct Case {
    const char* what;
    fs::path database;
    QString folder;
  } cases[] = {
      {"the database's folder", files / "before.db", QString::fromStdString(app_paths::resolve_path(files.path()).string())},
      {"its folder is gone", gone, QString::fromStdString(env.home().string())},
  };
  app()._open_database_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(app()._set_database_path(c.database));
    prompts->chooser_places.clear();
    button(QString::fromUtf8("Create new\u2026"))->click();
    button(QString::fromUtf8("Open existing\u2026"))->click();
    ASSERT_EQ(prompts->chooser_places.size(), 2u);
    // Place 0 is from "Create new" and carries a file name; place 1 is from "Open existing" and is
    // the bare folder. No corvane_budgeting.db exists in either folder, so the name comes without
    // a number.
    EXPECT_EQ(QDir::cleanPath(prompts->chooser_places[0]), QDir(c.folder).filePath("corvane_budgeting.db"));
    EXPECT_EQ(QDir::cleanPath(prompts->chooser_places[1]), QDir::cleanPath(c.folder));
  }
}

// "Open existing…" on a database in WAL mode only looks at it: the folder
// holds the same files afterwards, whether the file is taken or refused and
// whether it can be written or not.
TEST_F(DatabaseSettingsTest, OpenExistingOnAWalDatabaseLeavesTheFolderAsItWas) {
  // WAL mode is stored in the file itself, so an ordinary connection that reads it later would
  // create -wal and -shm files beside it. Those are what the listings would catch.
  const std::string tables =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE profiles (id INTEGER PRIMARY KEY, name TEXT);"
      "CREATE TABLE user_preferences (profile_id INTEGER, setup_complete INTEGER);"
      "CREATE TABLE all_actual_transactions (date TEXT, amount REAL, hash_id TEXT, profile_id INTEGER);"
      "CREATE TABLE forecast_by_day_user (day TEXT, type TEXT, child TEXT, amount REAL, category TEXT, "
      "profile_id INTEGER);";
  struct Case {
    const char* what;
    std::string sql;
    fs::perms perms;
    bool taken;
  } cases[] = {
      {"compatible", tables + "PRAGMA user_version = 1;", fs::perms::owner_read | fs::perms::owner_write, true},
      {"compatible, read-only", tables + "PRAGMA user_version = 1;", fs::perms::owner_read, true},
      {"schema version 2", tables + "PRAGMA user_version = 2;", fs::perms::owner_read | fs::perms::owner_write, false},
  };
  // A set of names, so the order in which the directory is read does not matter.
  auto listing = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  };
  app()._open_database_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps one case's files out of the next listing and gives each
    // database a path of its own.
    TempDir folder;
    const fs::path db = folder / "budget.db";
    make_database(db, c.sql);
    // Set after the tables are written, since the read-only case could not be filled otherwise.
    fs::permissions(db, c.perms);
    const auto before = listing(folder.path());
    // Side files left over from making the database would hide those made by the click, so the
    // start must be a single file.
    ASSERT_EQ(before, std::set<std::string>{"budget.db"});
    prompts->messages.clear();
    prompts->open_answers = {QString::fromStdString(db.string())};
    button(QString::fromUtf8("Open existing\u2026"))->click();
    EXPECT_EQ(listing(folder.path()), before);
    EXPECT_EQ(prompts->messages.empty(), c.taken);
    // Compares two truths: the field shows this file exactly when the case expects it to be taken.
    EXPECT_EQ(field().toStdString() == app_paths::resolve_path(db).string(), c.taken);
  }
}

TEST_F(DatabaseSettingsTest, WhileTheServerRunsNothingChanges) {
  app()._open_database_settings();
  app()._toggle_server();  // a stand-in child
  // Disabled from the press on, while the port is still being cleared.
  for (const char* b : {"Open existing\u2026", "Create new\u2026", "Use default"})
    EXPECT_FALSE(button(QString::fromUtf8(b))->isEnabled()) << b;
  ASSERT_TRUE(wait_until([&] { return app().widgets().main_button->text() == "Stop application"; }));
  for (const char* b : {"Open existing\u2026", "Create new\u2026", "Use default"})
    EXPECT_FALSE(button(QString::fromUtf8(b))->isEnabled()) << b;
  const std::string before = config();
  // Calls the commit directly, past the disabled buttons, to show that it refuses by itself while
  // the server runs.
  EXPECT_FALSE(app()._set_database_path(files / "other.db"));
  // Nothing was cleared before this, so a count of one also shows that the start itself raised no
  // message.
  ASSERT_EQ(prompts->messages.size(), 1u);
  EXPECT_EQ(prompts->messages[0].kind, "information");
  EXPECT_EQ(prompts->messages[0].title, "Stop the application first");
  EXPECT_EQ(prompts->messages[0].text, "Stop the server before changing databases.");
  EXPECT_EQ(config(), before);
  // A dialog opened while the server runs starts disabled too.
  dialog()->close();
  ASSERT_TRUE(wait_until([&] { return dialog() == nullptr; }));
  app()._open_database_settings();
  EXPECT_FALSE(button("Use default")->isEnabled());
  // Close stays usable, or the modal dialog would hold the person until the server stopped.
  EXPECT_TRUE(button("Close")->isEnabled());
}

TEST_F(DatabaseSettingsTest, AStartRefusesAnIncompatibleFileAndStartsNothing) {
  auto commands = std::make_shared<std::vector<ChildCommand>>();
  auto c = test_config(free_port(), prompts, wizard);
  c.start_child = stand_in_starter(std::make_shared<StandInChild>(true), commands);
  // Replaces the window from SetUp with one whose start commands this test can read. The new
  // window is built before the old one is destroyed.
  window = std::make_unique<LauncherWindow>(std::move(c));
  const fs::path version2 = files / "v2.db";
  // Accepted because there is no file to inspect yet. The incompatible one is written afterwards,
  // so the check at the start has to find it.
  ASSERT_TRUE(app()._set_database_path(version2));
  // The chosen file became incompatible since.
  make_database(version2, "CREATE TABLE profiles(id INTEGER PRIMARY KEY, name TEXT); PRAGMA user_version = 2;");
  const std::string before = config();
  const std::string feed = panel_text(app().widgets().activity_text);
  app()._toggle_server();
  // Read straight after the call, without waiting: the refusal happens within the press itself.
  EXPECT_TRUE(commands->empty());
  ASSERT_EQ(prompts->messages.size(), 1u);
  EXPECT_EQ(prompts->messages[0].title, "Incompatible database");
  EXPECT_EQ(config(), before);
  EXPECT_EQ(panel_text(app().widgets().activity_text), feed);
}

}  // namespace
}  // namespace corvane::launcher
