#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/exporter/collectors.h"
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

// Collect works on a snapshot and holds no lock while members collect: a
// member that registers another during a collect neither deadlocks nor has
// the newcomer collected in that same collect; the next one does.
TEST(Registry, RegistrationDuringACollectJoinsTheNextOne) {
  class Registering final : public prom::Metric {
   public:
    Registering(Registry& registry, std::shared_ptr<NamedGauge> joiner)
        : registry_(registry), joiner_(std::move(joiner)), gauge_("first") {}
    void Collect(prom::SampleSink& sink) const override {
      if (auto joiner = std::exchange(joiner_, nullptr)) registry_.Register(std::move(joiner));
      gauge_.Collect(sink);
    }

   private:
    Registry& registry_;
    mutable std::shared_ptr<NamedGauge> joiner_;
    NamedGauge gauge_;
  };
  // Shared with the collecting thread, which outlives the test on a deadlock.
  auto r = std::make_shared<Registry>();
  r->Register(std::make_shared<Registering>(*r, std::make_shared<NamedGauge>("second")));
  auto collected = std::make_shared<std::promise<std::vector<std::string>>>();
  auto done = collected->get_future();
  std::thread([r, collected] {
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
      prom::SampleSink sink;
      r->Collect(sink);
      for (std::string& name : Names(sink)) names.push_back(std::to_string(i) + ":" + name);
    }
    collected->set_value(std::move(names));
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "Collect deadlocked: the lock is held while members collect";
  EXPECT_EQ(done.get(), (std::vector<std::string>{"0:first", "1:first", "1:second"}));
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

TEST(RegisterPrometheus, AcceptsTheMembersEveryTime) {
  prom::Registry first, second;
  auto members = std::make_shared<Registry>();
  members->Register(std::make_shared<NamedGauge>("member"));
  EXPECT_FALSE(RegisterPrometheus(first, members));
  EXPECT_FALSE(RegisterPrometheus(first, members));  // unchecked: even twice is accepted
  EXPECT_FALSE(RegisterPrometheus(second, members));
  prom::Reply reply;
  std::string body;
  prom::ServeMetrics(second, "", {}, reply, body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(body, "# HELP member help\n# TYPE member gauge\nmember 1\n");
  prom::ServeMetrics(first, "", {}, reply, body);
  EXPECT_EQ(reply.status, 500) << "registered twice, every sample is collected twice";
}

// The collectors follow the settings they are built from: the extended set
// and the health series add theirs to the eleven, and nothing changes them
// afterwards.
TEST(NewCollectors, FollowTheSettings) {
  struct Case {
    bool extended;
    bool health;
    bool wantBytes;  // node_sockstat_tcp_mem_bytes, one of the extras
  };
  for (const Case& c : {Case{false, false, false}, Case{true, false, true},
                        Case{false, true, false}}) {
    SCOPED_TRACE(testing::Message() << "extended " << c.extended << ", health " << c.health);
    config::Settings settings;
    settings.ExtendedSockstat = c.extended;
    settings.ExporterMetrics = c.health;
    Result<std::shared_ptr<Registry>> collectors =
        NewCollectors(settings, {.version = "1.2.3", .revision = "abc"});
    ASSERT_TRUE(collectors) << collectors.error().Message();
    prom::SampleSink sink;
    (*collectors)->Collect(sink);
    std::vector<std::string> names = Names(sink);
    EXPECT_NE(std::find(names.begin(), names.end(), "node_sockstat_sockets_used"), names.end());
    bool bytes = std::find(names.begin(), names.end(), "node_sockstat_tcp_mem_bytes") != names.end();
    EXPECT_EQ(bytes, c.wantBytes);
    bool build = std::find(names.begin(), names.end(), "quillon_build_info") != names.end();
    bool process =
        std::find(names.begin(), names.end(), "process_start_time_seconds") != names.end();
    EXPECT_EQ(build, c.health);
    EXPECT_EQ(process, c.health);
  }
}

}  // namespace
}  // namespace quillon::exporter
