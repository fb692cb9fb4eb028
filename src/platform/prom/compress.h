// The response codings: gzip and Zstandard over a finished body.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quillon::platform::prom {

// A gzip compressor (libdeflate at a level that compresses like zlib's
// default, no name, mtime 0), reused from one body to the next. A whole-buffer
// compressor: each Append writes one complete gzip member.
class GzipCompressor {
 public:
  GzipCompressor();
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // False when it could not be set up, or after a failure.
  [[nodiscard]] bool Ready() const;
  // Appends the gzip stream of `in` to `out`. Returns false, with `out`
  // unchanged, when the compressor is not ready or fails.
  [[nodiscard]] bool Append(std::string_view in, std::string& out);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// A Zstandard compressor: level 1 (the fastest of the regular levels), a 4 MiB
// window, blocks of at most 64 KiB of input and the content checksum; one
// frame per body. Same contract as GzipCompressor.
class ZstdCompressor {
 public:
  ZstdCompressor();
  ~ZstdCompressor();
  ZstdCompressor(const ZstdCompressor&) = delete;
  ZstdCompressor& operator=(const ZstdCompressor&) = delete;

  [[nodiscard]] bool Ready() const;
  [[nodiscard]] bool Append(std::string_view in, std::string& out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// A worker's two compressors, each made on first use and made anew while it
// is not ready (its library could not set it up).
class Compressors {
 public:
  [[nodiscard]] bool AppendGzip(std::string_view in, std::string& out);
  [[nodiscard]] bool AppendZstd(std::string_view in, std::string& out);

 private:
  std::unique_ptr<GzipCompressor> gzip_;
  std::unique_ptr<ZstdCompressor> zstd_;
};

}  // namespace quillon::platform::prom
