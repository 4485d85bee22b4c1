// Where a request ends: the end of its header, and how its body is delimited
// (Content-Length or chunked transfer coding). The connection layer
// (server/event_server.h) reads every request by this framing, whatever its
// method and whatever the route reads of it, so that a body is never read as
// the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::server {

// Offset just past the empty line that ends the request header in `bytes`
// (the first line that is only CRLF after the request line), or npos.
// `from` lets a search resume: bytes before it were searched already.
std::size_t request_header_end(std::string_view bytes, std::size_t from = 0);

struct BodyFraming {
  enum class Kind {
    None,     // no body
    Length,   // Content-Length bytes
    Chunked,  // chunked transfer coding
    Invalid,  // the header does not say where the body ends: refused
  };
  Kind kind = Kind::None;
  std::uint64_t length = 0;      // Kind::Length
  bool expect_continue = false;  // "Expect: 100-continue"
};

// The framing a complete request header declares. Several Content-Length
// fields must agree; Transfer-Encoding must be "chunked" alone and comes
// without Content-Length; anything else is Invalid.
BodyFraming read_body_framing(std::string_view header);

// The values of every field named `name` (without regard to case) in a raw
// request header, in order, blanks around them removed; empty values and
// bytes such as NUL are kept as sent.
std::vector<std::string_view> header_values(std::string_view header, std::string_view name);

// Follows a chunked body as its bytes arrive: where it ends, and its data.
class ChunkedBody {
 public:
  // Takes bytes of the body from the front of `in` up to its end and returns
  // how many it took (fewer than `in` holds once the body ended or turned out
  // malformed). The chunks' data is appended to `data` when it is not null.
  std::size_t feed(std::string_view in, std::string* data = nullptr);
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  // Data bytes seen so far (without the framing).
  std::uint64_t data_bytes() const { return data_bytes_; }

 private:
  enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, Trailer, TrailerLf, EndLf, Done, Failed };
  State state_ = State::Size;
  std::uint64_t chunk_left_ = 0;
  std::uint64_t data_bytes_ = 0;
  int digits_ = 0;
  std::size_t line_bytes_ = 0;  // of the current size or trailer line
  std::size_t trailer_bytes_ = 0;
};

}  // namespace corvane::server
