/*
 * Gives setup wizard tests a scripted HTTP server, scripted dialogs, and ways to find and operate
 * widgets as a user would. The server stores each request, picks a handler under its lock, runs it
 * unlocked, and may hold the answer back until release() or a time limit. Dialog hooks write to a
 * shared WizardPrompts and take file answers from its queue.
 */
#include "support/wizard_test_support.h"

#include <QLabel>
#include <QTest>

#include <httplib.h>
#include <sys/socket.h>

#include <stdexcept>

#include "support/launcher_test_support.h"

namespace corvane::testing {

// Each part is compared from its start with the "=" included: in "a=1&ab=2", "ab" gives "2" and
// "b" gives "". The first match wins, and a missing name looks the same as an empty value.
std::string StandInServer::Request::param(const std::string& name) const {
  const std::string key = name + "=";
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const auto end = query.find('&', pos);
    const std::string part = query.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (part.rfind(key, 0) == 0) return part.substr(key.size());
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

StandInServer::StandInServer() : server_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query += (r.query.empty() ? "" : "&") + k + "=" + v;
    r.body = req.body;
    r.content_type = req.get_header_value("Content-Type");
    for (const auto& [name, file] : req.files) r.parts[name] = {file.filename, file.content, file.content_type};
    Handler h;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      // The handler is copied and called after the lock is released, so it can call requests() or
      // route() without a deadlock, and a slow one does not hold up other requests.
      h = handler_;
      // An exact path match replaces the general handler. The loop runs to the end, so the route
      // added last for a path wins.
      for (const auto& [path, handler] : routes_)
        if (path == r.path) h = handler;
    }
    Answer a = h ? h(r) : Answer{};
    if (a.stall.count() > 0) {
      std::unique_lock lk(mu_);
      // The condition is tested before waiting, so after release() a stall ends at once.
      cv_.wait_for(lk, a.stall, [this] { return released_; });
    }
    res.status = a.status;
    res.set_content(a.body, a.content_type.c_str());
  };
  server_->Post(".*", serve);
  server_->Get(".*", serve);
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server_->set_payload_max_length(64 * 1024 * 1024);
  // The system picks the port while binding it, so tests running side by side cannot choose the
  // same one.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the stand-in server");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The stalled handlers are released first; otherwise stopping and joining could last as long as
// their stall.
StandInServer::~StandInServer() {
  release();
  server_->stop();
  thread_.join();
}

std::string StandInServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Applies to requests that pick their handler after this; those already being served keep their
// copy.
void StandInServer::set_handler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

void StandInServer::route(const std::string& path, std::function<Answer(const Request&)> h) {
  std::lock_guard lk(mu_);
  routes_.emplace_back(path, std::move(h));
}

std::vector<StandInServer::Request> StandInServer::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<StandInServer::Request> StandInServer::requests_to(const std::string& path) {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void StandInServer::release() {
  {
    // Setting the flag under the lock keeps a handler from missing the wake-up between its test
    // and its wait.
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> WizardPrompts::browser_urls() {
  std::lock_guard lk(mu_);
  return urls_;
}

void WizardPrompts::add_browser_url(const std::string& url) {
  std::lock_guard lk(mu_);
  urls_.push_back(url);
}

wizard::WizardHooks recording_hooks(const std::shared_ptr<WizardPrompts>& prompts) {
  wizard::WizardHooks h;
  auto message = [prompts](const char* kind) {
    return [prompts, kind](QWidget*, const QString& title, const QString& text) {
      prompts->messages.push_back({kind, title, text});
    };
  };
  h.warning = message("warning");
  h.information = message("information");
  h.error = message("error");
  h.open_files = [prompts](QWidget*, const QString& title, const QString&) {
    prompts->chooser_titles.push_back(title);
    // An empty queue gives an empty list, just as a cancelled file dialog does.
    if (prompts->file_answers.empty()) return QStringList();
    QStringList a = prompts->file_answers.front();
    prompts->file_answers.pop_front();
    return a;
  };
  h.open_browser = [prompts](const std::string& url) { prompts->add_browser_url(url); };
  return h;
}

// The text must match exactly, a mnemonic "&" included: "Next" does not find "&Next". Hidden
// buttons are found too.
QAbstractButton* button_with_text(QWidget* root, const QString& text) {
  if (!root) return nullptr;
  for (auto* b : root->findChildren<QAbstractButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Includes hidden labels; a null root gives an empty string.
QString label_texts(QWidget* root) {
  QStringList parts;
  if (root)
    for (auto* l : root->findChildren<QLabel*>()) parts << l->text();
  return parts.join(QLatin1Char('\n'));
}

QGroupBox* upload_card(const wizard::SetupWizard* wizard, int position) {
  QWidget* list = wizard ? wizard->upload_widgets().card_list.data() : nullptr;
  if (!list) return nullptr;
  for (auto* c : list->findChildren<QGroupBox*>(QStringLiteral("upload_card_%1").arg(position)))
    if (c->isVisible()) return c;
  return nullptr;
}

void type_into(QLineEdit* entry, const QString& text) {
  entry->setFocus();
  entry->selectAll();
  // Typing an empty string sends no keys, so the selected text is deleted with Backspace instead.
  if (text.isEmpty()) QTest::keyClick(entry, Qt::Key_Backspace);
  else QTest::keyClicks(entry, text);
}

void type_into_spin(QWidget* spin, const QString& text) {
  auto* edit = spin->findChild<QLineEdit*>();
  if (!edit) throw std::runtime_error("the spin box has no text field");
  type_into(edit, text);
}

// Looks for the shown text first, then for the entry's data. setCurrentIndex() does not emit
// activated(), which Qt sends for a user's choice, so it is emitted by hand.
void choose(QComboBox* box, const QString& text) {
  int i = box->findText(text);
  if (i < 0) i = box->findData(text);
  if (i < 0) throw std::runtime_error("no such entry: " + text.toStdString());
  box->setCurrentIndex(i);
  emit box->activated(i);
}

// Waits through the event loop, so queued calls to this thread still run meanwhile.
bool wait_for_wizard_workers(std::chrono::milliseconds limit) {
  return wait_until([] { return wizard::wizard_workers_running() == 0; }, limit);
}

}  // namespace corvane::testing
