#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "platform/prom/exposition.h"
#include "platform/prom/registry.h"

namespace quillon::exporter {
namespace {

namespace prom = platform::prom;

// Puts one gauge named after itself.
class NamedGauge final : public prom::Metric {
 public:
  explicit NamedGauge(std::string name)
      : desc_(prom::MetricDescriptor::New(std::move(name), "help")) {}
  void Collect(prom::SampleSink& sink) const override { sink.Put(*prom::NewGaugeSample(desc_, 1)); }

 private:
  std::shared_ptr<const prom::MetricDescriptor> desc_;
};

std::vector<std::string> Names(const prom::SampleSink& sink) {
  std::vector<std::string> names;
  for (const prom::Sample& s : sink.Samples()) names.push_back(s.desc->FqName());
  return names;
}

TEST(Registry, CollectsMembersInRegistrationOrder) {
  Registry r;
  r.Register(std::make_shared<NamedGauge>("b"));
  r.Register(std::make_shared<NamedGauge>("a"));
  r.Register(std::make_shared<NamedGauge>("c"));
  prom::SampleSink sink;
  r.Collect(sink);
  EXPECT_EQ(Names(sink), (std::vector<std::string>{"b", "a", "c"}));
  std::vector<std::shared_ptr<const prom::MetricDescriptor>> descs;
  r.Describe(descs);
  EXPECT_TRUE(descs.empty());
}

TEST(Registry, SnapshotIsUnchangedByLaterRegistration) {
  Registry r;
  r.Register(std::make_shared<NamedGauge>("a"));
  auto snapshot = r.GetMetrics();
  r.Register(std::make_shared<NamedGauge>("b"));
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(r.GetMetrics().size(), 2u);
}

TEST(Registry, ScrapeOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> members;  // a repeated name registers the same member twice
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no members", {}, 200, ""},
      {"members sorted by the exposition",
       {"b", "a"},
       200,
       "# HELP a help\n# TYPE a gauge\na 1\n# HELP b help\n# TYPE b gauge\nb 1\n"},
      {"a member registered twice",
       {"a", "a"},
       500,
       "An error has occurred while serving metrics:\n\ncollected metric \"a\" { gauge { value: "
       "1 }} was collected before with the same name and label values\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<Registry>();
    std::shared_ptr<NamedGauge> previous;
    std::string previousName;
    for (const std::string& name : c.members) {
      if (name != previousName) previous = std::make_shared<NamedGauge>(name);
      r->Register(previous);
      previousName = name;
    }
    prom::Registry promReg;
    ASSERT_FALSE(promReg.Register(r));
    prom::Reply reply;
    std::string body;
    prom::ServeMetrics(promReg, "", {}, reply, body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(body, c.body);
  }
}

TEST(RegisterPrometheus, AcceptsTheProcessRegistryEveryTime) {
  prom::Registry first, second;
  RegisterPrometheus(first);
  RegisterPrometheus(first);  // unchecked: even twice is accepted
  RegisterPrometheus(second);
  DefaultRegistry().Register(std::make_shared<NamedGauge>("process_wide"));
  prom::Reply reply;
  std::string body;
  prom::ServeMetrics(second, "", {}, reply, body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body, "# HELP process_wide help\n# TYPE process_wide gauge\nprocess_wide 1\n");
  prom::ServeMetrics(first, "", {}, reply, body);
  EXPECT_EQ(reply.status, 500) << "registered twice, every sample is collected twice";
}

}  // namespace
}  // namespace quillon::exporter
