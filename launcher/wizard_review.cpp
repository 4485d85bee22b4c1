// Steps 28 and 29: the review with its rule preview, the seed, the closing
// page, and the bank-link hand-off that follows a seed with the Plaid choice.
#include <QApplication>
#include <QCursor>
#include <QPlainTextEdit>

#include "common/text.h"
#include "launcher/setup_wizard.h"
#include "launcher/theme.h"
#include "launcher/wizard_layout.h"
#include "launcher/wizard_logic.h"

namespace corvane::wizard {

using nlohmann::json;

namespace {

// Puts line breaks between the lines and none after the last; show_rule_preview adds its own.
QString joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return Q(out);
}

}  // namespace

QPlainTextEdit* SetupWizard::review_text() const { return review_text_; }

// Shows the summary at once and fetches the rule lines in the background, so the page appears
// without waiting for the server. show_rule_preview fills them in later.
void SetupWizard::_build_step_review(QVBoxLayout* body) {
  add_label(body,
            Q("Review your answers and the forecast line items we'll create. Click 'Confirm & Seed' to apply. You own "
              "this model — adjust any assumption later in Forecast Parameters."),
            nullptr, WRAP_LONG);
  auto* area = new QPlainTextEdit(body->parentWidget());
  area->setObjectName(QStringLiteral("review_text"));
  area->setReadOnly(true);
  area->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  area->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  theme::style_text(area, /*monospaced=*/true);
  // The vertical policy ignores the text's own size hint and the stretch of 1 gives the area the
  // space left over, so this minimum of about twelve lines is what keeps it readable in a small
  // window.
  area->setMinimumHeight(area->fontMetrics().lineSpacing() * 12 + 20);
  area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  body->addSpacing(8);
  body->addWidget(area, 1);
  review_text_ = area;

  // The summary ends with a loading line, which is displayed now and then popped, so that the
  // rules can take its place. review_summary must therefore never return an empty list.
  std::vector<std::string> lines = review_summary(answers_, dimension_axis_keys_);
  area->setPlainText(joined(lines));
  // Everything up to the rule section's heading stays when the rules come.
  lines.pop_back();
  review_head_ = lines;

  // Numbers this showing of the review. If the person leaves review 1 and comes back to it as 2,
  // the late answer for 1 no longer matches and is dropped.
  const int showing = ++review_showing_;
  // The request is built here, before the worker starts, so that the thread works on copies and
  // never reads answers the person may be changing. It passes the result on through the queue
  // because Qt widgets may be touched only from the GUI thread.
  const json request = {{"profile_id", profile_id_}, {"answers", answers_}, {"dimensions", dimension_axis_keys_}};
  auto queue = _ui->queue();
  start_worker([this, queue, server = server_, request, showing] {
    auto answer = server.post_json("/api/setup/preview-rules", request, std::chrono::seconds(6));
    queue->call_soon([this, showing, answer] { show_rule_preview(showing, answer); });
  });
}

void SetupWizard::show_rule_preview(int showing, const std::optional<json>& answer) {
  // Only for the review still on screen.
  if (showing != review_showing_ || !review_text_) return;
  // Starts again from the stored head and replaces the whole text, which removes the loading line.
  // A failed request arrives as an empty answer, and rule_lines accepts that too.
  std::vector<std::string> lines = review_head_;
  for (auto& l : rule_lines(answer)) lines.push_back(std::move(l));
  review_text_->setPlainText(joined(lines) + QLatin1Char('\n'));
}

// Returns true only when the server reports success; otherwise the error hook, if set, shows why.
bool SetupWizard::_submit_seed() {
  const json body = {{"profile_id", profile_id_}, {"answers", answers_}, {"dimensions", dimension_axis_keys_}};
  // The window takes no input until the seed returns.
  QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  const std::optional<json> answer = _post_json("/api/setup/seed", body, 15.0);
  QApplication::restoreOverrideCursor();
  if (!json_success(answer)) {
    std::string message = "unknown error";
    // A missing, empty or non-text message leaves "unknown error" in place.
    if (const json* m = answer ? lookup(*answer, "message") : nullptr; m && m->is_string() && !m->get_ref<const std::string&>().empty())
      message = m->get<std::string>();
    if (hooks_.error) hooks_.error(this, Q("Setup failed"), Q("Could not save setup: ") + Q(message));
    return false;
  }
  // The choice is compared without regard to case or outer blanks, so " Plaid" matches. The
  // hand-off starts only after a successful seed, and its outcome does not change the result
  // returned here.
  const json* method = lookup(answers_, "actuals_method");
  if (method && method->is_string() && text::lower(text::strip(method->get<std::string>())) == "plaid")
    start_plaid_handoff();
  return true;
}

void SetupWizard::start_plaid_handoff() {
  // A value that is missing, not whole or 0 keeps the default of 730; 90 is passed on as 90.
  long long days = 730;
  if (const json* v = lookup(answers_, "plaid_days_back"))
    if (auto n = json_whole(*v); n && *n != 0) days = *n;
  // The hand-off outlives the wizard: it keeps copies only, and opens the
  // browser through the application's opener, never the wizard's
  // dispatcher (which stops with the window).
  start_worker([server = server_, profile = profile_id_, days, open = hooks_.open_browser] {
    _plaid_handoff(server, profile, days, open);
  });
}

// Tries a refresh first and opens the connect page only if that fails or reports something not
// refreshed. It runs on a worker thread and uses its arguments alone, so the opener must be
// callable from there.
void SetupWizard::_plaid_handoff(const ServerAddress& server, int profile_id, long long days_back,
                                 const std::function<void(const std::string&)>& open_browser) {
  const auto answer = server.post_json("/api/refresh/plaid", {{"days_back", days_back}, {"profile_id", profile_id}},
                                       std::chrono::seconds(60));
  bool connect = !json_success(answer);
  if (!connect) {
    // A successful answer can still hold lines saying that an item was not refreshed; one such
    // line, in any case, is enough.
    if (const json* details = lookup(*answer, "details"); details && details->is_array())
      for (const auto& line : *details)
        if (line.is_string() && text::lower(line.get<std::string>()).find("not refreshed") != std::string::npos)
          connect = true;
  }
  // An empty opener would throw when called, so it is tested first. Whatever the opener itself
  // throws ends in the catch and does not leave the worker's function.
  if (!connect || !open_browser) return;
  try {
    open_browser(server.url("/plaid-connect"));
  } catch (...) {
  }
}

// Reads no state. Its text says that everything has been saved, so the page belongs after
// _submit_seed has returned true.
void SetupWizard::_build_step_done(QVBoxLayout* body) {
  add_label(body,
            Q("All set! Your scenarios, forecast line items, and preferences have been saved.\n"
              "\n"
              "Every assumption we created is visible in Forecast Parameters — adjust anything that doesn't match "
              "your situation.\n"
              "\n"
              "Click Close to return to the launcher and open the application.\n"
              "You can re-run guided setup any time in the launcher: Settings ▸ \"Re-run setup\"."),
            nullptr, WRAP_LONG);
}

}  // namespace corvane::wizard
