// Helpers for the setup wizard's tests: a programmable stand-in server, hooks
// that record instead of opening dialogs, and widget look-ups.
#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/setup_wizard.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace corvane::testing {

// An HTTP server on 127.0.0.1 (a free port) that records every request and
// answers through a handler the test sets; without one it answers
// {"success": true}.
class StandInServer {
 public:
  struct Part {
    std::string filename, content, content_type;
  };
  struct Request {
    std::string method, path, query, body, content_type;
    std::map<std::string, Part> parts;  // of a multipart form, by name
    std::string param(const std::string& name) const;  // of the query
  };
  struct Answer {
    int status = 200;
    std::string body = R"({"success": true})";
    std::string content_type = "application/json";
    // Held back this long, or until release() (0: none).
    std::chrono::milliseconds stall{0};
  };
  using Handler = std::function<Answer(const Request&)>;

  StandInServer();
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  void set_handler(Handler h);
  // Answers `path` (any method) with `answer`; other paths keep the handler.
  void route(const std::string& path, std::function<Answer(const Request&)> h);
  std::vector<Request> requests();
  std::vector<Request> requests_to(const std::string& path);
  // Ends every stall at once.
  void release();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Handler handler_;
  std::vector<std::pair<std::string, Handler>> routes_;
  std::vector<Request> requests_;
};

// What the wizard's hooks were asked; dialogs are answered at once. Safe to
// use from the hand-off's thread (browser addresses).
struct WizardPrompts {
  struct Message {
    std::string kind;  // "warning", "information", "error"
    QString title, text;
  };
  std::vector<Message> messages;
  std::vector<QString> chooser_titles;
  std::deque<QStringList> file_answers;  // taken from the front; empty: cancel

  std::vector<std::string> browser_urls();
  void add_browser_url(const std::string& url);

 private:
  std::mutex mu_;
  std::vector<std::string> urls_;
};
wizard::WizardHooks recording_hooks(const std::shared_ptr<WizardPrompts>& prompts);

// The widget named `name` inside `root` (nullptr when there is none).
template <typename T>
T* named(QWidget* root, const QString& name) {
  return root ? root->findChild<T*>(name) : nullptr;
}
// The button among `root`'s children whose text is `text`.
QAbstractButton* button_with_text(QWidget* root, const QString& text);
// Every label text inside `root`, in creation order, joined by "\n".
QString label_texts(QWidget* root);
// The upload step's card of the file at `position` that is on screen (cards
// being replaced are hidden until they go); nullptr when there is none.
QGroupBox* upload_card(const wizard::SetupWizard* wizard, int position);

// Types `text` into the entry as the person would (replacing what it holds).
void type_into(QLineEdit* entry, const QString& text);
// Types into a spin box's text field.
void type_into_spin(QWidget* spin, const QString& text);
// Chooses the entry shown as `text` (else the entry whose value is `text`)
// of a combobox as the person would.
void choose(QComboBox* box, const QString& text);

// Waits (running the event loop) until no wizard worker runs.
bool wait_for_wizard_workers(std::chrono::milliseconds limit = std::chrono::seconds(90));

}  // namespace corvane::testing
