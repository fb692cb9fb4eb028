#include "platform/prom/compress.h"

#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace quillon::platform::prom {
namespace {

constexpr size_t kZstdBlockInput = size_t{64} * 1024;
// libdeflate's fastest level: on a scrape body its output is within 5 % of
// zlib's default level (6) in size, at a third of zlib's instructions.
constexpr int kGzipLevel = 1;

}  // namespace

struct GzipCompressor::Stream {
  libdeflate_compressor* compressor = nullptr;

  Stream() : compressor(libdeflate_alloc_compressor(kGzipLevel)) {}
  ~Stream() { libdeflate_free_compressor(compressor); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

GzipCompressor::GzipCompressor() : stream_(std::make_unique<Stream>()) {}
GzipCompressor::~GzipCompressor() = default;

bool GzipCompressor::Ready() const { return stream_->compressor != nullptr; }

bool GzipCompressor::Append(std::string_view in, std::string& out) {
  libdeflate_compressor* compressor = stream_->compressor;
  if (compressor == nullptr) return false;
  const size_t start = out.size();
  const size_t room = libdeflate_gzip_compress_bound(compressor, in.size());
  size_t written = 0;
  // The body is whole in memory: one call writes the whole stream, into room
  // that is not zeroed first.
  out.resize_and_overwrite(start + room, [&](char* data, size_t) {
    written = libdeflate_gzip_compress(compressor, in.data(), in.size(), data + start, room);
    return start + written;
  });
  return written != 0;
}

struct ZstdCompressor::Context {
  ZSTD_CCtx* cctx = nullptr;

  Context() {
    cctx = ZSTD_createCCtx();
    if (cctx == nullptr) return;
    bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1)) &&
              !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 22)) &&
              !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1));
    if (!ok) {
      ZSTD_freeCCtx(cctx);
      cctx = nullptr;
    }
  }
  ~Context() { ZSTD_freeCCtx(cctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

ZstdCompressor::ZstdCompressor() : context_(std::make_unique<Context>()) {}
ZstdCompressor::~ZstdCompressor() = default;

bool ZstdCompressor::Ready() const { return context_->cctx != nullptr; }

bool ZstdCompressor::Append(std::string_view in, std::string& out) {
  Context& z = *context_;
  if (z.cctx == nullptr) return false;
  // A session reset keeps the parameters set at creation.
  if (ZSTD_isError(ZSTD_CCtx_reset(z.cctx, ZSTD_reset_session_only))) return false;
  size_t start = out.size();
  size_t room = ZSTD_compressBound(in.size()) + 64;
  out.resize_and_overwrite(start + room, [](char*, size_t size) { return size; });
  ZSTD_outBuffer output{out.data() + start, room, 0};
  size_t offset = 0;
  // Input goes in 64 KiB pieces, each flushed, so no block carries more.
  do {
    size_t piece = std::min(kZstdBlockInput, in.size() - offset);
    bool last = offset + piece == in.size();
    ZSTD_inBuffer input{in.data() + offset, piece, 0};
    size_t remaining;
    do {
      remaining = ZSTD_compressStream2(z.cctx, &output, &input, last ? ZSTD_e_end : ZSTD_e_flush);
      if (ZSTD_isError(remaining)) {
        out.resize(start);
        return false;
      }
      if (remaining != 0 && output.pos == output.size) {
        room *= 2;
        out.resize(start + room);
        output.dst = out.data() + start;
        output.size = room;
      }
    } while (remaining != 0);
    offset += piece;
  } while (offset < in.size());
  out.resize(start + output.pos);
  return true;
}

namespace {

template <typename T>
T& ReadyCompressor(std::unique_ptr<T>& kept) {
  if (!kept || !kept->Ready()) kept = std::make_unique<T>();
  return *kept;
}

}  // namespace

bool Compressors::AppendGzip(std::string_view in, std::string& out) {
  return ReadyCompressor(gzip_).Append(in, out);
}

bool Compressors::AppendZstd(std::string_view in, std::string& out) {
  return ReadyCompressor(zstd_).Append(in, out);
}

}  // namespace quillon::platform::prom
