// The charge point password store on each engine: SQLite in a fresh file, MariaDB in a fresh
// database of the test server.
#include "ocpp_cs/database/passwords.hpp"

#include "store_fixture.hpp"

namespace ocpp_cs::database::testing {
namespace {

class PasswordStoreTest : public ScratchDatabaseTest {
 protected:
  void SetUp() override {
    if (!open_scratch("ocpp_passwords_", "passwords.db")) GTEST_SKIP() << "OCPP_TEST_MARIADB_* not set";
    store_ = std::make_unique<PasswordStore>(url_);
    sync(store_->initialize());
  }
  void TearDown() override {
    store_.reset();
    drop_scratch();
  }
  std::optional<std::string> digest(const std::string& id) { return sync(store_->digest(id)); }

  std::unique_ptr<PasswordStore> store_;
};

// Ids are exact (case, trailing blanks, the full 255 characters of three bytes each); setting
// replaces; removing answers whether there was a password; a second start keeps every row.
TEST_P(PasswordStoreTest, SetReplaceRemoveAndReopen) {
  std::string long_id;
  for (int i = 0; i < 255; ++i) long_id += "\xe2\x82\xac";
  const std::pair<std::string, std::string> rows[] = {
      {"CP1", "pbkdf2_sha256$20000$a$b"}, {"cp1", "digest of cp1"}, {"CP1 ", "digest of CP1 blank"}, {long_id, "long"}};
  EXPECT_EQ(digest("CP1"), std::nullopt);
  EXPECT_FALSE(sync(store_->remove("CP1")));
  sync(store_->set_digest("CP1", "first"));
  for (const auto& [id, d] : rows) sync(store_->set_digest(id, d));  // CP1 replaced
  for (const auto& [id, d] : rows) EXPECT_EQ(digest(id), d) << id.size();

  auto again = std::make_unique<PasswordStore>(url_);
  sync(again->initialize());
  EXPECT_EQ(sync(again->digest("CP1")), "pbkdf2_sha256$20000$a$b");
  if (!file_.empty()) {
    EXPECT_TRUE(std::filesystem::exists(file_));
  }

  EXPECT_TRUE(sync(store_->remove("CP1")));
  EXPECT_FALSE(sync(store_->remove("CP1")));
  EXPECT_EQ(digest("CP1"), std::nullopt);
  EXPECT_EQ(digest("cp1"), "digest of cp1");
  EXPECT_EQ(digest("CP1 "), "digest of CP1 blank");
  EXPECT_EQ(digest("CP"), std::nullopt);
}

// A rotation's steps: offered, the new digest admits beside the current one; accepted, the old
// one stays as previous; withdrawn, the old one is alone again; used, the others go. A step that
// names a digest no longer in its place changes nothing.
TEST_P(PasswordStoreTest, RotationKeepsTheOldDigestUntilTheNewOneIsUsed) {
  auto digests = [&](const std::string& id) { return sync(store_->digests(id)); };
  auto expect = [&](const std::string& id, const std::string& current, std::optional<std::string> pending,
                    std::optional<std::string> previous) {
    const auto d = digests(id);
    ASSERT_TRUE(d) << id;
    EXPECT_EQ(d->current, current) << id;
    EXPECT_EQ(d->pending, pending) << id;
    EXPECT_EQ(d->previous, previous) << id;
  };
  sync(store_->set_digest("CP1", "old"));
  sync(store_->offer("CP1", "new"));
  expect("CP1", "old", "new", std::nullopt);
  sync(store_->accepted("CP1", "other"));  // not the one offered
  expect("CP1", "old", "new", std::nullopt);
  sync(store_->accepted("CP1", "new"));
  expect("CP1", "new", std::nullopt, "old");
  sync(store_->used("CP1", "old"));  // the old one used again ends nothing
  expect("CP1", "new", std::nullopt, "old");
  sync(store_->used("CP1", "new"));
  expect("CP1", "new", std::nullopt, std::nullopt);

  sync(store_->offer("CP1", "refused"));
  sync(store_->withdraw("CP1", "refused"));
  expect("CP1", "new", std::nullopt, std::nullopt);

  sync(store_->offer("CP1", "unanswered"));
  sync(store_->used("CP1", "unanswered"));  // taken without its answer arriving
  expect("CP1", "unanswered", std::nullopt, std::nullopt);

  sync(store_->offer("CP2", "first"));  // an id without a password gets it at once
  expect("CP2", "first", std::nullopt, std::nullopt);
  sync(store_->set_digest("CP1", "reset"));  // set outright: nothing else admits
  expect("CP1", "reset", std::nullopt, std::nullopt);
  EXPECT_EQ(digests("CP3"), std::nullopt);
}

// A table made before rotations kept several digests gets their columns at start, rows intact.
TEST_P(PasswordStoreTest, AnEarlierTableGetsTheRotationColumns) {
  sync(store_->set_digest("CP1", "kept"));
  store_.reset();
  {
    Database db(parse_db_url(url_), {});
    sync(db.with_connection([](Connection& c) {
      c.execute_ddl("ALTER TABLE charge_point_passwords DROP COLUMN pending_digest");
      c.execute_ddl("ALTER TABLE charge_point_passwords DROP COLUMN previous_digest");
    }));
  }
  store_ = std::make_unique<PasswordStore>(url_);
  sync(store_->initialize());
  EXPECT_EQ(digest("CP1"), "kept");
  sync(store_->offer("CP1", "new"));
  EXPECT_EQ(sync(store_->digests("CP1"))->pending, "new");
}

INSTANTIATE_TEST_SUITE_P(Engines, PasswordStoreTest, ::testing::Values(Engine::sqlite, Engine::mariadb), engine_name);

}  // namespace
}  // namespace ocpp_cs::database::testing
