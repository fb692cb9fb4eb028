"""One kind of target and one way to judge it.

A target compares one of quillon's figures with a reference: a peer's figure
measured in the same run, or nothing (a fixed bound). Its `how` says which of
the five comparisons it is, and nothing else decides the verdict:

  ratio_ge      quillon / peer >= bound     (throughput: at least bound times the peer)
  ratio_le      quillon / peer <= bound     (latency, memory: at most bound times the peer)
  plus_le       quillon <= peer + bound     (a few more system calls, KiB more memory)
  ge            quillon >= bound            (a figure that is already a ratio)
  le            quillon <= bound            (a figure that is already a growth)

A figure or a peer's figure that is missing is never met: a stage that could
not measure must not report success.
"""

from dataclasses import dataclass

HOWS = ("ratio_ge", "ratio_le", "plus_le", "ge", "le")
NEEDS_PEER = ("ratio_ge", "ratio_le", "plus_le")


@dataclass(frozen=True)
class Target:
    stage: str
    metric: str
    how: str
    bound: float
    peer: str = ""  # whose figure is the reference; empty for a fixed bound

    def __post_init__(self):
        if self.how not in HOWS:
            raise ValueError(f"{self.metric}: unknown comparison {self.how!r}")
        if (self.how in NEEDS_PEER) != bool(self.peer):
            raise ValueError(f"{self.metric}: {self.how} {'needs' if self.how in NEEDS_PEER else 'takes no'} peer")

    def judge(self, value, reference=None):
        """The verdict on `value` (quillon's figure) against `reference` (the
        peer's figure, None for a fixed bound), as a plain dict for results.json."""
        ratio = None
        if self.how in ("ratio_ge", "ratio_le") and value is not None and reference:
            ratio = value / reference
        if value is None or (self.how in NEEDS_PEER and reference is None):
            met = False
        elif self.how == "ratio_ge":
            met = ratio is not None and ratio >= self.bound
        elif self.how == "ratio_le":
            met = ratio is not None and ratio <= self.bound
        elif self.how == "plus_le":
            met = value <= reference + self.bound
        elif self.how == "ge":
            met = value >= self.bound
        else:
            met = value <= self.bound
        return {"stage": self.stage, "metric": self.metric, "how": self.how, "bound": self.bound,
                "peer": self.peer, "value": value, "reference": reference, "ratio": ratio,
                "met": met, "text": self.text(met)}

    def text(self, met):
        peer = self.peer.split("_")[0]
        goal = {"ratio_ge": f">={self.bound:g}x {peer}", "ratio_le": f"<={self.bound:g}x {peer}",
                "plus_le": f"<={peer}+{self.bound:g}", "ge": f">={self.bound:g}",
                "le": f"<={self.bound:g}"}[self.how]
        return f"{goal} {'met' if met else 'MISSED'}"


def judge_all(targets, figures):
    """Verdicts for `targets`, where figures[name][metric] holds each
    server's figures and "quillon" is the one judged."""
    mine = figures.get("quillon", {})
    return [t.judge(mine.get(t.metric), figures.get(t.peer, {}).get(t.metric) if t.peer else None)
            for t in targets]
