// Step 27: the scenario dimensions.
#include "launcher/setup_wizard.h"
#include "launcher/wizard_layout.h"

namespace corvane::wizard {

void SetupWizard::_build_step_axis_assignment(QVBoxLayout* body) {
  add_label(body,
            Q("Each dimension you keep becomes its own dropdown at the top of the forecast page, and the scenario "
              "analysis table shows every combination of them. You can keep up to 5.\n"
              "Drag a chip between the columns to add or remove a dimension."),
            nullptr, WRAP_LONG);
}

SetupWizard::Check SetupWizard::_validate_dimensions() const {
  const auto count = dimension_axis_keys_.size();
  if (count > static_cast<std::size_t>(MAX_DIMENSIONS))
    return QStringLiteral("You can use at most %1 scenario dimensions (%2 selected). Move some back to 'Not used'.")
        .arg(MAX_DIMENSIONS)
        .arg(count);
  return std::nullopt;
}

}  // namespace corvane::wizard
