/*
 * Takes in a request body piece by piece, counts it against a limit and reports the result as a
 * ReceivedBody. body_limit_of picks the limit by route; receive_body then either appends a plain
 * body to the caller's string or builds a ReceivedForm, whose file parts are written to files from
 * create_upload_file as data arrives. The callbacks share one result and one open descriptor: a
 * callback that stops the reading sets the outcome first, and a stop with no outcome set counts as
 * unreadable.
 */
#include "server/request_body.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "server/leftovers.h"

namespace corvane::server {

std::uint64_t body_limit_of(const RouteSpec* route) {
  // Statement files can be large; every other route takes a small JSON body.
  if (route && route->handler == "upload_transactions") return kUploadBodyLimit;
  return kJsonBodyLimit;
}

// Picks the largest unit that divides evenly, so nothing is rounded: 3072 gives "3 KiB", while
// 1536 stays "1536 bytes".
std::string limit_text(std::uint64_t bytes) {
  if (bytes % (1ull << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes % (1ull << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// The call writes the chosen name into `tmpl`, and its 4 is the length of the ".csv" kept after
// the X's. The caller must close the descriptor and remove the file.
TempUpload create_upload_file() {
  std::string tmpl = upload_file_template(upload_temp_dir());
  // mkstemps creates the file with mode 0600 and O_EXCL.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("cannot create a temporary upload file: ") + std::strerror(errno));
  return {fd, tmpl};
}

ReceivedForm::~ReceivedForm() {
  for (const auto& p : parts) {
    if (!p.file) continue;
    // With an error code the removal reports failure without throwing, as a destructor needs.
    std::error_code ec;
    std::filesystem::remove(p.file->path, ec);
  }
}

namespace {

bool write_all(int fd, const char* data, std::size_t n, std::string& failure) {
  std::size_t done = 0;
  // One write may take only part of the data, so the rest is offered again; an interrupted call is
  // simply repeated.
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failure = std::string("cannot write the temporary upload file: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

ReceivedBody receive_body(const httplib::Request& req, const httplib::ContentReader& content, std::uint64_t limit,
                          std::string& body) {
  ReceivedBody r;
  auto too_large = [&](std::uint64_t applied, const char* what) {
    r.outcome = BodyOutcome::TooLarge;
    r.limit = applied;
    r.limited = what;
  };
  auto over_limit = [&](std::size_t n) {
    // The piece that crosses the limit is counted but not stored; a body of exactly `limit` bytes
    // passes.
    r.bytes += n;
    if (r.bytes <= limit) return false;
    too_large(limit, "The request body");
    return true;
  };

  if (!req.is_multipart_form_data()) {
    bool ok = content([&](const char* data, std::size_t n) {
      if (over_limit(n)) return false;
      body.append(data, n);
      return true;
    });
    if (!ok && r.outcome == BodyOutcome::Complete) {
      r.outcome = BodyOutcome::Unreadable;
      r.failure = "the request body could not be read";
    }
    return r;
  }

  auto form = std::make_unique<ReceivedForm>();
  int fd = -1;
  std::uint64_t text_bytes = 0;
  // Runs before each new part and once after the last; resetting `fd` makes a repeated call
  // harmless.
  auto finish_file = [&] {
    if (fd < 0) return true;
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && r.outcome == BodyOutcome::Complete) {
      r.outcome = BodyOutcome::NotStored;
      r.failure = std::string("cannot write the temporary upload file: ") + std::strerror(errno);
      return false;
    }
    return true;
  };
  bool ok = content(
      [&](const httplib::MultipartFormData& header) {
        if (!finish_file()) return false;
        ReceivedPart part;
        part.name = header.name;
        part.filename = header.filename;
        part.content_type = header.content_type;
        if (header.filename.empty()) {
          // An engaged empty string marks a text part even when no data follows.
          part.text.emplace();
        } else {
          try {
            TempUpload t = create_upload_file();
            fd = t.fd;
            part.file = std::make_unique<UploadedFile>();
            part.file->filename = header.filename;
            part.file->content_type = header.content_type;
            part.file->path = t.path;
          } catch (const std::exception& e) {
            r.outcome = BodyOutcome::NotStored;
            r.failure = e.what();
            return false;
          }
        }
        form->parts.push_back(std::move(part));
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (over_limit(n) || form->parts.empty()) return false;
        ReceivedPart& part = form->parts.back();
        if (part.text) {
          // The sum runs over all text parts: two fields of 600 KiB each exceed 1 MiB together.
          text_bytes += n;
          if (text_bytes > kFormTextLimit) {
            too_large(kFormTextLimit, "The text of the form's fields");
            return false;
          }
          part.text->append(data, n);
          return true;
        }
        if (!write_all(fd, data, n, r.failure)) {
          r.outcome = BodyOutcome::NotStored;
          return false;
        }
        part.file->size += n;
        return true;
      });
  // Must precede the check below, since a failed close can still turn Complete into NotStored.
  finish_file();
  if (!ok && r.outcome == BodyOutcome::Complete) {
    r.outcome = BodyOutcome::Unreadable;
    r.failure = "the multipart form could not be read";
  }
  // Handed over after failures too, so the form's destructor removes partly written files.
  r.form = std::move(form);
  return r;
}

}  // namespace corvane::server
