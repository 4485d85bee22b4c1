// Step 26: statement files.
#include "common/text.h"
#include "launcher/setup_wizard.h"
#include "launcher/wizard_layout.h"

namespace corvane::wizard {

void SetupWizard::_build_step_statement_upload(QVBoxLayout* body) {
  add_label(body,
            Q("You chose to connect via Plaid (or skip). You can always upload statements later from the main "
              "application.\n\nClick Next to continue."),
            nullptr, WRAP_LONG);
}

}  // namespace corvane::wizard
