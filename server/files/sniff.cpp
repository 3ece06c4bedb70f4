#include "files/sniff.hpp"

#include <cstdint>

namespace vorlane::files {
namespace {

using Bytes = std::string_view;

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20; }

// The WHATWG "binary data byte": a control character that never appears in text.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// Pattern matching with a mask: byte i of the data, masked with mask[i], must equal
// pattern[i]. With skipWhitespace, leading whitespace bytes are passed over first.
bool matches(Bytes data, Bytes pattern, Bytes mask, bool skipWhitespace = false) {
  std::size_t s = 0;
  if (skipWhitespace)
    while (s < data.size() && isWhitespace(static_cast<unsigned char>(data[s]))) ++s;
  if (data.size() - s < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto d = static_cast<unsigned char>(data[s + i]);
    const auto m = static_cast<unsigned char>(mask[i]);
    if ((d & m) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

bool exact(Bytes data, Bytes pattern) { return data.starts_with(pattern); }

// An HTML tag or comment opener, letters in any case, after optional whitespace and
// followed by a tag-terminating byte (space or ">").
bool htmlOpener(Bytes data, Bytes upperPattern) {
  std::size_t s = 0;
  while (s < data.size() && isWhitespace(static_cast<unsigned char>(data[s]))) ++s;
  if (data.size() - s < upperPattern.size() + 1) return false;
  for (std::size_t i = 0; i < upperPattern.size(); ++i) {
    auto d = static_cast<unsigned char>(data[s + i]);
    const auto p = static_cast<unsigned char>(upperPattern[i]);
    if (p >= 'A' && p <= 'Z') d &= 0xdf;  // letters compare case-insensitively
    if (d != p) return false;
  }
  const char tt = data[s + upperPattern.size()];
  return tt == ' ' || tt == '>';
}

constexpr Bytes kHtmlOpeners[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--",
};

std::uint32_t bigEndian32(Bytes d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMP4(Bytes d) {
  if (d.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(d, 0);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at < boxSize; at += 4)
    if (d.substr(at, 3) == "mp4") return true;
  return false;
}

// The size in bytes of the EBML variable-length integer starting at d[at].
std::size_t vintSize(Bytes d, std::size_t at) {
  unsigned mask = 0x80;
  std::size_t size = 1;
  while (size < 8 && at < d.size() && (static_cast<unsigned char>(d[at]) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// An EBML document whose DocType element (0x42 0x82) within the first 38 bytes says
// "webm" (after any zero padding).
bool isWebM(Bytes d) {
  if (!exact(d, "\x1a\x45\xdf\xa3")) return false;
  for (std::size_t i = 4; i < d.size() && i < 38; ++i) {
    if (i + 1 >= d.size() || d.substr(i, 2) != "\x42\x82") continue;
    std::size_t at = i + 2;
    if (at >= d.size()) return false;
    at += vintSize(d, at);
    if (at >= d.size()) return false;
    while (at < d.size() && d[at] == 0) ++at;
    if (d.substr(at).starts_with("webm")) return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view head) {
  const Bytes d = head.substr(0, kSniffLen);

  // Scriptable types first: a page that would run script must never pass as
  // anything else.
  for (Bytes opener : kHtmlOpeners)
    if (htmlOpener(d, opener)) return "text/html; charset=utf-8";
  if (matches(d, "<?xml", "\xff\xff\xff\xff\xff", true)) return "text/xml; charset=utf-8";
  if (exact(d, "%PDF-")) return "application/pdf";

  if (exact(d, "%!PS-Adobe-")) return "application/postscript";
  if (exact(d, "\xfe\xff")) return "text/plain; charset=utf-16be";
  if (exact(d, "\xff\xfe")) return "text/plain; charset=utf-16le";
  if (exact(d, "\xef\xbb\xbf")) return "text/plain; charset=utf-8";

  // Images.
  if (exact(d, Bytes("\x00\x00\x01\x00", 4)) || exact(d, Bytes("\x00\x00\x02\x00", 4))) return "image/x-icon";
  if (exact(d, "BM")) return "image/bmp";
  if (exact(d, "GIF87a") || exact(d, "GIF89a")) return "image/gif";
  if (matches(d, Bytes("RIFF\x00\x00\x00\x00WEBPVP", 14), Bytes("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff", 14)))
    return "image/webp";
  if (exact(d, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (exact(d, "\xff\xd8\xff")) return "image/jpeg";

  // Audio and video.
  const Bytes kRiffMask("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff", 12);
  if (matches(d, Bytes("FORM\x00\x00\x00\x00" "AIFF", 12), kRiffMask)) return "audio/aiff";
  if (exact(d, "ID3")) return "audio/mpeg";
  if (exact(d, Bytes("OggS\x00", 5))) return "application/ogg";
  if (exact(d, Bytes("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (matches(d, Bytes("RIFF\x00\x00\x00\x00" "AVI ", 12), kRiffMask)) return "video/avi";
  if (matches(d, Bytes("RIFF\x00\x00\x00\x00" "WAVE", 12), kRiffMask)) return "audio/wave";
  if (isMP4(d)) return "video/mp4";
  if (isWebM(d)) return "video/webm";
  // MP3 frames without an ID3 tag are not recognised: the standard's frame check, as
  // written, can never match, and guessing would only turn octet-streams into audio.

  // Fonts.
  if (matches(d, Bytes("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
              Bytes("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff", 36)))
    return "application/vnd.ms-fontobject";
  if (exact(d, Bytes("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (exact(d, "OTTO")) return "font/otf";
  if (exact(d, "ttcf")) return "font/collection";
  if (exact(d, "wOFF")) return "font/woff";
  if (exact(d, "wOF2")) return "font/woff2";

  // Archives. RAR archives begin "Rar!" (the standard's table has a space there,
  // which no RAR file ever carried).
  if (exact(d, "\x1f\x8b\x08")) return "application/x-gzip";
  if (exact(d, "PK\x03\x04")) return "application/zip";
  if (exact(d, Bytes("Rar!\x1a\x07\x00", 7)) || exact(d, Bytes("Rar!\x1a\x07\x01\x00", 8)))
    return "application/x-rar-compressed";

  for (char c : d)
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace vorlane::files
