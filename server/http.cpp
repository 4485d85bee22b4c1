/*
 * Turns a raw HTTP request into values a route can use, and a route's result or failure into a
 * JSON answer. Request parses its body on first use and keeps the result, together with the
 * temporary files it writes, until it is destroyed. bind_handler looks a handler up in the route
 * index, wraps it in a profile check, failure answers and log clean-up, and stores it by name in a
 * registry guarded by a mutex, from which bound_handler hands it out. Routes therefore have to be
 * bound before they are looked up. Database helpers, storage clean-up and step timers complete the
 * set.
 */
#include "server/http.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include "common/floattext.h"
#include "common/json_nesting.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "sample/initialize_db.h"
#include "common/atomic_file.h"
#include "server/failure_cause.h"
#include "server/db_pool.h"
#include "server/log.h"
#include "server/profile_rows.h"
#include "server/request_body.h"
#include "server/request_values.h"
#include "server/state.h"

namespace corvane::server {

// ---- Request ----

std::optional<std::string> Request::query(const std::string& name) const {
  // A parameter given without a value yields empty text, while an absent one yields no value;
  // profile_id_from_request relies on that difference.
  if (!raw_.has_param(name.c_str())) return std::nullopt;
  return raw_.get_param_value(name.c_str());
}

std::string Request::path_param(std::size_t i) const {
  // Index 0 is the whole matched path and the captured groups start at 1. An index past the last
  // group gives empty text, so the caller has to check for it.
  if (i >= raw_.matches.size()) return {};
  return raw_.matches[i].str();
}

// Compares only the media type, in lower case and without parameters: "Application/Problem+JSON;
// charset=utf-8" is cut at the semicolon to "application/problem+json" and accepted by its "+json"
// ending.
bool Request::declares_json() const {
  std::string type = text::ascii_lower(raw_.get_header_value("Content-Type"));
  auto semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  std::string_view t = text::trim_ascii(type);
  if (t == "application/json") return true;
  return t.rfind("application/", 0) == 0 && t.size() > 5 && t.substr(t.size() - 5) == "+json";
}

// Parses at most once per request. No value covers three cases: the body was not declared as JSON,
// it was empty, or it could not be parsed; json_nested_too_deep and unreadable_json_body tell them
// apart.
const std::optional<json>& Request::json_body() const {
  if (!parsed_) {
    // Set before parsing, so that a body that fails is not parsed again at each call.
    parsed_ = true;
    if (declares_json() && !raw_.body.empty()) body_ = parse_request_json(raw_.body, &too_deep_);
  }
  return body_;
}

bool Request::json_nested_too_deep() const {
  // The depth flag is only set by the parse, so the parse has to come first.
  json_body();
  return too_deep_;
}

// Gives an empty object for a missing body and for a list or plain value, so callers can look
// members up without a test. The empty object is static because a reference to it is returned.
const json& Request::json_object() const {
  static const json empty = json::object();
  const auto& b = json_body();
  return b && b->is_object() ? *b : empty;
}

// ---- multipart forms ----

Request::Request(const httplib::Request& raw) : raw_(raw) {}

Request::Request(const httplib::Request& raw, std::unique_ptr<ReceivedForm> form) : raw_(raw), form_(std::move(form)) {}

// Removes the files that form_file wrote for this request, so a path taken from one of them must
// not be used after the request is gone. The error code overload keeps a failed removal from
// throwing out of the destructor.
Request::~Request() {
  for (const auto& [name, f] : files_) {
    std::error_code ec;
    std::filesystem::remove(f->path, ec);
  }
}

bool Request::is_multipart() const { return raw_.is_multipart_form_data(); }

namespace {

std::string read_whole(const std::filesystem::path& p) {
  // A file that cannot be read throws instead of passing for an empty part.
  auto text = read_file(p);
  if (!text) throw std::runtime_error("cannot read an uploaded file part");
  return *text;
}

// A new temporary upload file holding `bytes`; its path.
std::filesystem::path write_upload_file(std::string_view bytes) {
  // From here on this function owns both the descriptor and the file: each failure path below has
  // to close the one and unlink the other, since no caller knows the path yet.
  TempUpload t = create_upload_file();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked for, so the loop goes on from what is done; a call
    // interrupted by a signal is simply repeated.
    ssize_t n = ::write(t.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close and unlink, either of which may overwrite errno.
      int err = errno;
      ::close(t.fd);
      ::unlink(t.path.c_str());
      throw std::runtime_error(std::string("cannot write the temporary upload file: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can still report a write that failed late, so its result decides whether the file
  // counts as complete. The descriptor is not closed a second time.
  if (::close(t.fd) != 0) {
    int err = errno;
    ::unlink(t.path.c_str());
    throw std::runtime_error(std::string("cannot write the temporary upload file: ") + std::strerror(err));
  }
  return t.path;
}

}  // namespace

// Searches the received form when there is one, otherwise the parts the HTTP library parsed. The
// first part with the name wins, and a part held as a file is read into memory whole.
std::optional<std::string> Request::form_text(const std::string& name) const {
  if (form_) {
    for (const auto& p : form_->parts) {
      if (p.name != name) continue;
      if (p.text) return *p.text;
      return read_whole(p.file->path);
    }
    return std::nullopt;
  }
  auto it = raw_.files.find(name);
  if (it == raw_.files.end()) return std::nullopt;
  return it->second.content;
}

// Gives a part as a file on disk, writing one when its content is only in memory. The pointer
// belongs to the request and must not outlive it; null means that no part has the name.
const UploadedFile* Request::form_file(const std::string& name) const {
  // A file written by an earlier call is reused, so asking twice for one name neither writes a
  // second file nor changes the path.
  for (const auto& [part, f] : files_)
    if (part == name) return f.get();
  std::optional<std::string> text;
  auto f = std::make_unique<UploadedFile>();
  if (form_) {
    const ReceivedPart* found = nullptr;
    for (const auto& p : form_->parts)
      if (p.name == name) {
        found = &p;
        break;
      }
    if (!found) return nullptr;
    // Already on disk and owned by the received form, so it is not entered in files_, whose
    // entries the destructor deletes.
    if (found->file) return found->file.get();
    // A text part asked for as a file.
    f->filename = found->filename;
    f->content_type = found->content_type;
    f->size = found->text->size();
    f->path = write_upload_file(*found->text);
  } else {
    auto it = raw_.files.find(name);
    if (it == raw_.files.end()) return nullptr;
    f->filename = it->second.filename;
    f->content_type = it->second.content_type;
    f->size = it->second.content.size();
    f->path = write_upload_file(it->second.content);
  }
  // The entries are held by unique_ptr, so pointers handed out earlier stay valid when the vector
  // grows.
  files_.emplace_back(name, std::move(f));
  return files_.back().second.get();
}

// ---- answers ----

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void send_json(httplib::Response& res, const json& body, int status) { send_json_text(res, dump_json(body), status); }

void send_json_text(httplib::Response& res, std::string text, int status) {
  res.status = status;
  res.set_content(std::move(text), "application/json");
}

// The failure text goes to the error stream only; the client gets a fixed sentence, so no internal
// detail reaches the answer.
void answer_uncaught_failure(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
  std::fprintf(stderr, "Exception on %s %s: %s\n", req.method.c_str(), req.path.c_str(),
               failure_text(failure).c_str());
  res.status = 500;
  res.set_content("Internal Server Error", "text/plain; charset=utf-8");
}

// Whatever is neither an integer, a double nor text becomes JSON null.
json value_json(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return v.as_double();
  if (v.is_text()) return v.as_text();
  return nullptr;
}

namespace {

// A failure text may quote the request (a name, a file's header line): an
// answer carries a bounded part of it, cut at a character boundary.
constexpr std::size_t kMaxFailureText = 1000;

// Steps back over UTF-8 continuation bytes. With a limit of 1000 and a two-byte character at bytes
// 999 and 1000, byte 1000 is a continuation byte, so the cut moves to 999 and the whole character
// is dropped. The ellipsis comes on top of the limit.
std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace

void send_failure(httplib::Response& res, FailureKey key, int status, std::string_view text) {
  send_json(res, {{"success", false}, {std::string(failure_key_name(key)), bounded(text, kMaxFailureText)}}, status);
}

namespace {

// An empty field stands for the body itself. The field "target" with a list in place of an object
// reads "target must be an object, not a list".
std::string shape_text(const std::string& field, const std::string& must_be, const std::string& got) {
  if (field.empty()) return fmt::format("The body must be {}, not {}", must_be, got);
  return fmt::format("{} must be {}, not {}", field, must_be, got);
}

// 400 with the field beside the failure text.
void send_shape_failure(httplib::Response& res, FailureKey key, const BodyShapeError& e) {
  send_json(res,
            {{"success", false}, {std::string(failure_key_name(key)), bounded(e.what(), kMaxFailureText)},
             {"field", bounded(e.field(), kMaxFailureText)}},
            e.status());
}

}  // namespace

// The words complete the "not ..." half of shape_text. Booleans are named by their value, and an
// empty list is told apart from a filled one.
std::string json_kind_words(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::string: return "text";
    case json::value_t::array: return v.empty() ? "an empty list" : "a list";
    case json::value_t::object: return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "a value of another kind";
  }
}

BodyShapeError::BodyShapeError(std::string field, std::string_view must_be, const json& got)
    : BodyShapeError(std::move(field), Words{std::string(must_be), json_kind_words(got), {}}) {}

// The base class is initialised first, while field and words are still intact; only then are they
// moved into the members. A text in words.own replaces the composed sentence.
BodyShapeError::BodyShapeError(std::string field, Words words)
    : HttpFailure(400, words.own.empty() ? shape_text(field, words.must_be, words.got) : words.own),
      field_(std::move(field)),
      words_(std::move(words)) {}

BodyShapeError BodyShapeError::refused_value(std::string field, std::string text) {
  return BodyShapeError(std::move(field), Words{{}, {}, std::move(text)});
}

// Lets a reader of a nested value report its own field and a caller put the parent in front:
// "from" inside "target" gives "target.from", and "[2]" inside "items" gives "items[2]". A
// composed sentence is rebuilt with the longer path, while a refused_value text stays as it was.
BodyShapeError BodyShapeError::inside(std::string_view parent) const {
  std::string path(parent);
  if (!field_.empty() && field_.front() != '[') path += '.';
  path += field_;
  return BodyShapeError(std::move(path), words_);
}

void send_failure_with(httplib::Response& res, FailureKey key, int status, std::string_view text,
                       const json& empty_values) {
  // Copied first and then overwritten, so the caller's values can replace neither the success flag
  // nor the failure text. They have to be an object or null, because other JSON kinds cannot be
  // indexed by key.
  json body = empty_values;
  body["success"] = false;
  body[std::string(failure_key_name(key))] = bounded(text, kMaxFailureText);
  send_json(res, body, status);
}

// ---- handler registry ----

namespace {

// The mutex guards the map. The transparent comparison lets a string_view be looked up without
// building a string.
struct Registry {
  std::mutex mu;
  std::map<std::string, Handler, std::less<>> handlers;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The pointer leads into the route index and is captured by the handlers bind_handler builds, so
// the index entries have to outlive those handlers.
const RouteSpec* route_by_handler(std::string_view name) {
  for (const auto& r : route_index())
    if (r.handler == name) return &r;
  return nullptr;
}

}  // namespace

// A request that names no profile passes as profile 1; an id of 0 or below is refused with a 400
// that names the field.
std::int64_t written_profile_id(const Request& req) {
  const std::int64_t pid = profile_id_from_request(req);
  if (pid <= 0)
    throw BodyShapeError::refused_value("profile_id", fmt::format("profile_id must be a whole number above 0, not {}", pid));
  return pid;
}

// Runs from a destructor after each bound request, hence noexcept and the catch of everything: a
// failed clean-up must not disturb the answer. Without a storage failure mark it returns at once,
// so ordinary requests pay only for that test.
void give_back_log_space() noexcept {
  if (!db::take_storage_failure_mark()) return;
  try {
    if (!std::filesystem::exists(request_db_path())) return;
    auto lease = lease_connection();
    std::string why;
    if (lease->truncate_log(std::chrono::seconds(2), &why))
      print_line("[storage] The database file could not take a write; its write-ahead log was copied into it and "
                 "truncated.");
    else
      print_line("[storage] The database file could not take a write; its write-ahead log could not be truncated "
                 "now: " + why);
  } catch (...) {
  }
}

std::uintmax_t large_log_bytes() {
  // 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB. The environment variable replaces
  // it only when it holds a whole number above 0.
  constexpr std::uintmax_t kLargeLog = 64u << 20;
  const char* v = std::getenv("CORVANE_TEST_LARGE_LOG_BYTES");
  if (!v || !*v) return kLargeLog;
  auto n = integer_text(v);
  return n && *n > 0 ? static_cast<std::uintmax_t>(*n) : kLargeLog;
}

void settle_large_log() noexcept {
  try {
    const std::filesystem::path db = request_db_path();
    std::error_code ec;
    // SQLite keeps the write-ahead log beside the database under the same name with "-wal" added.
    // When there is none, the error code is set and nothing is done.
    const std::uintmax_t size = std::filesystem::file_size(db.string() + "-wal", ec);
    if (ec || size < large_log_bytes()) return;
    auto lease = lease_connection();
    std::string why;
    if (!lease->truncate_log(std::chrono::seconds(5), &why))
      print_line(fmt::format("[storage] The write-ahead log ({} MiB) was left beside the database file after the "
                             "import: {}. The stop copies it in.",
                             size >> 20, why));
  } catch (...) {
  }
}

void send_caught_failure(const Request& req, httplib::Response& res, FailureKey key, std::exception_ptr failure,
                         const json& empty_values) {
  const ClassifiedFailure cause = classify_failure(failure);
  // A value that is no object is replaced by an empty one, because fields are added by key below.
  json beside = empty_values.is_object() ? empty_values : json::object();
  // A body or query value the route cannot read names its field, as the
  // catch-all of bind_handler answers it.
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const BodyShapeError& shape) {
    beside["field"] = bounded(shape.field(), kMaxFailureText);
  } catch (...) {
  }
  // Only a failure classed as 500 is logged, and the id in the answer leads to its log entry; a
  // client's mistake gets no id.
  if (cause.status == 500) beside["failure_id"] = log_server_fault(req.method() + " " + req.path(), failure);
  send_failure_with(res, key, cause.status, cause.message, beside);
}

// Wraps from the inside out: the handler, the profile check, the failure answer, the log clean-up.
// The order matters: a profile check throws inside the failure wrapper and is answered like the
// route's own failures, and the clean-up runs after the failure has been answered. Mistakes in the
// route index or the name throw here, at binding, before any request is served.
void bind_handler(std::string_view handler_name, Handler handler) {
  const RouteSpec* route = route_by_handler(handler_name);
  if (!route) throw std::invalid_argument("no route has the handler '" + std::string(handler_name) + "'");
  // The profile rule of the index is answered as the route's own failure,
  // so such a route needs a failure key (Reads refuses only an id that reads
  // as none, which every route answers in JSON); a GET never writes.
  if (route->profile_rows != ProfileRows::None && route->profile_rows != ProfileRows::Reads &&
      route->failure_key == FailureKey::None)
    throw std::invalid_argument("the route of '" + std::string(handler_name) +
                                "' checks its profile but has no failure key");
  if ((route->profile_rows == ProfileRows::AnyId || route->profile_rows == ProfileRows::ActiveAtZero) &&
      std::find(route->methods.begin(), route->methods.end(), "GET") != route->methods.end())
    throw std::invalid_argument("the GET route of '" + std::string(handler_name) + "' may not write rows of any id");
  Handler bound = std::move(handler);
  switch (route->profile_rows) {
    case ProfileRows::None:
      break;
    case ProfileRows::Reads:
      // Read first, so that an id that reads as none is refused before the
      // handler does anything.
      bound = [inner = std::move(bound)](const Request& req, httplib::Response& res) {
        (void)profile_id_from_request(req);
        inner(req, res);
      };
      break;
    case ProfileRows::IfExists:
      // An id that is no profile (a page of another site can name any in
      // an <img>) gets nothing set up for it.
      bound = [inner = std::move(bound)](const Request& req, httplib::Response& res) {
        require_profile(profile_id_from_request(req));
        inner(req, res);
      };
      break;
    case ProfileRows::AnyId:
      // A profile id of 0 or less names no profile: the ledger modules would
      // read it as profile 1 and write there, while the caches of the id
      // asked for were refreshed, so it is refused before anything is written.
      bound = [inner = std::move(bound)](const Request& req, httplib::Response& res) {
        (void)written_profile_id(req);
        inner(req, res);
      };
      break;
    case ProfileRows::ActiveAtZero:
      // 0 is the active profile there; an id below it names no profile.
      bound = [inner = std::move(bound)](const Request& req, httplib::Response& res) {
        const std::int64_t pid = profile_id_from_request(req);
        if (pid < 0)
          throw BodyShapeError::refused_value(
              "profile_id", fmt::format("profile_id must be 0 (the active profile) or a whole number above 0, not {}", pid));
        inner(req, res);
      };
      break;
  }
  if (route->failure_key != FailureKey::None) {
    // A shape error is caught first because it brings its own status and field; the rest goes
    // through classify_failure.
    bound = [route, inner = std::move(bound)](const Request& req, httplib::Response& res) {
      try {
        inner(req, res);
      } catch (const BodyShapeError& f) {
        send_shape_failure(res, route->failure_key, f);
      } catch (...) {
        send_caught_failure(req, res, route->failure_key, std::current_exception());
      }
    };
  } else {
    // A route without a catch-all of its own (the profile and setup routes
    // among them, whose families answer under "message") still answers a
    // body it cannot read as the client's fault, in JSON.
    bound = [inner = std::move(bound)](const Request& req, httplib::Response& res) {
      // Only shape errors are answered here; another exception passes through to the caller of the
      // bound handler.
      try {
        inner(req, res);
      } catch (const BodyShapeError& f) {
        send_shape_failure(res, FailureKey::Message, f);
      }
    };
  }
  // After a request during which the file could not take a write (a full
  // disk): what the failed work left in the write-ahead log goes back to the
  // file system before the answer leaves.
  bound = [inner = std::move(bound)](const Request& req, httplib::Response& res) {
    // A destructor does the clean-up, so it also runs when the handler throws.
    struct GiveBackLogSpace {
      ~GiveBackLogSpace() { give_back_log_space(); }
    } after;
    inner(req, res);
  };
  std::lock_guard lk(registry().mu);
  // Binding a name again replaces its earlier handler.
  registry().handlers[std::string(handler_name)] = std::move(bound);
}

// The pointer is used after the lock is released. Map entries keep their address when others are
// added, but binding the same name again changes the handler behind the pointer, so binding has to
// be finished before requests are served.
const Handler* bound_handler(std::string_view handler_name) {
  std::lock_guard lk(registry().mu);
  auto it = registry().handlers.find(handler_name);
  return it == registry().handlers.end() ? nullptr : &it->second;
}

// ---- request conventions ----

std::optional<json> parse_request_json(std::string_view text, bool* too_deep) {
  // The depth is measured on the text, before any value is built from it. The flag is written on
  // success too, so a caller's old value does not linger.
  const bool deep = json_nested_deeper_than(text);
  if (too_deep) *too_deep = deep;
  if (deep) return std::nullopt;
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  // The text "null" gives a value that holds JSON null, which is not the same as no value.
  return parsed;
}

namespace {

// Follows where a JSON reader is (the key path of the value being read), to
// say where a text stopped being readable.
class JsonPathReader : public nlohmann::json_sax<json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    frames_.push_back({true, std::string(), 0});
    return true;
  }
  bool key(string_t& k) override {
    // The key stays after its value has been read, so a text that breaks between that value and
    // the next key is still placed at this key.
    frames_.back().key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    frames_.push_back({false, std::string(), 0});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) override {
    position_ = position;
    token_ = token;
    // The JSON library's error id 406 stands for a number that overflows, such as 1e999; it gets a
    // message of its own.
    overflow_ = e.id == 406;
    // False ends the reading, with the open frames left as they were for path().
    return false;
  }

  // The key path of the value being read when reading stopped ("target.from",
  // "items[2]"); empty at the top level.
  std::string path() const {
    std::string out;
    for (const auto& f : frames_) {
      if (f.object) {
        // An object was opened but no key has been read in it, so the path ends at its parent: a
        // text that breaks off right after {"a":{ gives "a".
        if (f.key.empty()) break;
        if (!out.empty()) out += '.';
        out += f.key;
      } else {
        out += fmt::format("[{}]", f.index);
      }
    }
    return out;
  }
  std::size_t position() const { return position_; }
  const std::string& token() const { return token_; }
  bool overflow() const { return overflow_; }

 private:
  // One open object or list. An object uses key; a list uses index, the number of its values
  // already finished and so the index of the one being read.
  struct Frame {
    bool object;
    std::string key;
    std::size_t index;
  };
  bool value() {
    // In {"items":[1,2,x the two finished numbers raise the index to 2, and the break at x is
    // reported as "items[2]".
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool close() {
    // The closed container is itself a finished value of its parent, so the parent's index has to
    // move on as well, and only after the pop.
    frames_.pop_back();
    return value();
  }
  std::vector<Frame> frames_;
  std::size_t position_ = 0;
  std::string token_;
  bool overflow_ = false;
};

}  // namespace

// Explains a body that json_body could not parse by reading it a second time, just to find the
// place. It gives nothing for a body that is readable, blank, not declared as JSON or nested too
// deep.
std::optional<UnreadableBody> unreadable_json_body(const Request& req) {
  if (!req.declares_json() || req.json_body() || req.json_nested_too_deep()) return std::nullopt;
  const std::string& body = req.raw().body;
  if (text::trim_ascii(body).empty()) return std::nullopt;
  JsonPathReader reader;
  if (json::sax_parse(body, &reader)) return std::nullopt;
  UnreadableBody out;
  out.field = reader.path();
  if (reader.overflow()) {
    out.message = fmt::format("The number {} in {} is too large to be read.", text::shortened(reader.token()),
                              out.field.empty() ? std::string("the body") : out.field);
  } else if (!out.field.empty()) {
    out.message = fmt::format("The body could not be read as JSON: it stops being JSON in {}, at character {}.",
                              out.field, reader.position());
  } else {
    out.message = fmt::format("The body could not be read as JSON: it stops being JSON at character {}.",
                              reader.position());
  }
  return out;
}

std::optional<std::int64_t> integer_text(std::string_view s) {
  s = text::trim_ascii(s);
  if (s.empty()) return std::nullopt;
  // The plus is taken off here and a second sign refused, so "+7" reads as 7 while "+-7" does not
  // slip through as -7.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  auto n = parse_int64(s);
  if (!n) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

namespace {

// The refusal of a profile id given as text that reads as no whole number,
// quoting at most its first 100 characters.
std::string unreadable_profile_id_text(std::string_view given) {
  const std::string_view t = text::trim_ascii(given);
  if (t.empty()) return "profile_id must be a whole number, not empty text";
  return fmt::format("profile_id must be a whole number, not \u201c{}\u201d", text::shortened(t));
}

}  // namespace

// The query comes first: with 3 in the query and 7 in the body the answer is 3, and the body's id
// is not looked at. With "abc" in the query and 7 in the body it is 7; with "abc" alone the
// request is refused.
std::int64_t profile_id_from_request(const Request& req) {
  // A query value that is no whole number gives way to the body's id.
  const std::optional<std::string> query = req.query("profile_id");
  if (query)
    if (auto n = integer_text(*query)) return *n;
  // A body's profile_id of another kind is refused: read as 1, it would act
  // on a profile the request never named.
  const json& body_id = member_of(req.json_object(), "profile_id");
  if (auto n = whole_number_value(body_id, "profile_id")) return *n;
  // An id given that reads as none (a client's "undefined", an empty
  // field, "1.5") names no profile either: profile 1 is only for a request
  // that names none at all.
  if (query) throw BodyShapeError::refused_value("profile_id", unreadable_profile_id_text(*query));
  if (body_id.is_string())
    throw BodyShapeError::refused_value("profile_id", unreadable_profile_id_text(body_id.get_ref<const std::string&>()));
  return 1;
}

std::filesystem::path request_db_path() { return db_path(); }

// A failed lookup reads as having no Sample profile.
std::optional<std::int64_t> sample_profile_id(db::Connection& conn) {
  try {
    return sample::find_sample_profile_id(conn);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Opens a connection of its own instead of leasing one, so it works for any database path. A file
// that cannot be opened throws, which request_sample_profile_id turns into no value.
std::optional<std::int64_t> sample_profile_id_in(const std::filesystem::path& db) {
  db::Connection conn(db, db::OpenMode::ReadWrite);
  return sample_profile_id(conn);
}

std::optional<std::int64_t> request_sample_profile_id() {
  try {
    return sample_profile_id_in(request_db_path());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_sample_profile(std::int64_t profile_id) {
  auto id = request_sample_profile_id();
  // False also when the Sample id could not be read, so false does not prove that the profile is
  // an ordinary one.
  return id && *id == profile_id;
}

bool profile_exists(std::int64_t profile_id) {
  // Such ids name no profile, so they are answered without a connection.
  if (profile_id <= 0) return false;
  auto lease = lease_connection();
  return profile_row_exists(*lease, profile_id);
}

void require_profile(std::int64_t profile_id) {
  if (!profile_exists(profile_id)) throw HttpFailure(404, "Profile not found");
}

// ---- timers ----

namespace {

// Prints a line when made and at each mark, with the time since the previous line and since the
// start: marks at 0.2 s and 0.5 s make the second read "+0.300s (cum 0.500s)". done only prints;
// it stops nothing.
class RequestTimer final : public StepTimer {
 public:
  RequestTimer(std::string rid, std::string op) : rid_(std::move(rid)), op_(std::move(op)) {
    t0_ = t_last_ = std::chrono::steady_clock::now();
    line("START");
  }
  void mark(std::string_view label) override { line(label); }
  void done(std::string_view label) override { line(label.empty() ? "DONE" : label); }

 private:
  void line(std::string_view label) {
    auto now = std::chrono::steady_clock::now();
    double step = std::chrono::duration<double>(now - t_last_).count();
    double total = std::chrono::duration<double>(now - t0_).count();
    // Taken before printing, so the time spent on printing counts towards the next step.
    t_last_ = now;
    print_line(fmt::format("[timing {}] +{:.3f}s (cum {:.3f}s) {} :: {}", rid_, step, total, op_, label));
  }

  std::string rid_;
  std::string op_;
  std::chrono::steady_clock::time_point t0_, t_last_;
};

std::string random_rid() {
  try {
    // One generator per thread needs no lock. Seeding it may throw, in which case a fixed text
    // stands in, so that timing never fails a request.
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> d;
    return fmt::format("{:08x}", d(gen));
  } catch (const std::exception&) {
    return "????????";
  }
}

}  // namespace

std::unique_ptr<StepTimer> make_timer(std::string_view op, const Request* req) {
  // Callers always get a timer and need not test whether timings are on.
  if (!instrument_timings()) return std::make_unique<NullTimer>();
  std::string full(op);
  // The method and path are copied into the text, so the timer keeps no reference to the request.
  if (req) full = fmt::format("{} {} {}", op, req->method(), req->path());
  return std::make_unique<RequestTimer>(random_rid(), std::move(full));
}

}  // namespace corvane::server
