#include "files/multipart.hpp"

#include <utility>

#include "files/mediatype.hpp"

namespace vorlane::files {
namespace {

constexpr std::string_view kCRLF = "\r\n";

bool isPadding(char c) { return c == ' ' || c == '\t'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimPadding(std::string_view s) {
  while (!s.empty() && isPadding(s.front())) s.remove_prefix(1);
  while (!s.empty() && isPadding(s.back())) s.remove_suffix(1);
  return s;
}

// The first Content-Disposition value of a header block (lines ending in CRLF,
// continuation lines starting with white space); empty on a malformed block.
std::optional<std::string> contentDisposition(std::string_view block) {
  std::optional<std::string> found;
  bool inDisposition = false, any = false;
  while (!block.empty()) {
    const std::size_t end = block.find(kCRLF);
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + kCRLF.size());
    if (line.empty()) return std::nullopt;
    if (isPadding(line.front())) {  // folded continuation of the previous header
      if (!any) return std::nullopt;
      if (inDisposition) found->append(" ").append(trimPadding(line));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trimPadding(line.substr(0, colon)).empty()) return std::nullopt;
    any = true;
    inDisposition = false;
    if (!found && equalsIgnoreCase(trimPadding(line.substr(0, colon)), "content-disposition")) {
      found = std::string(trimPadding(line.substr(colon + 1)));
      inDisposition = true;
    }
  }
  return found ? found : std::string();
}

}  // namespace

bool MultipartReader::IsFormData(std::string_view contentType) {
  return BaseMediaType(contentType) == "multipart/form-data";
}

std::optional<MultipartReader> MultipartReader::ForContentType(std::string_view contentType,
                                                               std::string_view field, Limits limits) {
  auto mt = ParseMediaType(contentType);
  if (!mt || mt->type != "multipart/form-data") return std::nullopt;
  auto b = mt->params.find("boundary");
  // A boundary has 1 to 70 characters (RFC 2046); a longer one is no form a client
  // sends, and every byte of it would be searched for in all of the body.
  if (b == mt->params.end() || b->second.empty() || b->second.size() > kMaxBoundary) return std::nullopt;
  return MultipartReader(b->second, field, limits);
}

MultipartReader::MultipartReader(std::string boundary, std::string_view field, Limits limits)
    : delimiter_(std::string("\r\n--").append(boundary)),
      field_(field),
      limits_(limits),
      // The first boundary may open the body without a line end before it; a
      // virtual line feed lets the preamble search treat both cases alike.
      buf_(1, '\n') {}

void MultipartReader::failWith(MultipartError::Kind kind, std::string detail) {
  state_ = State::kFailed;
  error_ = {kind, std::move(detail)};
  buf_.clear();
  pos_ = 0;
}

std::expected<bool, MultipartError> MultipartReader::Feed(std::string_view piece, const Sink& sink) {
  if (state_ == State::kDone) return true;
  if (state_ == State::kFailed) return std::unexpected(error_);
  buf_.append(piece);
  bool progress = true;
  while (progress) {
    switch (state_) {
      case State::kPreamble: progress = stepPreamble(); break;
      case State::kAfterBoundary: progress = stepAfterBoundary(); break;
      case State::kHeaders: progress = stepHeaders(); break;
      case State::kSkip:
      case State::kField: progress = stepData(sink); break;
      case State::kDone:
      case State::kFailed: progress = false; break;
    }
  }
  if (state_ == State::kFailed) return std::unexpected(error_);
  if (state_ == State::kDone) {
    buf_.clear();
    pos_ = 0;
    return true;
  }
  buf_.erase(0, pos_);
  pos_ = 0;
  return false;
}

std::expected<void, MultipartError> MultipartReader::Finish() const {
  switch (state_) {
    case State::kDone: return {};
    case State::kFailed: return std::unexpected(error_);
    case State::kField: return std::unexpected(MultipartError{MultipartError::kInterrupted, "body ended inside the file"});
    default: return std::unexpected(MultipartError{MultipartError::kFieldMissing, "body ended before the field"});
  }
}

// Looks for a line that starts with "--" boundary; everything before it is ignored.
bool MultipartReader::stepPreamble() {
  const std::string_view needle = std::string_view(delimiter_).substr(1);  // LF "--" boundary
  const std::size_t at = std::string_view(buf_).find(needle, pos_);
  if (at == std::string_view::npos) {
    // Keep only what could be the start of a boundary line.
    if (buf_.size() - pos_ >= needle.size()) pos_ = buf_.size() - (needle.size() - 1);
    return false;
  }
  pos_ = at;
  boundaryLen_ = needle.size();
  state_ = State::kAfterBoundary;
  return true;
}

// After "--" boundary: "--" closes the body; padding and CRLF open a part; anything
// else means the line was not a boundary (in the preamble) or a broken body.
// The boundary itself stays in the buffer (from pos_) until the line is decided, so
// that a preamble line that only looked like one can be searched on from there.
bool MultipartReader::stepAfterBoundary() {
  const std::string_view rest = std::string_view(buf_).substr(pos_ + boundaryLen_);
  if (rest.size() < 2) return false;
  if (rest.starts_with("--")) {
    failWith(MultipartError::kFieldMissing, "body closed before the field");
    return false;
  }
  std::size_t n = 0;
  while (n < rest.size() && n <= limits_.maxPadding && isPadding(rest[n])) ++n;
  bool opensPart = false;
  if (n <= limits_.maxPadding) {  // more padding than that: not a boundary line
    if (n + 2 > rest.size()) return false;
    opensPart = rest.substr(n, 2) == kCRLF;
  }
  if (opensPart) {
    pos_ += boundaryLen_ + n + 2;
    sawPart_ = true;
    headerScan_ = 0;
    state_ = State::kHeaders;
    return true;
  }
  if (!sawPart_) {  // a preamble line that merely starts like a boundary
    pos_ += 1;
    state_ = State::kPreamble;
    return true;
  }
  failWith(MultipartError::kFieldMissing, "malformed boundary line");
  return false;
}

bool MultipartReader::stepHeaders() {
  const std::string_view rest = std::string_view(buf_).substr(pos_);
  std::size_t blockEnd;
  if (rest.starts_with(kCRLF)) {
    blockEnd = 0;
  } else {
    // Resume the search where the last piece ended, so a header trickled in byte by
    // byte is not scanned again from its start each time.
    const std::size_t at = rest.find("\r\n\r\n", headerScan_);
    if (at == std::string_view::npos) {
      if (rest.size() > limits_.maxHeaderBytes + 4) {
        failWith(MultipartError::kFieldMissing, "part header too large");
      }
      headerScan_ = rest.size() < 3 ? 0 : rest.size() - 3;
      return false;
    }
    if (at + 2 > limits_.maxHeaderBytes) {
      failWith(MultipartError::kFieldMissing, "part header too large");
      return false;
    }
    blockEnd = at + 2;
  }
  const auto disposition = contentDisposition(rest.substr(0, blockEnd));
  if (!disposition) {
    failWith(MultipartError::kFieldMissing, "malformed part header");
    return false;
  }
  pos_ += blockEnd + 2;

  state_ = State::kSkip;
  if (auto mt = ParseMediaType(*disposition); mt && mt->type == "form-data") {
    auto name = mt->params.find("name");
    if (name != mt->params.end() && name->second == field_) {
      auto file = mt->params.find("filename");
      fileName_ = file == mt->params.end() ? std::string() : file->second;
      state_ = State::kField;
    }
  }
  return true;
}

// Part data runs until CRLF "--" boundary followed by padding, a line end or "--".
// The same text followed by anything else is data.
bool MultipartReader::stepData(const Sink& sink) {
  const std::string_view data = std::string_view(buf_);
  const bool keep = state_ == State::kField;
  std::size_t from = pos_;
  while (true) {
    const std::size_t at = data.find(delimiter_, from);
    if (at == std::string_view::npos) {
      // Hand on all but what could be the start of a delimiter.
      const std::size_t tail = delimiter_.size() - 1;
      if (data.size() > pos_ + tail) {
        const std::size_t safe = data.size() - tail;
        if (keep) sink(data.substr(pos_, safe - pos_));
        pos_ = safe;
      }
      return false;
    }
    const std::size_t after = at + delimiter_.size();
    if (after >= data.size()) {
      if (keep && at > pos_) sink(data.substr(pos_, at - pos_));
      pos_ = at;
      return false;
    }
    const char c = data[after];
    bool boundary = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (c == '-') {
      if (after + 1 >= data.size()) {
        if (keep && at > pos_) sink(data.substr(pos_, at - pos_));
        pos_ = at;
        return false;
      }
      boundary = data[after + 1] == '-';
    }
    if (!boundary) {
      from = at + 1;
      continue;
    }
    if (keep) {
      if (at > pos_) sink(data.substr(pos_, at - pos_));
      pos_ = after;
      state_ = State::kDone;
      return false;
    }
    pos_ = at;
    boundaryLen_ = delimiter_.size();
    state_ = State::kAfterBoundary;
    return true;
  }
}

}  // namespace vorlane::files
