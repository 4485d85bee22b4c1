// Step 26: statement files chosen, checked and sent to the server, with the
// institution, account type and column mapping guessed from the server's
// statement-parser configuration.
#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/text.h"
#include "launcher/setup_wizard.h"
#include "launcher/theme.h"
#include "launcher/wizard_layout.h"
#include "launcher/wizard_logic.h"
#include "launcher/wizard_widgets.h"

namespace corvane::wizard {

using nlohmann::json;

UploadEntry::State UploadEntry::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

void UploadEntry::set_state(State s) {
  std::lock_guard lk(mu_);
  state_ = std::move(s);
}

namespace {

const char* const NONE_CHOICE = "\u2014 none \u2014";
// The data of the chooser's item that writes money in two columns in place
// of one amount (or back): no column's name.
const char* const SWITCH_CHOICE = "\u0001money";
const char* const BALANCE_TYPE = "investment_account_balance_statement";

// While the upload step is shown, the wheel anywhere in the wizard scrolls
// the card list (inside the list, the list scrolls by itself).
class WheelForwarder : public QObject {
 public:
  WheelForwarder(QScrollArea* area, QWidget* window) : QObject(area), area_(area), window_(window) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel || !area_ || !area_->isVisible()) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w || w->window() != window_ || w == area_ || area_->isAncestorOf(w)) return false;
    QCoreApplication::sendEvent(area_->verticalScrollBar(), event);
    return true;
  }

 private:
  QPointer<QScrollArea> area_;
  QPointer<QWidget> window_;
};

// The notes of a successful upload's answer, as its card shows them: the
// answer's warnings, then the lines of the file it left out.
std::vector<std::string> notes_of(const json& answer) {
  std::vector<std::string> out;
  auto texts = [&](const char* key) {
    std::vector<std::string> found;
    if (const json* list = lookup(answer, key); list && list->is_array())
      for (const auto& t : *list)
        if (t.is_string()) found.push_back(t.get<std::string>());
    return found;
  };
  for (auto& w : texts("warnings")) out.push_back(std::move(w));
  const std::vector<std::string> left_out = texts("left_out");
  if (left_out.empty()) return out;
  std::int64_t skipped = static_cast<std::int64_t>(left_out.size());
  if (const json* n = lookup(answer, "skipped_rows"); n && n->is_number_integer())
    skipped = std::max(skipped, n->get<std::int64_t>());
  out.push_back(fmt::format("{} {} not stored: no date or amount to read", skipped,
                            skipped == 1 ? "line was" : "lines were"));
  for (const auto& l : left_out) out.push_back("  " + l);
  if (skipped > static_cast<std::int64_t>(left_out.size()))
    out.push_back(fmt::format("  and {} more", skipped - static_cast<std::int64_t>(left_out.size())));
  return out;
}

// Where the keyboard is in the card list: the file of the card and the
// name of the field, so that a rendering gives the focus back to that field
// of the file's new card.
struct CardSpot {
  const UploadEntry* entry = nullptr;
  int position = -1;
  QString field;
};

const char* const ENTRY_PROPERTY = "corvaneUploadEntry";

std::optional<CardSpot> card_spot(const QWidget* list, const QWidget* focused) {
  if (!list || !focused || !list->isAncestorOf(focused)) return std::nullopt;
  QString field;
  for (const QWidget* w = focused; w && w != list; w = w->parentWidget()) {
    if (w->parentWidget() == list) {
      const QVariant entry = w->property(ENTRY_PROPERTY);
      if (!entry.isValid()) return std::nullopt;
      return CardSpot{static_cast<const UploadEntry*>(entry.value<void*>()), w->property("corvanePosition").toInt(),
                      field};
    }
    if (field.isEmpty()) field = w->objectName();
  }
  return std::nullopt;
}

// A card's Tab stops in the order the keys take them: the institution, the
// account type, the columns in reading order, then "Remove".
std::vector<QWidget*> card_stops(const QWidget* card) {
  std::vector<QWidget*> out;
  for (const char* name : {"institution_combo", "institution_entry", "account_type_combo"})
    if (auto* w = card->findChild<QWidget*>(QLatin1String(name))) out.push_back(w);
  for (auto* box : card->findChildren<QComboBox*>())
    if (box->objectName().startsWith(QLatin1String("map_"))) out.push_back(box);
  if (auto* remove = card->findChild<QWidget*>(QStringLiteral("remove"))) out.push_back(remove);
  return out;
}

// The account type a guess tells, with what decided it and why, on a file's
// entry.
void take_account_type(UploadEntry& entry, const ledger::StatementGuess& guess) {
  entry.account_type = guess.account_type;
  entry.account_type_from = guess.account_type_from;
  entry.account_type_reason = guess.account_type_reason;
}

// A guess's columns as an entry keeps them: a JSON object of field key to
// column.
json mapping_of(const ledger::StatementGuess& guess) {
  return json::parse(ledger::mapping_json(guess.mapping).dump());
}

void show_amount_note(QLabel* note, const UploadEntry& entry) {
  const std::string text = amount_note(entry.mapping, entry.header);
  note->setText(text.empty() ? QString() : Q(text + "."));
  // The card's layout asks a wrapped label for its height at its widest,
  // which is not where its lines wrap.
  note->setMinimumHeight(text.empty() ? 0 : note->heightForWidth(680));
  note->setVisible(!text.empty());
}

void add_preview_table(QWidget* card, QVBoxLayout* v, const UploadEntry& e);

// What the step says of the statement configuration the server gave: why
// it offers no institution ("" when it offers them). A configuration that is
// missing or cannot be read is said in the server's words, and that no
// statement can be uploaded until it is readable (`unusable`).
struct ConfigNote {
  std::string text;
  bool unusable = false;
};

ConfigNote config_note_of(const std::optional<json>& answer, bool offers_institutions) {
  if (!answer)
    return {"The statement configuration could not be fetched from the server: type each file's institution and "
            "choose its columns.",
            false};
  std::string why;
  if (!json_success(answer)) {
    why = "The statement configuration could not be read";
    if (const json* e = lookup(*answer, "error"); e && e->is_string() && !text::strip(e->get<std::string>()).empty())
      why = text::strip(e->get<std::string>());
  } else if (const json* p = lookup(*answer, "problem");
             p && p->is_string() && !text::strip(p->get<std::string>()).empty()) {
    why = text::strip(p->get<std::string>());
  }
  if (!why.empty()) {
    while (!why.empty() && why.back() == '.') why.pop_back();
    return {why + ". No institution is offered, and statements cannot be uploaded until the file can be read: it ships "
                  "with Corvane Budgeting, and installing the program again puts it back. You can skip this step and "
                  "upload statements later from the main application.",
            true};
  }
  if (!offers_institutions)
    return {"The statement configuration lists no institution: type each file's institution and choose its columns.",
            false};
  return {};
}

std::string error_of(const json& answer) {
  for (const char* key : {"error", "message"}) {
    const json* v = lookup(answer, key);
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  }
  return "Upload failed";
}

}  // namespace

void SetupWizard::_build_step_statement_upload(QVBoxLayout* body) {
  const json* method = lookup(answers_, "actuals_method");
  const std::string chosen =
      method && method->is_string() ? text::lower(text::strip(method->get<std::string>())) : std::string();
  if (chosen != "upload") {
    add_label(body,
              Q("You chose to connect via Plaid (or skip). You can always upload statements later from the main "
                "application.\n\nClick Next to continue."),
              nullptr, WRAP_LONG);
    return;
  }
  QWidget* parent = body->parentWidget();
  add_label(body,
            Q("Select one or more CSV statement files. Institution, account type, and column mapping will be "
              "auto-detected — review and adjust below before uploading."),
            nullptr, WRAP_LONG);

  // Why no institution is offered, once the configuration is fetched.
  QLabel* config_note = add_label(body, QString(), "Warn", WRAP_LONG, 10);
  config_note->setObjectName(QStringLiteral("config_note"));
  config_note->hide();

  QHBoxLayout* select_row = add_row(body, 10);
  auto* select = new QPushButton(Q("Select CSV Files…"), parent);
  select->setObjectName(QStringLiteral("select_files"));
  select->setAutoDefault(false);
  auto* count = new QLabel(parent);
  count->setObjectName(QStringLiteral("selection_count"));
  theme::set_style(count, "WizardSubheader");
  select_row->addWidget(select);
  select_row->addSpacing(12);
  select_row->addWidget(count);
  select_row->addStretch(1);
  connect(select, &QPushButton::clicked, this, [this] { _upload_select_files(); });

  body->addSpacing(10);
  auto* area = new QScrollArea(parent);
  area->setObjectName(QStringLiteral("upload_cards_area"));
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setFocusPolicy(Qt::NoFocus);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* list = new QWidget();
  list->setObjectName(QStringLiteral("upload_cards"));
  auto* ll = new QVBoxLayout(list);
  ll->setContentsMargins(0, 0, 4, 0);
  ll->setSpacing(8);
  area->setWidget(list);
  area->setMinimumHeight(120);
  area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  body->addWidget(area, 1);
  QCoreApplication::instance()->installEventFilter(new WheelForwarder(area, this));

  QHBoxLayout* upload_row = add_row(body, 10);
  auto* upload_all = new QPushButton(Q("Upload All"), parent);
  upload_all->setObjectName(QStringLiteral("upload_all"));
  upload_all->setAutoDefault(false);
  upload_all->setEnabled(false);
  theme::set_style(upload_all, "Accent");
  auto* result = new QLabel(parent);
  result->setObjectName(QStringLiteral("upload_result"));
  theme::set_style(result, "WizardSubheader");
  // A Tab stop once it says something: the focus goes to it after a batch.
  result->setProperty("corvaneFocus", true);
  result->setFocusPolicy(Qt::NoFocus);
  upload_row->addWidget(upload_all);
  upload_row->addSpacing(12);
  upload_row->addWidget(result);
  upload_row->addStretch(1);
  connect(upload_all, &QPushButton::clicked, this, [this] { _upload_submit(); });

  upload_ui_ = {select, count, area, list, upload_all, result, config_note};
  if (!upload_list_created_) {
    upload_list_created_ = true;
    _upload_files.clear();
  }
  _upload_statement_config = json::object();
  _load_statement_config();
  _render_upload_cards();
}

void SetupWizard::_load_statement_config() {
  // On the window thread, as the step is built (at most 4 s each; a server
  // that does not answer the first is not asked the second).
  _upload_held_institutions = json::array();
  const auto answer = _get_json("/api/statement-config", 4.0);
  if (json_success(answer)) {
    const json* config = lookup(*answer, "config");
    if (config && config->is_object() && !config->empty()) _upload_statement_config = *config;
  }
  if (QLabel* note = upload_ui_.config_note) {
    const ConfigNote said = config_note_of(answer, !_upload_statement_config.empty());
    note->setText(Q(said.text));
    theme::set_style(note, said.unusable ? "Bad" : "Warn");
    note->setVisible(!said.text.empty());
  }
  if (!answer) return;
  // The institutions the profile already holds, each with the columns of
  // its last upload.
  const auto held = _get_json(fmt::format("/api/upload-transactions/institutions?profile_id={}", profile_id_), 4.0);
  const json* list = json_success(held) ? lookup(*held, "institutions") : nullptr;
  if (list && list->is_array()) _upload_held_institutions = *list;
}

void SetupWizard::_upload_select_files() {
  if (!hooks_.open_files) return;
  const QStringList chosen =
      hooks_.open_files(this, Q("Select CSV Statements"), Q("CSV Files (*.csv);;All Files (*)"));
  if (chosen.isEmpty()) return;
  for (const QString& path : chosen) _upload_files.push_back(_parse_csv_file(S(path)));
  _render_upload_cards();
}

std::shared_ptr<UploadEntry> SetupWizard::_parse_csv_file(const std::string& path) const {
  auto entry = std::make_shared<UploadEntry>();
  entry->filepath = path;
  entry->name = std::filesystem::path(path).filename().string();
  CsvHead head = read_csv_head(path);
  if (!head.error.empty()) {
    entry->set_state({"pending", head.error, {}});
    return entry;
  }
  const json& config = _upload_statement_config;
  place_header(head, config);
  entry->header = std::move(head.header);
  entry->header_labels = std::move(head.labels);
  entry->preview_rows = std::move(head.preview);
  entry->guess_rows = std::move(head.rows);
  // A header of generic names tells no bank apart: the card asks which one
  // it is (the columns still come from their names). The account type is
  // only what the file shows (without a configuration too); when nothing
  // does, the card asks for it.
  const ledger::StatementGuess guess =
      guess_card(entry->header, entry->guess_rows, config, _upload_held_institutions, {});
  take_account_type(*entry, guess);
  if (config.is_object() && !config.empty()) {
    entry->institution = guess.institution;
    entry->mapping = mapping_of(guess);
  }
  return entry;
}

void SetupWizard::_render_upload_cards() {
  QWidget* list = upload_ui_.card_list;
  if (!list) return;
  auto* layout = static_cast<QVBoxLayout*>(list->layout());
  // The keyboard waits on the window while the cards go (a focused card
  // that is hidden would hand the focus to the next control, Back at the
  // last), and comes back to the same field of the same file's new card.
  const std::optional<CardSpot> spot = card_spot(list, QApplication::focusWidget());
  if (spot) setFocus(Qt::OtherFocusReason);
  // Later, not now: the render may run inside a card's own signal.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  if (_upload_files.empty()) {
    auto* none = new QLabel(Q("No files selected yet."), list);
    theme::set_style(none, "WizardSubheader");
    layout->addWidget(none);
  }
  std::vector<QWidget*> cards;
  for (std::size_t i = 0; i < _upload_files.size(); ++i) {
    QWidget* card = _build_upload_card(list, _upload_files[i], i);
    card->setProperty(ENTRY_PROPERTY, QVariant::fromValue(static_cast<void*>(_upload_files[i].get())));
    card->setProperty("corvanePosition", static_cast<int>(i));
    layout->addWidget(card);
    cards.push_back(card);
  }
  layout->addStretch(1);
  if (upload_ui_.count)
    upload_ui_.count->setText(_upload_files.empty() ? QString()
                                                    : QStringLiteral("%1 file(s) selected").arg(_upload_files.size()));
  _update_upload_all();

  // Tab goes through the cards in their order, each from its institution
  // to its "Remove", and then to "Upload All" below them (made before them,
  // it would otherwise come first).
  QWidget* previous = upload_ui_.select;
  for (QWidget* card : cards)
    for (QWidget* stop : card_stops(card)) {
      if (previous) QWidget::setTabOrder(previous, stop);
      previous = stop;
    }
  if (previous && upload_ui_.upload_all) QWidget::setTabOrder(previous, upload_ui_.upload_all);
  if (upload_ui_.upload_all && upload_ui_.result) QWidget::setTabOrder(upload_ui_.upload_all, upload_ui_.result);
  if (!spot) return;

  // The field of the same file's card; a file removed hands the keyboard to
  // the card now in its place (else the one before it), at its first field.
  QWidget* target = nullptr;
  auto same = std::find_if(cards.begin(), cards.end(), [&](QWidget* c) {
    return c->property(ENTRY_PROPERTY).value<void*>() == static_cast<const void*>(spot->entry);
  });
  if (same != cards.end()) {
    for (QWidget* stop : card_stops(*same))
      if (stop->objectName() == spot->field) target = stop;
  }
  if (!target && !cards.empty()) {
    const int at = same != cards.end() ? static_cast<int>(same - cards.begin())
                                       : std::min(spot->position, static_cast<int>(cards.size()) - 1);
    for (int i = at; !target && i < static_cast<int>(cards.size()); ++i)
      if (auto stops = card_stops(cards[static_cast<std::size_t>(i)]); !stops.empty()) target = stops.front();
    for (int i = at - 1; !target && i >= 0; --i)
      if (auto stops = card_stops(cards[static_cast<std::size_t>(i)]); !stops.empty()) target = stops.front();
  }
  if (!target) target = upload_ui_.select;
  if (!target) return;
  // Laid out now, so that the focused field is scrolled to where it is (Qt
  // would show the new cards and place them only at the loop's next turn).
  for (QWidget* card : cards) card->show();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  target->setFocus(Qt::OtherFocusReason);
}

void SetupWizard::institution_typed(QWidget* card, const UploadEntry& entry) {
  // The question which bank it is stands while no name is typed.
  if (auto* ask = card->findChild<QLabel*>(QStringLiteral("institution_question")))
    ask->setVisible(text::strip(entry.institution).empty());
  _update_upload_all();
}

void SetupWizard::guess_type_from_name(const std::shared_ptr<UploadEntry>& entry) {
  // Only for a file that tells no type; drawn after the focus went where
  // the key that left the field took it.
  if (!entry->account_type.empty() || text::strip(entry->institution).empty()) return;
  QMetaObject::invokeMethod(
      this,
      [this, entry] {
        const bool listed =
            std::any_of(_upload_files.begin(), _upload_files.end(), [&](const auto& e) { return e == entry; });
        if (!listed || !entry->account_type.empty() || text::strip(entry->institution).empty() ||
            entry->state().status != "pending")
          return;
        ledger::GuessChoice choice;
        choice.institution = entry->institution;
        const ledger::StatementGuess guess =
            guess_card(entry->header, entry->guess_rows, _upload_statement_config, _upload_held_institutions, choice);
        if (guess.account_type.empty()) return;
        take_account_type(*entry, guess);
        entry->mapping = mapping_of(guess);
        _render_upload_cards();
      },
      Qt::QueuedConnection);
}

bool SetupWizard::upload_sendable(const UploadEntry& entry) {
  const auto st = entry.state();
  return st.status == "pending" && st.error.empty() && !text::strip(entry.institution).empty() &&
         !entry.account_type.empty();
}

void SetupWizard::_update_upload_all() {
  bool sendable = false;
  for (const auto& e : _upload_files) sendable = sendable || upload_sendable(*e);
  if (upload_ui_.upload_all) upload_ui_.upload_all->setEnabled(sendable && !upload_batch_running_);
}

QWidget* SetupWizard::_build_upload_card(QWidget* parent, const std::shared_ptr<UploadEntry>& entry,
                                         std::size_t position) {
  // A long file name is shortened in the middle, never widening the card.
  auto* card = new TitledFrame(Q(entry->name), parent);
  card->setObjectName(QStringLiteral("upload_card_%1").arg(position));
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(8, 14, 8, 6);
  v->setSpacing(0);
  const auto state = entry->state();
  auto make_remove = [&] {
    auto* remove = new QPushButton(Q("Remove"), card);
    remove->setObjectName(QStringLiteral("remove"));
    remove->setAutoDefault(false);
    connect(remove, &QPushButton::clicked, this, [this, position] { _upload_remove(position); });
    return remove;
  };
  auto remove_button = [&](int above) {
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(make_remove());
    v->addSpacing(above);
    v->addLayout(row);
  };

  if (!state.error.empty()) {
    auto* error = new QLabel(Q(state.error), card);
    error->setObjectName(QStringLiteral("card_error"));
    theme::set_style(error, "Bad");
    error->setWordWrap(true);
    error->setMaximumWidth(680);
    v->addWidget(error);
    remove_button(4);
    return card;
  }
  if (state.status == "done") {
    auto* done = new QLabel(Q("Uploaded successfully"), card);
    done->setObjectName(QStringLiteral("card_done"));
    theme::set_style(done, "Good");
    v->addWidget(done);
    if (!state.notes.empty()) {
      std::string text;
      for (const auto& n : state.notes) text += (text.empty() ? "" : "\n") + n;
      auto* notes = new QLabel(Q(text), card);
      notes->setObjectName(QStringLiteral("card_notes"));
      notes->setTextFormat(Qt::PlainText);
      theme::set_style(notes, "Warn");
      notes->setWordWrap(true);
      notes->setMaximumWidth(680);
      // The card's layout asks a wrapped label for its height at its
      // widest, which is not where its lines wrap.
      notes->setMinimumHeight(notes->heightForWidth(680));
      v->addWidget(notes);
    }
    return card;
  }

  // Institution and account type.
  auto* top = new QHBoxLayout();
  top->setSpacing(0);
  v->addLayout(top);
  top->addWidget(new QLabel(Q("Institution:"), card));
  top->addSpacing(4);
  ChoiceBox* inst_box = nullptr;
  QLineEdit* inst_edit = nullptr;
  const std::vector<std::string> offered = offered_institutions(_upload_statement_config, _upload_held_institutions);
  if (!offered.empty()) {
    // The configured institutions, then those the profile holds besides
    // them, or a name typed: the server takes any institution whose columns
    // are mapped (a second bank, a credit union).
    inst_box = new ChoiceBox(card);
    inst_box->setObjectName(QStringLiteral("institution_combo"));
    // A long typed name shows its start and end while the field is left;
    // no offered name completes a typed one.
    inst_box->allowTyping(new ElidingLineEdit(inst_box));
    const std::size_t configured = _upload_statement_config.is_object() ? _upload_statement_config.size() : 0;
    // Each shown by its name, the institution itself kept as the entry's
    // value (what is sent).
    for (std::size_t i = 0; i < offered.size(); ++i) {
      if (i == configured && i > 0) inst_box->insertSeparator(inst_box->count());
      inst_box->addItem(Q(i < configured ? institution_label(offered[i]) : offered[i]), Q(offered[i]));
    }
    // Ten characters at least; it takes the row's spare width.
    inst_box->setCharacters(10);
    const int at = entry->institution.empty() ? -1 : inst_box->findData(Q(entry->institution));
    inst_box->setCurrentIndex(at);
    inst_box->setEditText(at >= 0 ? inst_box->itemText(at) : Q(entry->institution));
    inst_box->lineEdit()->setPlaceholderText(Q("or type its name"));
    top->addWidget(inst_box, 1);
    // Typed: taken as it is typed, without a new rendering (the mapping
    // stays, for the person to adjust); a configured or held name typed in
    // another case or spacing is that institution.
    connect(inst_box->lineEdit(), &QLineEdit::textEdited, inst_box, [this, entry, card](const QString& t) {
      entry->institution = resolve_institution(S(t), _upload_statement_config, _upload_held_institutions);
      institution_typed(card, *entry);
    });
    // A name typed tells the type it sets once the field is left.
    connect(inst_box->lineEdit(), &QLineEdit::editingFinished, inst_box,
            [this, entry] { guess_type_from_name(entry); });
  } else {
    inst_edit = new ElidingLineEdit(Q(entry->institution), card);
    inst_edit->setMinimumWidth(char_width(inst_edit, 10));
    inst_edit->setObjectName(QStringLiteral("institution_entry"));
    top->addWidget(inst_edit, 1);
    connect(inst_edit, &QLineEdit::textEdited, inst_edit, [this, entry, card](const QString& t) {
      entry->institution = S(t);
      institution_typed(card, *entry);
    });
    connect(inst_edit, &QLineEdit::editingFinished, inst_edit, [this, entry] { guess_type_from_name(entry); });
  }
  top->addSpacing(12);
  top->addWidget(new QLabel(Q("Account type:"), card));
  top->addSpacing(4);
  auto* type_box = new ChoiceBox(card);
  type_box->setObjectName(QStringLiteral("account_type_combo"));
  // Named as the Upload page names them; the key is the entry's value.
  int longest = 0;
  for (const auto& t : ACCOUNT_TYPES()) {
    const QString label = Q(account_type_label(t));
    type_box->addItem(label, Q(t));
    longest = std::max(longest, static_cast<int>(label.size()));
  }
  // Wide enough for the question while it stands, else for the longest name.
  const int asking = static_cast<int>(QString::fromUtf8(CHOOSE_ACCOUNT_TYPE).size());
  type_box->setCharacters(entry->account_type.empty() ? std::max(longest, asking) : longest);
  // No type yet: nothing chosen, the box saying what to do.
  if (entry->account_type.empty()) show_choice(type_box, Q(CHOOSE_ACCOUNT_TYPE));
  else if (const int at = type_box->findData(Q(entry->account_type)); at >= 0) type_box->setCurrentIndex(at);
  else show_choice(type_box, Q(account_type_label(entry->account_type)));
  top->addWidget(type_box);
  // "Remove" at the card's top right, in view with the card's first row
  // (below the preview it fell under the fold of the card list); the last
  // of the card's Tab stops.
  top->addSpacing(12);
  top->addWidget(make_remove());
  // A new institution or account type guesses the mapping afresh (the
  // card's own changes to it are dropped) and renders every card again. A
  // chosen institution sets its account type (its configured one, the one
  // whose layout the file's columns fit, or its last upload's), and one the
  // profile holds brings the columns of its last upload.
  auto rechoose = [this, entry, inst_box, inst_edit, type_box](bool institution_chosen) {
    entry->institution = resolve_institution(S(inst_box ? inst_box->currentText() : inst_edit->text()),
                                             _upload_statement_config, _upload_held_institutions);
    ledger::GuessChoice choice;
    choice.institution = entry->institution;
    // The type shown, if any: none shown is no type for the guess either.
    if (type_box->currentIndex() >= 0) choice.account_type = S(type_box->currentData().toString());
    else if (!entry->account_type.empty()) choice.account_type = entry->account_type;
    choice.type_chosen = !institution_chosen && choice.account_type.has_value();
    const ledger::StatementGuess guess =
        guess_card(entry->header, entry->guess_rows, _upload_statement_config, _upload_held_institutions, choice);
    take_account_type(*entry, guess);
    entry->mapping = mapping_of(guess);
    _render_upload_cards();
  };
  if (inst_box) connect(inst_box, &QComboBox::activated, inst_box, [rechoose](int) { rechoose(true); });
  connect(type_box, &QComboBox::activated, type_box, [rechoose](int) { rechoose(false); });

  // No bank is told by the file's columns (a header of generic names): the
  // file is sent once one is chosen or typed.
  auto add_note = [&](const std::string& text, const char* name, const char* style) {
    auto* label = new QLabel(Q(text), card);
    label->setObjectName(QLatin1String(name));
    theme::set_style(label, style);
    label->setWordWrap(true);
    v->addSpacing(4);
    v->addWidget(label);
    return label;
  };
  if (text::strip(entry->institution).empty())
    add_note("Which bank is this file from? Choose it above, or type its name.", "institution_question", "Warn");
  // What decided the account type; with none, the question and why it is
  // asked (the file is sent once a type is chosen).
  if (entry->account_type.empty()) {
    const std::string why = entry->account_type_reason.empty() ? "Choose its account type" : entry->account_type_reason;
    type_box->setAccessibleDescription(add_note(why + ".", "account_type_question", "Warn")->text());
  } else if (!entry->account_type_reason.empty() && entry->account_type_from != "chosen" &&
             entry->account_type_from != "none") {
    const std::string why = account_type_reason_text(entry->account_type, entry->account_type_reason);
    type_box->setAccessibleDescription(add_note(why, "account_type_reason", "Muted")->text());
  }
  // The columns a type reads are offered once it is chosen.
  if (entry->account_type.empty()) {
    add_preview_table(card, v, *entry);
    return card;
  }

  // The column mapping.
  auto* mapping_head = new QLabel(Q("Column mapping:"), card);
  theme::set_style(mapping_head, "WizardSubheader");
  v->addSpacing(4);
  v->addWidget(mapping_head);
  v->addSpacing(2);
  auto* grid = new QGridLayout();
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(4);
  v->addLayout(grid);
  // Money in two columns has a chooser for each in place of the amount's.
  std::vector<std::pair<const char*, const char*>> choosers = {{"Date *", "date_field"},
                                                               {"Amount *", "amount_field"},
                                                               {"Description *", "description_field"},
                                                               {"Balance", "balance_field"},
                                                               {"Category", "category_field"}};
  const bool two_columns = entry->mapping.contains("debit_field") || entry->mapping.contains("credit_field");
  if (two_columns) {
    choosers[1] = {"Money out *", "debit_field"};
    choosers.insert(choosers.begin() + 2, {"Money in *", "credit_field"});
  }
  // The amount's chooser offers money written in two columns in its place,
  // and the money out's chooser one amount column again; either choice
  // takes the columns of that kind the file's names tell.
  const std::string switch_key = two_columns ? "debit_field" : "amount_field";
  auto switch_money = [this, entry, two_columns] {
    ledger::GuessChoice choice;
    choice.institution = entry->institution;
    choice.account_type = entry->account_type;
    choice.type_chosen = true;
    const json guessed = mapping_of(
        guess_card(entry->header, entry->guess_rows, _upload_statement_config, _upload_held_institutions, choice));
    for (const char* k : {"amount_field", "debit_field", "credit_field"}) entry->mapping.erase(k);
    const std::vector<const char*> keys = two_columns ? std::vector<const char*>{"amount_field"}
                                                      : std::vector<const char*>{"debit_field", "credit_field"};
    // A guess of the other kind only (an amount where two columns are
    // asked for) is none.
    bool every = true;
    for (const char* k : keys) every = every && guessed.contains(k);
    if (every)
      for (const char* k : keys) entry->mapping[k] = guessed[k];
    _render_upload_cards();
  };
  // One side of money written in two columns chosen as the amount: what it
  // would store, below the choosers.
  auto* note = new QLabel(card);
  note->setObjectName(QStringLiteral("amount_note"));
  note->setContentsMargins(0, 4, 0, 0);
  theme::set_style(note, "Warn");
  note->setWordWrap(true);
  note->setMaximumWidth(680);
  int index = 0;
  for (const auto& [label, key] : choosers) {
    auto* cell = new QWidget(card);
    auto* cl = new QVBoxLayout(cell);
    cl->setContentsMargins(0, 2, 0, 2);
    cl->setSpacing(2);
    auto* l = new QLabel(Q(label), cell);
    l->setStyleSheet(QStringLiteral("font-size: 9pt; font-weight: normal;"));
    auto* box = new ChoiceBox(cell);
    box->setObjectName(QStringLiteral("map_%1").arg(QLatin1String(key)));
    box->addItem(Q(NONE_CHOICE));
    for (std::size_t i = 0; i < entry->header.size(); ++i)
      box->addItem(Q(i < entry->header_labels.size() ? entry->header_labels[i] : entry->header[i]),
                   Q(entry->header[i]));
    if (key == switch_key)
      box->addItem(Q(two_columns ? "One amount column" : "Money out and in, two columns"), Q(SWITCH_CHOICE));
    box->setCharacters(16);
    const json* mapped = lookup(entry->mapping, key);
    if (mapped && mapped->is_string()) {
      // By position: the header's own names may repeat.
      int found = -1;
      for (std::size_t i = 0; i < entry->header.size() && found < 0; ++i)
        if (entry->header[i] == mapped->get_ref<const std::string&>()) found = static_cast<int>(i) + 1;
      if (found > 0) box->setCurrentIndex(found);
      else show_choice(box, Q(mapped->get<std::string>()));
    } else {
      box->setCurrentIndex(0);
    }
    connect(box, &QComboBox::activated, box, [entry, box, switch_money, note, k = std::string(key)](int i) {
      if (box->itemData(i).toString() == Q(SWITCH_CHOICE)) return switch_money();
      if (i <= 0) entry->mapping.erase(k);
      else entry->mapping[k] = S(box->itemData(i).toString());
      // The note on the amount follows its column.
      if (k == "amount_field") show_amount_note(note, *entry);
    });
    cl->addWidget(l);
    cl->addWidget(box);
    grid->addWidget(cell, index / 3, index % 3, Qt::AlignLeft);
    ++index;
  }
  grid->setColumnStretch(3, 1);
  v->addWidget(note);
  show_amount_note(note, *entry);

  add_preview_table(card, v, *entry);
  return card;
}

namespace {

// The preview rows of a pending file's card.
void add_preview_table(QWidget* card, QVBoxLayout* v, const UploadEntry& e) {
  const UploadEntry* entry = &e;
  if (!entry->preview_rows.empty()) {
    auto* preview_head = new QLabel(Q("Preview:"), card);
    theme::set_style(preview_head, "WizardSubheader");
    v->addSpacing(6);
    v->addWidget(preview_head);
    v->addSpacing(2);
    const int rows = static_cast<int>(entry->preview_rows.size());
    const int cols = static_cast<int>(entry->header.size());
    auto* table = new QTableWidget(rows, cols, card);
    table->setObjectName(QStringLiteral("preview_table"));
    QStringList heads;
    for (std::size_t i = 0; i < entry->header.size(); ++i)
      heads << Q(i < entry->header_labels.size() ? entry->header_labels[i] : entry->header[i]);
    table->setHorizontalHeaderLabels(heads);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setFocusPolicy(Qt::NoFocus);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->horizontalHeader()->setMinimumSectionSize(60);
    table->horizontalHeader()->setDefaultSectionSize(100);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Wider where a heading needs more room than that, so that every
    // heading shows whole.
    table->horizontalHeader()->ensurePolished();
    for (int c = 0; c < cols; ++c)
      table->horizontalHeader()->resizeSection(c, std::max(100, table->horizontalHeader()->sectionSizeHint(c)));
    for (int r = 0; r < rows; ++r) {
      const auto& row = entry->preview_rows[static_cast<std::size_t>(r)];
      for (int c = 0; c < cols && c < static_cast<int>(row.size()); ++c)
        table->setItem(r, c, new QTableWidgetItem(Q(row[static_cast<std::size_t>(c)])));
    }
    table->verticalHeader()->setDefaultSectionSize(26);
    const int shown = std::min(rows, 4);
    table->setFixedHeight(table->horizontalHeader()->sizeHint().height() + shown * 26 +
                          table->horizontalScrollBar()->sizeHint().height() + 2 * table->frameWidth());
    v->addWidget(table);
  }
}

}  // namespace

void SetupWizard::_upload_remove(std::size_t position) {
  if (position < _upload_files.size())
    _upload_files.erase(_upload_files.begin() + static_cast<std::ptrdiff_t>(position));
  _render_upload_cards();
}

void SetupWizard::_upload_submit() {
  if (upload_batch_running_) return;
  std::vector<UploadSend> batch;
  for (const auto& e : _upload_files)
    if (upload_sendable(*e)) batch.push_back({e, e->filepath, e->name, e->institution, e->account_type, e->mapping});
  if (batch.empty()) return;
  upload_batch_running_ = true;
  // The keyboard stays with the batch: on its result line while it runs
  // (the disabled Upload All would hand it on to Back), so that the next
  // Enter never goes back a step.
  const bool had_focus = upload_ui_.upload_all && upload_ui_.upload_all->hasFocus();
  show_upload_result(QStringLiteral("Uploading %1 file(s)…").arg(batch.size()));
  if (had_focus && upload_ui_.result) upload_ui_.result->setFocus(Qt::OtherFocusReason);
  if (upload_ui_.upload_all) upload_ui_.upload_all->setEnabled(false);
  auto queue = _ui->queue();
  const bool started = start_worker([this, queue, server = server_, profile = profile_id_, batch] {
    int ok = 0, failed = 0;
    bool balance = false;
    for (const auto& send : batch) {
      json answer;
      try {
        answer = _upload_single_file(server, profile, send, /*postprocess=*/false);
      } catch (const std::exception& e) {
        answer = {{"success", false}, {"error", e.what()}};
      }
      if (json_success(answer)) {
        send.entry->set_state({"done", "", notes_of(answer)});
        ++ok;
        if (send.account_type == BALANCE_TYPE) balance = true;
      } else {
        send.entry->set_state({"error", error_of(answer), {}});
        ++failed;
      }
    }
    // One refresh for the whole batch; its answer is not read.
    if (ok > 0)
      server.post_json("/api/upload-transactions/finalize",
                       {{"include_balance_steps", balance}, {"profile_id", profile}}, std::chrono::seconds(60));
    std::string text = fmt::format("Done: {} uploaded", ok);
    if (failed > 0) text += fmt::format(", {} failed", failed);
    queue->call_soon([this, text] { upload_batch_finished(Q(text)); });
  });
  if (!started) upload_batch_finished(Q("Could not start the upload"));
}

void SetupWizard::show_upload_result(const QString& text) {
  if (!upload_ui_.result) return;
  upload_ui_.result->setText(text);
  upload_ui_.result->setFocusPolicy(text.isEmpty() ? Qt::NoFocus : Qt::TabFocus);
}

void SetupWizard::upload_batch_finished(const QString& result) {
  upload_batch_running_ = false;
  show_upload_result(result);
  _render_upload_cards();
  // Where the keyboard was left with the batch (or lost), while the step is
  // shown: Next when every file is uploaded, else the result line, beside
  // the cards that failed.
  if (!upload_ui_.result) return;
  QWidget* focused = focusWidget();
  if (focused && focused != upload_ui_.result.data() && focused != upload_ui_.upload_all.data()) return;
  bool all_done = !_upload_files.empty();
  for (const auto& e : _upload_files) all_done = all_done && e->state().status == "done";
  if (all_done) chrome_.next->setFocus(Qt::OtherFocusReason);
  else upload_ui_.result->setFocus(Qt::OtherFocusReason);
}

json SetupWizard::_upload_single_file(const ServerAddress& server, int profile_id, const UploadSend& send,
                                      bool postprocess) {
  std::string bytes;
  {
    std::ifstream in(send.filepath, std::ios::binary);
    if (!in) return {{"success", false}, {"error", fmt::format("cannot open {}: {}", send.name, std::strerror(errno))}};
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return {{"success", false}, {"error", fmt::format("reading {} failed", send.name)}};
  }
  UploadForm form;
  form.institution = send.institution;
  form.account_type = send.account_type;
  form.field_mapping = send.mapping.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
  form.postprocess = postprocess;
  form.profile_id = profile_id;
  form.file_name = send.name;
  form.file_bytes = std::move(bytes);
  const std::string boundary = random_boundary();
  const auto raw = server.post_raw("/api/upload-transactions?profile_id=" + std::to_string(profile_id),
                                   multipart_body(form, boundary), "multipart/form-data; boundary=" + boundary,
                                   std::chrono::seconds(30));
  if (raw.status == 0) return {{"success", false}, {"error", raw.failure}};
  json answer = json::parse(raw.body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object())
    return {{"success", false}, {"error", fmt::format("The server's answer was not JSON (status {})", raw.status)}};
  return answer;
}

}  // namespace corvane::wizard
