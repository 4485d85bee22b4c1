// Program entry: with --server the API server runs in this process (before
// any Qt object exists); otherwise the desktop launcher window.
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/resources.h"
#include "launcher/entry.h"
#include "launcher/gui.h"
#include "server/serve.h"

int main(int argc, char** argv) {
  corvane::launcher::EntryRoles roles;
  roles.server = [](std::vector<std::string>& args) {
    // The server rebuilds forecasts again and again; keep their memory.
    corvane::tune_allocator_for_repeated_rebuilds();
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    corvane::server::ServeOptions options;
    options.self_command = {corvane::resources::executable_path().string(), "--server"};
    return corvane::server::serve_main(static_cast<int>(args.size()), cargs.data(), options);
  };
  roles.launcher = [](const std::string& program_name) {
    return corvane::launcher::launcher_main(program_name.c_str());
  };
  return corvane::launcher::app_entry(std::vector<std::string>(argv, argv + argc), roles);
}
