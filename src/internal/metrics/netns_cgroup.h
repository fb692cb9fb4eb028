// Who owns a network namespace, from the cgroup paths of its processes:
// the Kubernetes pod UID, or the runtime's container id outside Kubernetes.
#pragma once

#include <string>
#include <string_view>

namespace quillon::metrics {

struct NamespaceOwner {
  std::string podUid;       // lower case, with dashes; empty outside a pod
  std::string containerId;  // empty inside a pod and outside a container
  bool Empty() const { return podUid.empty() && containerId.empty(); }
  bool operator==(const NamespaceOwner&) const = default;
};

// The owner named by one cgroup path ("/kubepods/burstable/pod<UID>/<id>",
// "/kubepods.slice/.../kubepods-besteffort-pod<UID_with_underscores>.slice/
// cri-containerd-<id>.scope", "/system.slice/docker-<id>.scope", and the
// same below a private cgroup namespace, where the path starts with "/..").
// Only the first pod or container component counts: a workload may make
// sub-cgroups below its own named like another's. A pod component is taken
// only where the kubelet puts one (below kubepods or its QoS classes), so a
// cgroup named "pod<UID>" elsewhere names nothing.
NamespaceOwner ParseCgroupPath(std::string_view path);

// The owner named by the text of /proc/PID/cgroup: the unified hierarchy's
// line ("0::<path>") first, then the v1 lines in order; the first line that
// names an owner wins. Empty when none does.
NamespaceOwner ParseCgroupFile(std::string_view text);

}  // namespace quillon::metrics
