#include "internal/metrics/netns_cgroup.h"

#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace quillon::metrics {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A pod UID as the kubelet writes it in a cgroup name: 8-4-4-4-12 hex digits
// joined by `joiner` ("-" for cgroupfs, "_" for systemd, which reserves "-").
std::optional<std::string> podUid(std::string_view text, char joiner) {
  if (text.size() != 36) return std::nullopt;
  std::string uid(text);
  for (size_t i = 0; i < uid.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (uid[i] != joiner) return std::nullopt;
      uid[i] = '-';
    } else if (!isHex(uid[i])) {
      return std::nullopt;
    } else {
      uid[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(uid[i])));
    }
  }
  return uid;
}

// Runtimes name container ids in hex: 64 digits for Docker, containerd and
// CRI-O, 64 for Podman too; shorter ids are accepted from 12 digits on.
bool isContainerId(std::string_view text) {
  if (text.size() < 12 || text.size() > 64) return false;
  for (char c : text)
    if (!isHex(c)) return false;
  return true;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The kubelet's parents of a pod cgroup: the QoS classes below kubepods, or
// a part of the path hidden by a private cgroup namespace ("..").
bool isPodParent(std::string_view parent, bool systemd) {
  if (parent == "..") return true;
  if (systemd) {
    return parent == "kubepods.slice" || parent == "kubepods-burstable.slice" ||
           parent == "kubepods-besteffort.slice";
  }
  return parent == "kubepods" || parent == "burstable" || parent == "besteffort";
}

std::optional<std::string> podComponent(std::string_view parent, std::string_view name) {
  // systemd: kubepods-pod<UID>.slice, kubepods-<qos>-pod<UID>.slice
  if (startsWith(name, "kubepods-") && endsWith(name, ".slice")) {
    size_t at = name.rfind("-pod");
    if (at == std::string_view::npos || !isPodParent(parent, true)) return std::nullopt;
    std::string_view qos = name.substr(9, at + 1 - 9);  // "" or "<qos>-"
    if (!qos.empty() && qos != "burstable-" && qos != "besteffort-") return std::nullopt;
    return podUid(name.substr(at + 4, name.size() - at - 4 - 6), '_');
  }
  // cgroupfs: kubepods/[<qos>/]pod<UID>
  if (startsWith(name, "pod") && isPodParent(parent, false)) return podUid(name.substr(3), '-');
  return std::nullopt;
}

// "<runtime>-<id>.scope" of systemd, and the cgroupfs forms "docker/<id>"
// and "libpod_parent/libpod-<id>".
std::optional<std::string_view> containerComponent(std::string_view parent, std::string_view name) {
  static constexpr std::array<std::string_view, 5> kScopePrefixes = {
      "docker-", "libpod-", "crio-", "cri-containerd-", "containerd-"};
  if (endsWith(name, ".scope")) {
    std::string_view stem = name.substr(0, name.size() - 6);
    for (std::string_view prefix : kScopePrefixes) {
      if (startsWith(stem, prefix) && isContainerId(stem.substr(prefix.size())))
        return stem.substr(prefix.size());
    }
    return std::nullopt;
  }
  if (parent == "docker" && isContainerId(name)) return name;
  if (parent == "libpod_parent" && startsWith(name, "libpod-") && isContainerId(name.substr(7)))
    return name.substr(7);
  return std::nullopt;
}

}  // namespace

NamespaceOwner ParseCgroupPath(std::string_view path) {
  std::string_view parent;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) continue;
    // The first owner on the way down wins: what lies below it is the
    // workload's to name.
    if (std::optional<std::string> uid = podComponent(parent, name)) {
      // A pod's namespace is the pod's, whatever container runs in it.
      return NamespaceOwner{std::move(*uid), {}};
    }
    if (std::optional<std::string_view> id = containerComponent(parent, name))
      return NamespaceOwner{{}, std::string(*id)};
    parent = name;
  }
  return {};
}

NamespaceOwner ParseCgroupFile(std::string_view text) {
  std::vector<std::string_view> v1;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // hierarchy-ID:controllers:path; the path may itself hold colons.
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view path = line.substr(second + 1);
    if (line.substr(0, second) == "0:") {
      NamespaceOwner owner = ParseCgroupPath(path);
      if (!owner.Empty()) return owner;
    } else {
      v1.push_back(path);
    }
  }
  for (std::string_view path : v1) {
    NamespaceOwner owner = ParseCgroupPath(path);
    if (!owner.Empty()) return owner;
  }
  return {};
}

}  // namespace quillon::metrics
