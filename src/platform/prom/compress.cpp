#include "platform/prom/compress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace quillon::platform::prom {
namespace {

constexpr size_t kZstdBlockInput = 64 * 1024;

struct Deflater {
  z_stream stream{};
  bool ready = false;

  Deflater() {
    // windowBits 15 + 16 asks zlib for the gzip wrapper.
    ready = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

bool Deflate(Deflater& d, std::string_view in, std::string& out) {
  if (!d.ready) return false;
  size_t start = out.size();
  size_t room = deflateBound(&d.stream, in.size());
  out.resize(start + room);
  d.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  d.stream.avail_in = static_cast<uInt>(in.size());
  d.stream.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  d.stream.avail_out = static_cast<uInt>(room);
  // deflateBound covers the whole stream, so one call finishes it.
  int rc = deflate(&d.stream, Z_FINISH);
  size_t written = room - d.stream.avail_out;
  bool ok = rc == Z_STREAM_END && deflateReset(&d.stream) == Z_OK;
  out.resize(ok ? start + written : start);
  if (!ok) d.ready = false;  // not reused after a failure
  return ok;
}

struct ZstdContext {
  ZSTD_CCtx* cctx = nullptr;

  ZstdContext() {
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
  ~ZstdContext() { ZSTD_freeCCtx(cctx); }
  ZstdContext(const ZstdContext&) = delete;
  ZstdContext& operator=(const ZstdContext&) = delete;
};

bool Compress(ZstdContext& z, std::string_view in, std::string& out) {
  if (z.cctx == nullptr) return false;
  // A session reset keeps the parameters set at creation.
  ZSTD_CCtx_reset(z.cctx, ZSTD_reset_session_only);
  size_t start = out.size();
  size_t room = ZSTD_compressBound(in.size()) + 64;
  out.resize(start + room);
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

}  // namespace

bool AppendGzip(std::string_view in, std::string& out, bool fresh) {
  if (fresh) {
    Deflater d;
    return Deflate(d, in, out);
  }
  // A stream that failed is replaced on the next use.
  thread_local std::unique_ptr<Deflater> cached;
  if (!cached || !cached->ready) cached = std::make_unique<Deflater>();
  return Deflate(*cached, in, out);
}

bool AppendZstd(std::string_view in, std::string& out, bool fresh) {
  if (fresh) {
    ZstdContext z;
    return Compress(z, in, out);
  }
  thread_local std::unique_ptr<ZstdContext> cached;
  if (!cached || cached->cctx == nullptr) cached = std::make_unique<ZstdContext>();
  return Compress(*cached, in, out);
}

}  // namespace quillon::platform::prom
