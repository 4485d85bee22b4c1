// The guided setup wizard: a window of the launcher that asks about the
// person's situation and plans in 29 steps, keeps every answer in memory,
// asks the server for previews that save nothing, and writes through one seed
// request when the person confirms (apart from the statement files its upload
// step sends).
//
// Opening it:
//   auto* w = new SetupWizard(launcher_window, "http://127.0.0.1:5002",
//                             profile_id, on_done, on_skip_to_sample, hooks);
//   w->show();
// It is a QWidget with Qt::Window (not a QDialog: a dialog closes on Escape,
// and one stray key would drop every answer), application-modal, deleted when
// closed; Enter presses the focused push button, else the step's Next. It
// ends through Close on its last step (then `on_done`), the Welcome step's
// Sample button (then `on_skip_to_sample`), or the window's close control
// (then nothing); the callbacks run once the window is destroyed.
//
// Everything here runs on the window thread; worker threads make the HTTP
// exchanges and hand their results back through the wizard's own
// main-thread dispatcher, which stops when the window is destroyed.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/ui_thread.h"
#include "launcher/wizard_values.h"
#include "launcher/wizard_widgets.h"

class QBoxLayout;
class QGridLayout;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QPlainTextEdit;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace corvane::wizard {

using launcher::MainThreadDispatcher;

// How the wizard asks and opens things; tests replace them so that nothing
// sits in a modal loop.
struct WizardHooks {
  // Message dialogs owned by the wizard.
  std::function<void(QWidget* owner, const QString& title, const QString& text)> warning;
  std::function<void(QWidget* owner, const QString& title, const QString& text)> information;
  std::function<void(QWidget* owner, const QString& title, const QString& text)> error;
  // A chooser of several files to open; filter as for QFileDialog. An empty
  // list: cancelled.
  std::function<QStringList(QWidget* owner, const QString& title, const QString& filter)> open_files;
  // Opens an address in the web browser. Called on a worker thread that may
  // outlive the wizard, so it may touch no widget of it.
  std::function<void(const std::string& url)> open_browser;

  // Qt's message boxes and file dialog; the browser opened by the
  // desktop's opener (xdg-open).
  static WizardHooks standard();
};

// One statement file chosen on the upload step. The window thread owns every
// field but the state, which the upload worker writes while the window may
// read it.
struct UploadEntry {
  std::string filepath;
  std::string name;
  std::vector<std::string> header;
  // A file without a header line: its columns by place ("Column 1") in
  // `header`, shown with their first cells ("Column 1 — 11/02/2025").
  std::vector<std::string> header_labels;
  std::vector<std::vector<std::string>> preview_rows;
  // Every row of the file's head, which the guess of its kind of account reads.
  std::vector<std::vector<std::string>> guess_rows;
  std::string institution;
  // "" until the file or the person tells it: the card asks, and the file
  // is not sent meanwhile.
  std::string account_type;
  // What decided the account type ("columns", "rows", "institution",
  // "last_upload", "chosen"; "none" when nothing did) and why, in words.
  std::string account_type_from;
  std::string account_type_reason;
  nlohmann::json mapping = nlohmann::json::object();

  struct State {
    std::string status = "pending";  // "pending", "done" or "error"
    std::string error;               // not empty: an error card
    // What the server's answer says of an uploaded file besides its rows:
    // its notes and the lines it left out, one text a line.
    std::vector<std::string> notes;
  };
  State state() const;
  void set_state(State s);

 private:
  mutable std::mutex mu_;
  State state_;
};

// How many of the wizard's worker threads (previews, uploads, the bank-link
// hand-off) are running in this process.
int wizard_workers_running();

class SetupWizard : public QWidget {
 public:
  // `profile_id` 0 stands for 1. `server_url` is the server's base address;
  // a trailing "/" is removed.
  SetupWizard(QWidget* master, const std::string& server_url, int profile_id = 1,
              std::function<void()> on_done = {}, std::function<void()> on_skip_to_sample = {},
              WizardHooks hooks = WizardHooks::standard());
  ~SetupWizard() override;

  static constexpr int STEP_COUNT = 29;

  // ---- what the steps and tests see ----
  const nlohmann::json& answers() const { return answers_; }
  nlohmann::json& answers() { return answers_; }
  const std::vector<std::string>& dimension_axis_keys() const { return dimension_axis_keys_; }
  std::vector<std::string>& dimension_axis_keys() { return dimension_axis_keys_; }
  int profile_id() const { return profile_id_; }
  const std::string& server_url() const { return server_.base(); }
  const ServerAddress& server() const { return server_; }
  int step_index() const { return _step_index; }
  QString step_title(int index) const;
  MainThreadDispatcher& ui() { return *_ui; }

  struct Chrome {
    QLabel* step_label = nullptr;
    QLabel* title_label = nullptr;
    QProgressBar* progress = nullptr;
    QScrollArea* scroll = nullptr;
    QPushButton* back = nullptr;
    QPushButton* skip = nullptr;
    QPushButton* next = nullptr;
  };
  const Chrome& chrome() const { return chrome_; }
  // The body frame of the step on screen.
  QWidget* body() const { return body_; }
  // Shows the step at `index` (tests, and the navigation).
  void show_step(int index);

  // ---- navigation ----
  void _render_step();
  void _on_next();
  void _on_back();
  void _on_skip();
  // Whether Skip moves on from the step at `index`: not from "Welcome",
  // "Review & confirm" and "Done" (nor from the last step), where Skip is
  // not shown.
  bool skip_offered(int index) const;
  void _on_close();
  void _skip_to_sample();

  // ---- the JSON exchanges (any thread) ----
  std::optional<nlohmann::json> _post_json(const std::string& path, const nlohmann::json& body,
                                           double timeout = 5.0) const;
  std::optional<nlohmann::json> _get_json(const std::string& path, double timeout = 5.0) const;

  // ---- the upload step (its list lives as long as the window) ----
  const std::vector<std::shared_ptr<UploadEntry>>& upload_files() const { return _upload_files; }
  const nlohmann::json& upload_statement_config() const { return _upload_statement_config; }
  // The institutions the profile holds, with the mapping of each type's last
  // upload (the server's list; empty when it could not be read).
  const nlohmann::json& upload_held_institutions() const { return _upload_held_institutions; }
  struct UploadWidgets {
    QPointer<QPushButton> select;
    QPointer<QLabel> count;
    QPointer<QScrollArea> area;
    QPointer<QWidget> card_list;
    QPointer<QPushButton> upload_all;
    QPointer<QLabel> result;
    // Why no institution is offered: the server could not give a readable
    // statement configuration, or it names none. Hidden otherwise.
    QPointer<QLabel> config_note;
  };
  const UploadWidgets& upload_widgets() const { return upload_ui_; }
  void _upload_select_files();
  std::shared_ptr<UploadEntry> _parse_csv_file(const std::string& path) const;
  void _render_upload_cards();
  void _upload_remove(std::size_t position);
  void _upload_submit();
  // A pending file without an error, with an institution and an account
  // type: the next "Upload All" sends it.
  static bool upload_sendable(const UploadEntry& entry);
  // A name typed into a card's institution field (no new rendering).
  void institution_typed(QWidget* card, const UploadEntry& entry);
  // The field of a typed name left: for a file that tells no account type,
  // the type the guess takes from the institution (a card issuer's, an
  // offered institution's), with its columns; nothing when it tells none.
  void guess_type_from_name(const std::shared_ptr<UploadEntry>& entry);
  void _update_upload_all();
  // One file's upload (any thread): the server's JSON answer, or an object
  // with `success` false and the failure as `error`.
  struct UploadSend {
    std::shared_ptr<UploadEntry> entry;
    std::string filepath, name, institution, account_type;
    nlohmann::json mapping;
  };
  static nlohmann::json _upload_single_file(const ServerAddress& server, int profile_id, const UploadSend& send,
                                            bool postprocess);

  // ---- the dimension step ----
  AxisChip* axis_chip(const std::string& key) const;
  QGroupBox* _frame_for_kind(const std::string& kind) const;
  QPlainTextEdit* preview_text() const;
  QLabel* preview_warning() const;
  void _on_chip_drop(AxisChip* chip, int x, int y);
  // A key pressed on a focused chip (Space, Enter, the arrows, Delete).
  void _on_chip_key(AxisChip* chip, AxisChip::KeyMove move);
  void _send_chip_to_column(AxisChip* chip, const std::string& kind);
  bool _axis_has_values(const std::string& key) const;
  void _refresh_preview();
  void _set_preview_text(const QString& text);

  // ---- the review ----
  QPlainTextEdit* review_text() const;

  // ---- checks ----
  using Check = std::optional<QString>;
  Check _validate_required_var(const char* key, const char* label) const;
  Check _validate_noop() const { return std::nullopt; }

  // ---- typed numbers ----
  // How an entry's text must read: a whole number, a decimal number, or a
  // decimal number that is cut to its whole part (a count).
  enum class NumberKind { Whole, Decimal, Count };
  // An entry of the step being built whose text must read as a number of
  // `kind`, or be empty, before Next goes on; `label` names it in the refusal.
  void number_field(QLineEdit* entry, const QString& label, NumberKind kind);

 protected:
  // Return and keypad Enter press the focused push button, else the step's
  // Next (or confirm, or Close) button; a held key presses once.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Step {
    QString title;
    void (SetupWizard::*build)(QVBoxLayout* body);
    Check (SetupWizard::*check)() const;
  };
  void build_chrome();
  void fill_steps();
  // Runs `callback` (ignoring its failures) once the window is destroyed,
  // and closes it.
  void finish(std::function<void()> callback);

  // ---- steps 1–13 ----
  void _build_step_welcome(QVBoxLayout* body);
  void _build_step_privacy(QVBoxLayout* body);
  void _build_step_country(QVBoxLayout* body);
  void _build_step_currency(QVBoxLayout* body);
  void _build_step_name(QVBoxLayout* body);
  void _build_step_birthday(QVBoxLayout* body);
  void _build_step_primary_income(QVBoxLayout* body);
  void _build_step_secondary_income(QVBoxLayout* body);
  void _build_step_income_variability(QVBoxLayout* body);
  void _build_step_current_housing(QVBoxLayout* body);
  void _build_step_current_dependents(QVBoxLayout* body);
  void _build_step_current_dependent_details(QVBoxLayout* body);
  void _build_step_current_retirement(QVBoxLayout* body);
  Check _validate_country() const;
  Check _validate_currency() const;
  Check _validate_name() const;
  Check _validate_birthday() const;
  Check _validate_primary_income() const;
  Check _validate_income_variability() const;
  Check _validate_current_housing() const;
  Check _validate_current_dependents() const;
  Check _validate_current_dependent_details() const;
  Check _validate_current_retirement() const;

  // ---- steps 14–25 ----
  void _build_step_future_housing(QVBoxLayout* body);
  void _build_step_future_housing_assumptions(QVBoxLayout* body);
  void _build_step_future_dependents(QVBoxLayout* body);
  void _build_step_future_child_assumptions(QVBoxLayout* body);
  void _build_step_future_retirement(QVBoxLayout* body);
  void _build_step_primary_goal(QVBoxLayout* body);
  void _build_step_goal_year(QVBoxLayout* body);
  void _build_step_trajectories(QVBoxLayout* body);
  void _build_step_risk(QVBoxLayout* body);
  void _build_step_overrides(QVBoxLayout* body);
  void _build_step_forecast_teaching(QVBoxLayout* body);
  void _build_step_actuals(QVBoxLayout* body);
  Check _validate_future_housing() const;
  Check _validate_future_housing_assumptions() const { return std::nullopt; }
  Check _validate_future_dependents() const;
  Check _validate_future_child_assumptions() const { return std::nullopt; }
  Check _validate_primary_goal() const;
  Check _validate_risk() const;
  Check _validate_overrides() const;
  Check _validate_actuals() const;

  // ---- steps 26–29 ----
  void _build_step_statement_upload(QVBoxLayout* body);
  Check _validate_statement_upload() const { return std::nullopt; }
  void _build_step_axis_assignment(QVBoxLayout* body);
  Check _validate_dimensions() const;
  void _build_step_review(QVBoxLayout* body);
  void _build_step_done(QVBoxLayout* body);
  bool _submit_seed();
  void _load_statement_config();
  QWidget* _build_upload_card(QWidget* parent, const std::shared_ptr<UploadEntry>& entry, std::size_t position);
  void upload_batch_finished(const QString& result);
  // Scrolls `widget` into view in every scrolling area around it, inner first.
  void scroll_into_view(QWidget* widget);
  // The result line's text; a Tab stop while it says something.
  void show_upload_result(const QString& text);
  void show_preview(int sequence, const std::optional<nlohmann::json>& answer);
  void show_rule_preview(int sequence, const std::optional<nlohmann::json>& answer);
  // Puts the chip at `row` among a column's chips (-1: at its bottom).
  void place_chip(AxisChip* chip, QGroupBox* column, int row = -1);
  // Moves the chip to the column of `kind` at `row` (-1: its bottom), as a
  // drop there does: into the dimensions only while fewer than five are
  // kept; the key list takes the dimension column's order; the preview
  // follows.
  void move_chip(AxisChip* chip, const std::string& kind, int row);
  // The column a chip stands in ("dimension", "unused", or "").
  std::string kind_of(const AxisChip* chip) const;
  std::vector<AxisChip*> chips_in(const std::string& kind) const;
  // Tab runs from Next through the chips as they stand, then the preview.
  void order_chip_tabs();
  // The columns' scrolling areas as tall as their chips need and the step
  // has room for, in whole rows of chips of one height.
  void fit_chip_area();
  // Scrolls each column by whole rows of chips: every chip wholly in view or
  // wholly out of it, and `focus` (when it is a chip) wholly in view.
  void snap_chip_columns(AxisChip* focus);
  // Starts the bank-link hand-off on a thread of its own.
  void start_plaid_handoff();
  static void _plaid_handoff(const ServerAddress& server, int profile_id, long long days_back,
                             const std::function<void(const std::string&)>& open_browser);

  // ---- shared step pieces ----
  struct Choice {
    QString label;
    nlohmann::json value;
  };
  // Radio buttons one per row, 4 pixels apart, writing `key` when shown and
  // on selection; the stored answer is chosen, else `initial`.
  void radio_choices(QVBoxLayout* body, const char* key, const std::vector<Choice>& choices,
                     const nlohmann::json& initial, int spacing = 4);

  // The typed numbers of the step on screen.
  struct NumberField {
    QPointer<QLineEdit> entry;
    QString label;
    NumberKind kind;
  };
  std::vector<NumberField> number_fields_;
  // The first of them whose text does not read, or nullptr.
  const NumberField* unreadable_number() const;

  ServerAddress server_;
  int profile_id_ = 1;
  std::function<void()> _on_done_cb;
  std::function<void()> _on_skip_to_sample_cb;
  WizardHooks hooks_;

  nlohmann::json answers_;
  std::vector<std::string> dimension_axis_keys_;

  std::vector<Step> steps_;
  int _step_index = 0;
  bool finishing_ = false;
  // The application-wide focus follower; cut first when the window goes, as
  // the focus moves while its widgets are taken down.
  QMetaObject::Connection focus_follower_;

  // The upload step.
  bool upload_list_created_ = false;
  std::vector<std::shared_ptr<UploadEntry>> _upload_files;
  nlohmann::json _upload_statement_config = nlohmann::json::object();
  nlohmann::json _upload_held_institutions = nlohmann::json::array();
  UploadWidgets upload_ui_;
  bool upload_batch_running_ = false;

  // The dimension step.
  std::map<std::string, QPointer<AxisChip>> _axis_chips;
  std::vector<std::pair<std::string, QPointer<QGroupBox>>> _dnd_columns;
  int chip_row_ = 0;  // a chip's height and the spacing below it
  bool fitting_chips_ = false;
  QPointer<QPlainTextEdit> _preview_text;
  QPointer<QLabel> _preview_warning;
  int preview_requests_ = 0;   // numbers handed to preview requests
  int preview_on_screen_ = 0;  // the number of the answer shown

  // The review.
  QPointer<QPlainTextEdit> review_text_;
  std::vector<std::string> review_head_;
  int review_showing_ = 0;

  Chrome chrome_;
  QWidget* body_host_ = nullptr;
  QVBoxLayout* body_host_layout_ = nullptr;
  QPointer<QWidget> body_;

  // Last: destroyed first, so no callable runs on a half-destroyed wizard.
  std::unique_ptr<MainThreadDispatcher> _ui;
};

}  // namespace corvane::wizard
