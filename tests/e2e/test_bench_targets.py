"""The benchmark's one target type: each comparison judged the way its name
says, and a figure that was not measured never met."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
from quillon_bench.targets import Target, judge_all  # noqa: E402

CASES = [
    # (how, bound, peer, value, reference, met)
    ("ratio_ge", 2, "node", 20, 10, True),
    ("ratio_ge", 2, "node", 19.9, 10, False),
    ("ratio_le", 0.5, "node", 5, 10, True),
    ("ratio_le", 0.5, "node", 5.1, 10, False),
    # "a few more than the peer", not "a few times the peer"
    ("plus_le", 1, "floor", 7, 6, True),
    ("plus_le", 1, "floor", 7.01, 6, False),
    ("plus_le", 1, "floor", 1.5, 0.1, False),
    ("ge", 0.9, "", 0.9, None, True),
    ("ge", 0.9, "", 0.89, None, False),
    ("le", 1024, "", 1024, None, True),
    ("le", 1024, "", 1025, None, False),
    # Not measured: never met.
    ("ratio_ge", 2, "node", None, 10, False),
    ("ratio_ge", 2, "node", 20, None, False),
    ("ratio_le", 0.5, "node", 1, 0, False),
    ("plus_le", 1, "floor", 1, None, False),
    ("ge", 0.9, "", None, None, False),
    ("le", 1024, "", None, None, False),
]


@pytest.mark.parametrize("how,bound,peer,value,reference,met", CASES)
def test_judge(how, bound, peer, value, reference, met):
    verdict = Target("s", "m", how, bound, peer).judge(value, reference)
    assert verdict["met"] is met
    assert verdict["text"].endswith("met" if met else "MISSED")


@pytest.mark.parametrize("how,peer", [("ratio_ge", ""), ("plus_le", ""), ("ge", "node"),
                                      ("between", "")])
def test_malformed_targets_are_refused(how, peer):
    with pytest.raises(ValueError):
        Target("s", "m", how, 1, peer)


def test_judge_all_reads_quillon_against_the_named_peer():
    figures = {"quillon": {"rps": 30, "rss": 10}, "floor": {"rps": 40}, "node": {"rss": 100}}
    verdicts = judge_all([Target("s", "rps", "ratio_ge", 0.9, "floor"),
                          Target("s", "rss", "ratio_le", 0.25, "node"),
                          Target("s", "hwm", "ratio_le", 0.5, "node")], figures)
    assert [(v["metric"], v["met"]) for v in verdicts] == [("rps", False), ("rss", True),
                                                           ("hwm", False)]
    assert verdicts[0]["ratio"] == pytest.approx(0.75)
