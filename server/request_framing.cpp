/*
 * Finds where a request's header ends and how its body is delimited, working on raw bytes without
 * copying the header. request_header_end locates the end; read_body_framing then walks the field
 * lines and settles on one BodyFraming kind, with one bad line making the whole header Invalid.
 * For a chunked body, ChunkedBody is a state machine fed with bytes as they arrive, which keeps
 * its place between calls and stops exactly at the body's last byte.
 */
#include "server/request_framing.h"

#include "common/text.h"

namespace corvane::server {

namespace {

constexpr std::size_t kMaxSizeLine = 4096;   // chunk size with its extensions
constexpr std::size_t kMaxTrailers = 16384;  // all trailer lines together

bool blank(char c) { return c == ' ' || c == '\t'; }

// Also drops carriage returns at the end, so a line cut at its line feed can be passed in
// directly.
std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && (blank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The header's field lines (after the request line, before the empty line),
// each without its line end, and whether that end was CRLF.
template <class Fn>
void for_each_field_line(std::string_view header, Fn&& fn) {
  // Skips the request line; without a line feed there are no field lines to visit.
  std::size_t at = header.find('\n');
  if (at == std::string_view::npos) return;
  ++at;
  while (at < header.size()) {
    std::size_t nl = header.find('\n', at);
    std::string_view line = header.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? header.size() : nl + 1;
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    // Only an empty CRLF line ends the walk. An empty line ended by a bare line feed still reaches
    // `fn`, which must therefore check `crlf` or emptiness before it reads the line's first
    // character.
    if (line.empty() && crlf) return;  // the end of the header
    fn(line, crlf);
  }
}

}  // namespace

std::size_t request_header_end(std::string_view bytes, std::size_t from) {
  // The request line ends with a line feed; the header with a line that is
  // only CRLF. A search resumes two bytes early in case the pattern straddles.
  std::size_t at = bytes.find("\n\r\n", from > 2 ? from - 2 : 0);
  // The match begins at the line feed that ends the previous line, so the header ends three bytes
  // later. For "GET / HTTP/1.1\r\nA: b\r\n\r\n" the match is at 21 and the result 24, the full
  // length.
  return at == std::string_view::npos ? std::string_view::npos : at + 3;
}

// The results are views into `header` and last only as long as its bytes do. Lines without a colon
// are skipped here, not refused as in read_body_framing.
std::vector<std::string_view> header_values(std::string_view header, std::string_view name) {
  std::vector<std::string_view> out;
  for_each_field_line(header, [&](std::string_view line, bool) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !text::equals_ci(line.substr(0, colon), name)) return;
    out.push_back(trim_blanks(line.substr(colon + 1)));
  });
  return out;
}

BodyFraming read_body_framing(std::string_view header) {
  BodyFraming f;
  bool invalid = false, has_length = false;
  int encodings = 0;
  bool chunked = false;
  for_each_field_line(header, [&](std::string_view line, bool crlf) {
    std::size_t colon = line.find(':');
    // A line ended by a bare line feed, a folded line, or blanks before the
    // colon would let two readers of the header disagree on its fields.
    if (!crlf || blank(line.front()) || colon == std::string_view::npos || colon == 0 || blank(line[colon - 1])) {
      invalid = true;
      return;
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (text::equals_ci(name, "Content-Length")) {
      // Eighteen digits stay below 2^64, so the sum below cannot overflow. Leading zeros count
      // towards the 18.
      if (value.empty() || value.size() > 18) {
        invalid = true;
        return;
      }
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') {
          invalid = true;
          return;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // Repeats are compared as numbers: "10" and "010" agree, "5" and "6" do not. A list such as
      // "5, 5" has already failed at its comma.
      if (has_length && n != f.length) invalid = true;
      has_length = true;
      f.length = n;
    } else if (text::equals_ci(name, "Transfer-Encoding")) {
      ++encodings;
      // The whole value must match, so "gzip, chunked" leaves this false and makes the framing
      // Invalid.
      chunked = text::equals_ci(value, "chunked");
    } else if (text::equals_ci(name, "Expect")) {
      f.expect_continue = text::equals_ci(value, "100-continue");
    }
  });
  const std::string_view request_line = header.substr(0, header.find('\n'));
  const bool http10 = trim_blanks(request_line).ends_with(" HTTP/1.0");
  // A length beside a transfer coding is refused rather than ranked, and so is any transfer coding
  // on an HTTP/1.0 request. A Content-Length of 0 passes every branch and keeps Kind::None.
  if (invalid || (encodings > 0 && (encodings > 1 || !chunked || has_length || http10))) {
    f.kind = BodyFraming::Kind::Invalid;
  } else if (encodings == 1) {
    f.kind = BodyFraming::Kind::Chunked;
  } else if (has_length && f.length > 0) {
    f.kind = BodyFraming::Kind::Length;
  }
  return f;
}

// Each turn handles one byte, or a run of data, according to the state. "4\r\nWiki\r\n0\r\n\r\n"
// goes through Size, SizeLf, Data, DataCr and DataLf, back to Size for the 0, then through
// TrailerStart and EndLf to Done: 14 bytes taken, 4 of them data.
std::size_t ChunkedBody::feed(std::string_view in, std::string* data) {
  std::size_t i = 0;
  auto fail = [&] {
    state_ = State::Failed;
    return i;
  };
  while (i < in.size()) {
    const char c = in[i];
    // A byte the framing requires here, then the state after it.
    auto step = [&](char want, State next) {
      if (c != want) return false;
      ++i;
      state_ = next;
      return true;
    };
    switch (state_) {
      case State::Size: {
        int h = hex_value(c);
        if (h >= 0) {
          // Fifteen hex digits are at most 60 bits, so the size fits. It starts from 0 each time
          // because Data is left only once chunk_left_ is 0; "1a" gives 1, then 1 * 16 + 10 = 26.
          if (++digits_ > 15) return fail();
          chunk_left_ = chunk_left_ * 16 + static_cast<std::uint64_t>(h);
        } else if (digits_ > 0 && (c == ';' || blank(c))) {
          state_ = State::Extension;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::SizeLf;
        } else {
          return fail();
        }
        ++line_bytes_;
        ++i;
        break;
      }
      case State::Extension:
        if (c == '\n') return fail();
        if (c == '\r') state_ = State::SizeLf;
        if (++line_bytes_ > kMaxSizeLine) return fail();
        ++i;
        break;
      case State::SizeLf:
        if (!step('\n', chunk_left_ == 0 ? State::TrailerStart : State::Data)) return fail();
        line_bytes_ = 0;
        digits_ = 0;
        break;
      case State::Data: {
        // A chunk may be spread over several calls; this takes what is there and leaves the rest
        // in chunk_left_.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, in.size() - i));
        if (data) data->append(in.data() + i, n);
        chunk_left_ -= n;
        data_bytes_ += n;
        i += n;
        if (chunk_left_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (!step('\r', State::DataLf)) return fail();
        break;
      case State::DataLf:
        if (!step('\n', State::Size)) return fail();
        break;
      case State::TrailerStart:
        if (c == '\r') {
          state_ = State::EndLf;
          ++i;
          break;
        }
        // The first byte of a trailer line is not consumed here, so that the next case checks and
        // counts it.
        state_ = State::Trailer;
        [[fallthrough]];
      case State::Trailer:
        if (c == '\n') return fail();
        if (c == '\r') state_ = State::TrailerLf;
        if (++trailer_bytes_ > kMaxTrailers) return fail();
        ++i;
        break;
      case State::TrailerLf:
        if (!step('\n', State::TrailerStart)) return fail();
        break;
      case State::EndLf:
        if (!step('\n', State::Done)) return fail();
        // Returns at once, leaving any bytes that follow the body to the caller.
        return i;
      case State::Done:
      case State::Failed:
        return i;
    }
  }
  return i;
}

}  // namespace corvane::server
