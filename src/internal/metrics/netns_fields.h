// The fields of sockstat and sockstat6 that the kernel counts per network
// namespace, and a parser of those two files' text for them alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillon::metrics {

// In the order of their family names' suffixes below. TCP orphans, alloc and
// mem and UDP mem are global and never read here.
enum class NetnsField : uint8_t {
  kSocketsUsed,
  kTcpInuse,
  kTcpTw,
  kUdpInuse,
  kUdpliteInuse,
  kRawInuse,
  kFragInuse,
  kFragMemory,
  kTcp6Inuse,
  kUdp6Inuse,
  kUdplite6Inuse,
  kRaw6Inuse,
  kFrag6Inuse,
  kFrag6Memory,
};
inline constexpr size_t kNetnsFieldCount = static_cast<size_t>(NetnsField::kFrag6Memory) + 1;

// "sockets_used", "tcp_inuse", ..., "frag6_memory_bytes": the part of the
// family name after "node_sockstat_netns_".
std::string_view NetnsFieldName(NetnsField field);

// One namespace's values; a field the kernel did not print is absent.
struct NetnsValues {
  std::array<double, kNetnsFieldCount> value{};
  uint32_t present = 0;  // bit i: value[i] was read

  bool Has(size_t i) const { return (present & (uint32_t{1} << i)) != 0; }
  void Set(size_t i, double v) {
    value[i] = v;
    present |= uint32_t{1} << i;
  }
  // Adds every field of `other`; a field present in either is present.
  void Add(const NetnsValues& other);
};

// Sets the per-namespace fields found in `text`, the content of sockstat or
// sockstat6 ("TCP: inuse 3 orphan 0 tw 1 ..."). Lines and pairs it does not
// know are skipped; a value that is not an unsigned decimal leaves its field
// as it was.
void ParseNetnsSockstat(std::string_view text, NetnsValues& values);

}  // namespace quillon::metrics
