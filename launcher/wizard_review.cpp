// Steps 28 and 29: the review, the seed and the closing page.
#include <QApplication>
#include <QCursor>

#include "launcher/setup_wizard.h"
#include "launcher/wizard_layout.h"

namespace corvane::wizard {

using nlohmann::json;

void SetupWizard::_build_step_review(QVBoxLayout* body) {
  add_label(body,
            Q("Review your answers and the forecast line items we'll create. Click 'Confirm & Seed' to apply. You own "
              "this model — adjust any assumption later in Forecast Parameters."),
            nullptr, WRAP_LONG);
}

bool SetupWizard::_submit_seed() {
  json body = {{"profile_id", profile_id_}, {"answers", answers_}, {"dimensions", dimension_axis_keys_}};
  std::optional<json> answer;
  {
    // The window takes no input until the seed returns.
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    answer = _post_json("/api/setup/seed", body, 15.0);
    QApplication::restoreOverrideCursor();
  }
  if (!json_success(answer)) {
    std::string message = "unknown error";
    if (answer && answer->is_object()) {
      auto it = answer->find("message");
      if (it != answer->end() && it->is_string() && !it->get<std::string>().empty()) message = it->get<std::string>();
    }
    if (hooks_.error) hooks_.error(this, Q("Setup failed"), Q("Could not save setup: ") + Q(message));
    return false;
  }
  return true;
}

void SetupWizard::_build_step_done(QVBoxLayout* body) {
  add_label(body,
            Q("All set! Your scenarios, forecast line items, and preferences have been saved.\n"
              "\n"
              "Every assumption we created is visible in Forecast Parameters — adjust anything that doesn't match "
              "your situation.\n"
              "\n"
              "Click Close to return to the launcher and open the application.\n"
              "You can re-run guided setup any time from the 'Re-run Setup' menu."),
            nullptr, WRAP_LONG);
}

}  // namespace corvane::wizard
