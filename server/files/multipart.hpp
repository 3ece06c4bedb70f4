// A streaming reader for multipart/form-data request bodies that picks out one form
// field (the uploaded file). The body is fed in pieces as they arrive from the
// network; the field's data is handed on as soon as it is known not to be part of a
// boundary, so memory stays bounded by the largest piece fed plus the part-header
// limit, whatever the size of the upload.
//
// Parts before the wanted field are skipped without being kept. A part that is itself
// multipart (old-style "multipart/mixed" file lists) is treated as opaque data: its
// inner boundary differs from the outer one, so its inner parts are never mistaken
// for form fields. Line ends must be CRLF, as every browser and HTTP client sends.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::files {

struct MultipartError {
  enum Kind {
    kFieldMissing,  // the body ended, closed or broke before the field began
    kInterrupted,   // the body ended inside the field's data
  };
  Kind kind;
  std::string detail;  // what went wrong, for logs
};

struct MultipartLimits {
  std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block
  std::size_t maxPadding = 256;            // white space allowed after a boundary
};

class MultipartReader {
 public:
  using Limits = MultipartLimits;
  using Sink = std::function<void(std::string_view)>;

  // Whether a request with this Content-Type carries a form, judged by the media type
  // alone. A form whose reader cannot be opened is a malformed one.
  static bool IsFormData(std::string_view contentType);

  // The longest boundary accepted.
  static constexpr std::size_t kMaxBoundary = 70;

  // A reader for the body of a request with this Content-Type; empty unless the media
  // type is multipart/form-data with well-formed parameters and a boundary of 1 to
  // kMaxBoundary characters.
  static std::optional<MultipartReader> ForContentType(std::string_view contentType,
                                                       std::string_view field = "file",
                                                       Limits limits = {});

  MultipartReader(std::string boundary, std::string_view field, Limits limits = {});

  // Consumes the next piece of the body, passing data of the wanted field to sink.
  // Returns true once the field's data is complete: the rest of the body need not
  // be read. After a failure, every later call returns the same failure.
  std::expected<bool, MultipartError> Feed(std::string_view piece, const Sink& sink);

  // The body has ended. Succeeds only if the field's data was complete.
  std::expected<void, MultipartError> Finish() const;

  // Whether the field's part has begun, and the file name its headers gave ("" when
  // none).
  bool InField() const { return state_ == State::kField || state_ == State::kDone; }
  const std::string& FileName() const { return fileName_; }

  // Bytes held back between pieces: at most a boundary's length, or a header block
  // being collected.
  std::size_t Buffered() const { return buf_.size(); }

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kSkip, kField, kDone, kFailed };

  // Each step works on buf_ from pos_ and returns false when it needs more input.
  bool stepPreamble();
  bool stepAfterBoundary();
  bool stepHeaders();
  bool stepData(const Sink& sink);
  void failWith(MultipartError::Kind kind, std::string detail);

  std::string delimiter_;  // CRLF "--" boundary
  std::string field_;
  Limits limits_;
  State state_ = State::kPreamble;
  bool sawPart_ = false;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t boundaryLen_ = 0;  // length of the boundary found at pos_
  std::size_t headerScan_ = 0;  // where the header-end search resumes, from pos_
  std::string fileName_;
  MultipartError error_{MultipartError::kFieldMissing, {}};
};

}  // namespace vorlane::files
