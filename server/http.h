// What route handlers share: the request wrapper, JSON answers and failure
// shapes, the request profile, request timers and the handler registry.
// Heavy (cpp-httplib, nlohmann json): include it only from route modules.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_nesting.h"
#include "common/step_timer.h"
#include "server/log.h"
#include "server/routes.h"

namespace corvane {
class Value;
}

namespace corvane::db {
class Connection;
}

namespace corvane::server {

using json = nlohmann::json;

class ReceivedForm;

// A file part of a multipart form. Its bytes lie in a temporary file of the
// system's temporary folder (mode 0600, name ending ".csv"), which is removed
// when the request ends. The client's file name is only data: never use it in
// a path or a log line.
struct UploadedFile {
  std::string filename;  // as sent; may be empty
  std::string content_type;
  std::filesystem::path path;
  std::uintmax_t size = 0;
};

// One request as the handlers see it. The JSON body is parsed at most once.
class Request {
 public:
  explicit Request(const httplib::Request& raw);
  // A request whose multipart form was received as it arrived (file parts
  // already in their temporary files); the form's files go with the request.
  Request(const httplib::Request& raw, std::unique_ptr<ReceivedForm> form);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  const httplib::Request& raw() const { return raw_; }
  const std::string& method() const { return raw_.method; }
  // The decoded path without the query string.
  const std::string& path() const { return raw_.path; }
  // The first value of a query parameter.
  std::optional<std::string> query(const std::string& name) const;
  // A captured path segment of the route ("<rule_id>"), 1-based.
  std::string path_param(std::size_t i) const;

  // Whether the body is declared with the JSON media type
  // (application/json, or application/<something>+json).
  bool declares_json() const;
  // The body as JSON when it is declared JSON and parses; nullopt otherwise
  // (a body of another type is never read as JSON, nor one nested deeper
  // than kMaxJsonNesting).
  const std::optional<json>& json_body() const;
  // Whether the body is declared JSON and nested deeper than kMaxJsonNesting
  // (the HTTP application refuses such a request before its route runs).
  bool json_nested_too_deep() const;
  // The body when it is a JSON object, else an empty object.
  const json& json_object() const;

  // ---- multipart forms ----
  bool is_multipart() const;
  // The text of the first part named `name`, or nullopt when there is none.
  std::optional<std::string> form_text(const std::string& name) const;
  // The first part named `name` as a file, or null when there is none.
  // Throws when its temporary file cannot be written.
  const UploadedFile* form_file(const std::string& name) const;

 private:
  const httplib::Request& raw_;
  std::unique_ptr<ReceivedForm> form_;
  mutable bool parsed_ = false;
  mutable bool too_deep_ = false;
  mutable std::optional<json> body_;
  // Parts written out so far, by part name.
  mutable std::vector<std::pair<std::string, std::unique_ptr<UploadedFile>>> files_;
};

using Handler = std::function<void(const Request&, httplib::Response&)>;

// Binds the handler named in the route index. Routes with a failure key get
// a catch-all: an exception is answered with `success` false and the status
// and text classify_failure (server/failure_cause.h) gives it under the
// route's key; a server fault's answer adds `failure_id`, the id of the line
// in the server's log that holds the whole failure. The route's profile rule (ProfileRows) is checked before the
// handler runs. After every request during which a storage failure was
// raised, give_back_log_space runs before the answer is sent. Throws
// std::invalid_argument for a name the index lacks, or a route whose
// profile rule it cannot apply.
void bind_handler(std::string_view handler_name, Handler handler);
// When a storage failure (a full disk) was raised since the last call: the
// database's write-ahead log is copied into the file and truncated, so that
// what the failed work wrote there goes back to the file system, and a line
// says so. Never throws.
void give_back_log_space() noexcept;
// After a large import (a statement upload with its refresh, a deferred
// refresh, a copy of another profile's rows): when the database's
// write-ahead log has grown past large_log_bytes(), it is copied into the
// file and truncated, so that the file alone holds the import and the disk
// does not hold it twice. Waits a few seconds at most for other
// connections' reads and writes (the log then stays until a later import or
// the stop). Never throws.
void settle_large_log() noexcept;
// 64 MiB, or the test setting CORVANE_TEST_LARGE_LOG_BYTES (a whole number
// above 0), so that a test can see a small import settle the log.
std::uintmax_t large_log_bytes();
// The bound handler of a route, or null.
const Handler* bound_handler(std::string_view handler_name);

// JSON answer: keys of every object in ascending order, non-finite numbers as
// null, invalid UTF-8 replaced.
std::string dump_json(const json& value);
void send_json(httplib::Response& res, const json& body, int status = 200);
// A cell as JSON (non-finite reals stay reals: the writer sends them as null).
json value_json(const Value& v);
// {"success": false, <key>: text}.
void send_failure(httplib::Response& res, FailureKey key, int status, std::string_view text);
// The same with the empty values of success keys beside the failure (as
// {"profiles": []}), so that a client can still draw an empty view.
void send_failure_with(httplib::Response& res, FailureKey key, int status, std::string_view text,
                       const json& empty_values);
// A failure, answered as the catch-all of bind_handler answers one (the
// status and text classify_failure gives it; for a server fault the id of
// its line in the log under `failure_id`), with the empty values of success
// keys beside it. For a handler that catches its failures itself.
void send_caught_failure(const Request& req, httplib::Response& res, FailureKey key, std::exception_ptr failure,
                         const json& empty_values = json::object());
// JSON text from a request (a body, a form field, a query value): nullopt when
// it is not JSON or nests deeper than kMaxJsonNesting (`too_deep` then says
// which).
std::optional<json> parse_request_json(std::string_view text, bool* too_deep = nullptr);
// Why a body declared JSON could not be read: the key path of the value
// where reading stopped ("value", "target.from"; empty at the top level) and
// the reason in plain words, quoting at most the first 100 characters.
struct UnreadableBody {
  std::string field;
  std::string message;
};
// None when the body is not declared JSON, is empty, was read, or nests too
// deep (the HTTP application refuses that before the route runs).
std::optional<UnreadableBody> unreadable_json_body(const Request& req);

// A decimal integer with an optional sign, blanks around it allowed.
std::optional<std::int64_t> integer_text(std::string_view s);

// The HTTP layer's answer to a failure that a handler leaves uncaught: a
// plain 500 page (never the failure text), the failure on the error stream.
void answer_uncaught_failure(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure);
// An answer already written as JSON text, the way dump_json writes it.
void send_json_text(httplib::Response& res, std::string text, int status = 200);

// Raised by handlers for bad input they answer with a status of their own.
class HttpFailure : public std::runtime_error {
 public:
  HttpFailure(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Raised by the readers of request bodies (server/request_values.h) for a
// body, or a member of one, of a kind the route cannot read: the client's
// fault, status 400, its text naming the field and what it must be
// ("answers must be an object, not text"). Every route answers it in its
// JSON failure form with the field's key path under `field` (bind_handler),
// also a route without a failure key of its own.
class BodyShapeError : public HttpFailure {
 public:
  // `field`: the key path of the member ("items[2].account"); empty for the
  // body itself. `must_be`: what it must be ("text", "a list").
  BodyShapeError(std::string field, std::string_view must_be, const json& got);
  // A member of the right kind whose value the route cannot take, refused
  // with a sentence of the route's own (`text`) naming no key path.
  static BodyShapeError refused_value(std::string field, std::string text);
  const std::string& field() const { return field_; }
  // The same failure of a member read inside the value at `parent` (a key
  // path: "items[2]").
  BodyShapeError inside(std::string_view parent) const;

 private:
  struct Words {
    std::string must_be;
    std::string got;
    std::string own;  // the route's own sentence, when it has one
  };
  BodyShapeError(std::string field, Words words);
  std::string field_;
  Words words_;
};

// What a JSON value is, in the words a failure text uses: "text", "a list",
// "an empty list", "an object", "a number", "true", "false", "null".
std::string json_kind_words(const json& v);

// Runs `read` on a member of a body at the key path `path`; a member of it
// of the wrong shape is named under that path.
template <class Read>
decltype(auto) read_inside(std::string_view path, Read&& read) {
  try {
    return read();
  } catch (const BodyShapeError& e) {
    throw e.inside(path);
  }
}

// ---- request conventions ----

// The request profile: the query value `profile_id` when it reads as an
// integer, else the JSON body's `profile_id` (a whole number:
// whole_number_value, server/request_values.h; BodyShapeError for one of
// another kind), else 1 for a request that names no profile at all. A
// `profile_id` given that reads as no whole number (the query's "abc", ""
// or "1.5" with no body id beside it, the body's blank text) is refused
// (BodyShapeError naming `profile_id`): it would act on profile 1. Zero
// and negative ids are returned as they are.
std::int64_t profile_id_from_request(const Request& req);
// The request profile of a route that writes its rows: BodyShapeError
// (400 naming `profile_id`) for an id of 0 or less. The routes the index
// marks ProfileRows::AnyId are refused such ids before their handler runs
// (bind_handler).
std::int64_t written_profile_id(const Request& req);
// The database file of every request.
std::filesystem::path request_db_path();
// The Sample profile's id (name "Sample" without regard to case), or nullopt
// when there is none or the lookup fails.
std::optional<std::int64_t> sample_profile_id(db::Connection& conn);
// The same read through a connection of its own to the database file `db`
// (throws when the file cannot be opened).
std::optional<std::int64_t> sample_profile_id_in(const std::filesystem::path& db);
// The Sample profile's id in the request database; nullopt also when the
// file cannot be opened.
std::optional<std::int64_t> request_sample_profile_id();
bool is_sample_profile(std::int64_t profile_id);
// Whether the profiles table holds the id (false for 0 or less); a lookup
// that fails throws, so that it is answered as a failure (500), never as a
// missing profile.
bool profile_exists(std::int64_t profile_id);
// Throws HttpFailure 404 "Profile not found" unless the profile exists (a
// failed lookup is thrown as it is). The routes the index marks
// ProfileRows::IfExists are checked so before their handler runs
// (bind_handler), so a read of an id that is no profile stores nothing.
void require_profile(std::int64_t profile_id);

// A request timer: prints "[timing {rid}] +{step}s (cum {total}s) {op} :: {label}"
// lines with --debug, does nothing otherwise. `req` may be null outside a
// request.
std::unique_ptr<StepTimer> make_timer(std::string_view op, const Request* req);

}  // namespace corvane::server
