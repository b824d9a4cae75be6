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

INSTANTIATE_TEST_SUITE_P(Engines, PasswordStoreTest, ::testing::Values(Engine::sqlite, Engine::mariadb), engine_name);

}  // namespace
}  // namespace ocpp_cs::database::testing
