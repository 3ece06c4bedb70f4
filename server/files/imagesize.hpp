// Width and height of the image types that are shown inline, read from their headers
// without decoding any pixels: PNG (IHDR), JPEG (baseline, extended or progressive
// frame header), GIF (logical screen) and WebP (VP8, VP8L and VP8X). Every read is
// bounds-checked; a damaged or unsupported header yields no size, and the caller then
// serves the file as a plain download.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace vorlane::files {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// "image/png", "image/jpeg", "image/gif" and "image/webp": the only types measured
// and the only ones a browser may show inline.
bool IsInlineImageType(std::string_view mediaType);

// Random access to a file's bytes: fills buf with the bytes at offset and returns how
// many it read; fewer than asked means the end of the file (or a read error).
using ReadAt = std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> buf)>;

// The size of an image of the given inline type; empty when the type is not one of
// them, the header is damaged or unsupported, or either side is 0.
std::optional<ImageSize> ReadImageSize(std::string_view mediaType, const ReadAt& readAt);
std::optional<ImageSize> ReadImageSize(std::string_view mediaType, std::string_view data);

}  // namespace vorlane::files
