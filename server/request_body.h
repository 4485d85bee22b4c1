// Reading request bodies under a size limit. A multipart form's file parts go
// straight to private temporary files as they arrive; its text parts and any
// other body are kept in memory. Used by the HTTP application (server/app.cpp)
// for every route that takes a body.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http.h"

namespace corvane::server {

// Largest body of a JSON route, and of a statement upload.
inline constexpr std::uint64_t kJsonBodyLimit = 1ull << 20;
inline constexpr std::uint64_t kUploadBodyLimit = 256ull << 20;
// Largest sum of a form's text parts (they are kept in memory).
inline constexpr std::uint64_t kFormTextLimit = 1ull << 20;

// The body limit of a route (null: a path no route serves).
std::uint64_t body_limit_of(const RouteSpec* route);
// "1 MiB", "256 MiB".
std::string limit_text(std::uint64_t bytes);

// A multipart form as received. File parts (a part with a file name) lie in
// temporary files that are removed with the form.
struct ReceivedPart {
  std::string name;
  std::string filename;  // as sent; empty for a text part
  std::string content_type;
  std::optional<std::string> text;     // a text part (no file name)
  std::unique_ptr<UploadedFile> file;  // a file part
};

class ReceivedForm {
 public:
  ReceivedForm() = default;
  ReceivedForm(const ReceivedForm&) = delete;
  ReceivedForm& operator=(const ReceivedForm&) = delete;
  ~ReceivedForm();
  std::vector<ReceivedPart> parts;
};

enum class BodyOutcome {
  Complete,
  TooLarge,    // over the limit; the rest was left unread
  Unreadable,  // malformed, or the client stopped sending
  NotStored,   // a file part could not be written (the failure is ours)
};

struct ReceivedBody {
  BodyOutcome outcome = BodyOutcome::Complete;
  std::uint64_t bytes = 0;              // received
  // TooLarge: the limit that applied, and what it limits ("The request body",
  // "The text of the form's fields").
  std::uint64_t limit = 0;
  std::string limited;
  std::unique_ptr<ReceivedForm> form;   // multipart requests
  std::string failure;                  // why it was unreadable or not stored
};

// Reads the body of `req` through `content`, at most `limit` bytes. A plain
// body lands in `body`; a multipart form in the result's `form`.
ReceivedBody receive_body(const httplib::Request& req, const httplib::ContentReader& content, std::uint64_t limit,
                          std::string& body);

// A new file "corvane-upload-<pid>-XXXXXX.csv" (mode 0600) in the system's
// temporary folder, open for writing; throws when it cannot be made.
struct TempUpload {
  int fd = -1;
  std::filesystem::path path;
};
TempUpload create_upload_file();

}  // namespace corvane::server
