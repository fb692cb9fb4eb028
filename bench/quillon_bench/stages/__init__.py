"""The stages, in the order a full run takes them. Each module has NAME,
TARGETS (a list of targets.Target), run(ctx) returning a dict whose
"targets" holds the verdicts, and optionally show(result) to print its own
table. Stages that measure every server the same way (load, syscalls,
unpinned) also merge their figures into ctx.servers, printed as one table."""

from . import callgrind, extended, load, memory, micro, netns, syscalls, tls, unpinned

ALL = [load, syscalls, unpinned, extended, tls, memory, callgrind, netns, micro]
BY_NAME = {stage.NAME: stage for stage in ALL}
