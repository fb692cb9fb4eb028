// The response codings: gzip and Zstandard over a finished body.
#pragma once

#include <string>
#include <string_view>

namespace quillon::platform::prom {

// Appends the gzip stream (default level, no name, mtime 0) of `in` to `out`.
// Returns false, with `out` unchanged, when the compressor cannot be set up.
// The calling thread's compressor is reset and reused unless `fresh` asks for
// a new one; both give the same bytes.
bool AppendGzip(std::string_view in, std::string& out, bool fresh = false);

// Appends one Zstandard frame of `in` to `out`: level 1 (the fastest of the
// regular levels), a 4 MiB window, blocks of at most 64 KiB of input and the
// content checksum. Same contract as AppendGzip.
bool AppendZstd(std::string_view in, std::string& out, bool fresh = false);

}  // namespace quillon::platform::prom
