// Tiny real images built byte by byte for the tests: each one decodes in ordinary
// image tools, so the readers are checked against what real encoders write.
#pragma once

#include <cstdint>
#include <string>

namespace vorlane::files::testimages {

// A width x height 8-bit RGB PNG (uncompressed deflate blocks inside zlib).
std::string Png(std::uint32_t width, std::uint32_t height);

// A grey JPEG with one 8x8 block of one flat colour. sofMarker 0xc0 gives a baseline
// file, 0xc2 a progressive one with its DC scan.
std::string Jpeg(std::uint8_t sofMarker, std::uint16_t width, std::uint16_t height,
                 const std::string& extraSegments = {});

// A GIF89a of the given size with a two-colour global table, all pixels colour 0.
std::string Gif(std::uint16_t width, std::uint16_t height);

// 3x2 WebP files as the reference encoder writes them: lossy (VP8), lossless (VP8L),
// and lossy with alpha (VP8X + ALPH + VP8).
std::string WebpLossy();
std::string WebpLossless();
std::string WebpExtended();

}  // namespace vorlane::files::testimages
