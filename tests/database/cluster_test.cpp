// What the nodes of a cluster share through the database, on each engine: who holds which charge
// point, and the lease of a job that runs on one node at a time.
#include "ocpp_cs/database/cluster.hpp"

#include "store_fixture.hpp"

namespace ocpp_cs::database::testing {
namespace {

using std::chrono::seconds;

DateTime at(int second) { return DateTime{2026, 12, 16, 10, 0, second}; }

class ClusterStoreTest : public ScratchDatabaseTest {
 protected:
  void SetUp() override {
    if (!open_scratch("ocpp_cluster_", "transactions.db")) GTEST_SKIP() << "OCPP_TEST_MARIADB_* not set";
    store_ = std::make_unique<ClusterStore>(url_);
    sync(store_->initialize());
  }
  void TearDown() override {
    store_.reset();
    drop_scratch();
  }
  void claim(const std::string& infra, const std::string& node, const std::string& session, int second) {
    sync(store_->claim({infra, infra.substr(0, infra.size() - 1), node, session, at(second), at(second)}));
  }
  std::optional<std::string> holder(const std::string& infra, int fresh_after = 0) {
    auto row = sync(store_->find(infra, at(fresh_after)));
    return row ? std::optional<std::string>(row->node_id + "/" + row->session_id) : std::nullopt;
  }

  std::unique_ptr<ClusterStore> store_;
};

// A newer claim replaces the holder; a release only removes the session it names, so a session
// that ended after its charge point moved on cannot erase the new holder.
TEST_P(ClusterStoreTest, ClaimReplaceAndReleaseBySession) {
  claim("CP1*", "node-a", "s1", 1);
  EXPECT_EQ(holder("CP1*"), "node-a/s1");
  claim("CP1*", "node-b", "s2", 2);
  EXPECT_EQ(holder("CP1*"), "node-b/s2");
  sync(store_->release("CP1*", "s1"));
  EXPECT_EQ(holder("CP1*"), "node-b/s2");
  sync(store_->release("CP1*", "s2"));
  EXPECT_EQ(holder("CP1*"), std::nullopt);

  // Ids are exact: neither another case nor trailing blanks stand for the id.
  claim("CP2*", "node-a", "s3", 1);
  EXPECT_EQ(holder("cp2*"), std::nullopt);
  EXPECT_EQ(holder("CP2* "), std::nullopt);
  ASSERT_TRUE(sync(store_->find_by_ocpp_id("CP2", at(0))));
  EXPECT_FALSE(sync(store_->find_by_ocpp_id("cp2", at(0))));
  EXPECT_EQ(sync(store_->find_by_ocpp_id("CP2", at(0)))->infra_id, "CP2*");
}

// Rows a node stops refreshing go stale (a dead node's charge points); a refresh keeps a live
// node's rows; a restarting node forgets its own rows only.
TEST_P(ClusterStoreTest, RefreshStaleAndClear) {
  claim("A1*", "node-a", "s1", 1);
  claim("A2*", "node-a", "s2", 1);
  claim("B1*", "node-b", "s3", 1);
  EXPECT_EQ(holder("A1*", 5), std::nullopt);  // not seen since second 1
  EXPECT_EQ(sync(store_->refresh("node-a", at(10))), 2);
  EXPECT_EQ(holder("A1*", 5), "node-a/s1");
  std::vector<std::string> live;
  for (const auto& row : sync(store_->present(at(5)))) live.push_back(row.infra_id + "@" + row.node_id);
  EXPECT_EQ(live, (std::vector<std::string>{"A1*@node-a", "A2*@node-a"}));
  EXPECT_EQ(sync(store_->present(at(0))).size(), 3u);
  EXPECT_EQ(sync(store_->clear_node("node-a")), 2);
  EXPECT_EQ(holder("A1*"), std::nullopt);
  EXPECT_EQ(holder("B1*"), "node-b/s3");
}

// A refresh makes the node's rows what it holds: a charge point whose claim was lost is recorded
// again, a session whose release was lost is removed, another node's fresh row is left alone and
// a stale one (its node died) is taken over.
TEST_P(ClusterStoreTest, RepairWritesWhatTheNodeHolds) {
  claim("KEPT*", "node-a", "s1", 1);
  claim("PHANTOM*", "node-a", "s2", 1);     // its release failed
  claim("OLDSESSION*", "node-a", "s3", 1);  // reconnected since as s4: its claim failed
  claim("MOVED*", "node-b", "s5", 9);       // node-b took it over; node-a's session is closing
  claim("DEAD*", "node-c", "s6", 1);        // node-c stopped refreshing
  claim("OTHER*", "node-b", "s7", 9);
  auto held = [](const std::string& infra, const std::string& session) {
    return PresenceRow{infra, infra.substr(0, infra.size() - 1), "node-a", session, at(10), at(10)};
  };
  const auto repaired = sync(store_->repair("node-a",
                                            {held("KEPT*", "s1"), held("OLDSESSION*", "s4"), held("MOVED*", "s8"),
                                             held("DEAD*", "s9"), held("LOST*", "s10")},
                                            at(10), at(5)));
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"KEPT*", "node-a/s1"},       {"PHANTOM*", std::nullopt}, {"OLDSESSION*", "node-a/s4"},
      {"MOVED*", "node-b/s5"},      {"DEAD*", "node-a/s9"},     {"LOST*", "node-a/s10"},
      {"OTHER*", "node-b/s7"},
  };
  for (const auto& [infra, who] : expected) EXPECT_EQ(holder(infra), who) << infra;
  EXPECT_EQ(repaired.removed, 2);  // PHANTOM, OLDSESSION's s3
  EXPECT_EQ(repaired.added, 3);    // OLDSESSION's s4, DEAD, LOST
  // Every row of the node is seen now; the one it left to node-b keeps node-b's time.
  EXPECT_EQ(holder("KEPT*", 10), "node-a/s1");
  EXPECT_EQ(holder("MOVED*", 10), std::nullopt);
  // Nothing to mend the next time.
  const auto again = sync(store_->repair("node-a",
                                         {held("KEPT*", "s1"), held("OLDSESSION*", "s4"), held("DEAD*", "s9"),
                                          held("LOST*", "s10")},
                                         at(11), at(6)));
  EXPECT_EQ(again.added + again.removed, 0);
}

// One holder at a time: free or expired leases are taken, a live one of another node is not, and
// the holder renews its own.
TEST_P(ClusterStoreTest, LeaseHasOneHolder) {
  struct Step {
    const char* node;
    int now, until;
    bool held;
  };
  const Step steps[] = {
      {"node-a", 0, 10, true},    // free
      {"node-b", 5, 15, false},   // node-a's until 10
      {"node-a", 8, 20, true},    // renewed by its holder
      {"node-b", 15, 25, false},  // still node-a's (until 20)
      {"node-b", 21, 30, true},   // expired: taken over
      {"node-a", 22, 32, false},
  };
  for (const auto& s : steps)
    EXPECT_EQ(sync(store_->take_lease("daily", s.node, at(s.now), at(s.until))), s.held) << s.node << " at " << s.now;
  // Leases are per job.
  EXPECT_TRUE(sync(store_->take_lease("other", "node-a", at(22), at(32))));
}

INSTANTIATE_TEST_SUITE_P(Engines, ClusterStoreTest, ::testing::Values(Engine::sqlite, Engine::mariadb), engine_name);

}  // namespace
}  // namespace ocpp_cs::database::testing
