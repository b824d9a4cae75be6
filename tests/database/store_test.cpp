/*
 * Checks the SQL store's contract on both engines: how rows are keyed, looked up, amended,
 * completed, listed for dispatch and deleted. Most tests insert open transactions, change them
 * through the store's calls and read the row back to compare its fields. Where a call reports
 * trouble only through the log, a LogCapture is created just before it and the exact line is
 * checked. Tests that depend on the current time fix it with clock::set_override, because the
 * store stamps some columns from that clock.
 */
#include "store_fixture.hpp"

#include "model/json_mapping.hpp"

namespace ocpp_cs::database::testing {
namespace {

using us = std::chrono::microseconds;

TEST_P(StoreTest, SecondStartUpKeepsTableAndRows) {
  insert(7, "CP1*", 1, kT0);
  LogCapture logs;
  // A second store on the same URL while the first is still open; its initialize() meets a table
  // that already holds a row.
  auto again = make_store();
  sync(again->initialize());
  EXPECT_TRUE(sync(again->get_transaction(7, "CP1*")).has_value());
  EXPECT_NE(logs.text().find("info|Initialized DB Engine: Engine("), std::string::npos);
  EXPECT_TRUE(logs.has("info", "Database tables ensured."));
  // Only the MariaDB URL carries a password, and the engine line logged at start-up must not show
  // it.
  if (server_) {
    EXPECT_EQ(logs.text().find(server_->password), std::string::npos);
  }
}

TEST_P(StoreTest, InsertKeysAndDefaults) {
  insert(815, "CP1*", 1, kT0);
  insert(815, "CP2*", 2, kT0);  // same id, other charge point
  // A drawn id that is already a row's key: refused, for the caller to draw again.
  EXPECT_THROW(insert(815, "CP1*", 3, kT0), TransactionIdTaken);
  // The refused insert asked for connector 3; connector 1 shows that it left the existing row
  // alone.
  auto r = row(815, "CP1*");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->connector_id, 1);
  EXPECT_EQ(r->rfid, "TAG1");
  EXPECT_EQ(r->service_provider, 1);
  // Each optional counts as true when it holds a value, so one unexpected value among the five
  // fails the check.
  EXPECT_FALSE(r->emp_id || r->external_ref || r->external_infos || r->end_time || r->meter_stop);
  EXPECT_FALSE(r->dispatched);
  EXPECT_EQ(row(815, "CP2*")->connector_id, 2);
}

TEST_P(StoreTest, MicrosecondsAndTextSurviveRoundTrip) {
  const DateTime start{2024, 12, 31, 23, 59, 59, 123456};
  // Quotes of both kinds, a backslash, pipes and non-ASCII letters: text that would break if it
  // were pasted unescaped into a statement.
  const std::string ocmf = "OCMF|{\"FV\":\"1.0\",\"RD\":[{\"TM\":\"x\"}]}|{\"SD\":\"ä€'\\\"\"}";
  sync(store_->save_start_transaction(1, "CP*", 1, start, 1234.5678, "TAG'\"", 3, "DE-ABC",
                                      "ref-1", std::string(5000, 'x')));
  sync(store_->add_signed_start(ocmf, "CP*", 1, 1));
  auto r = row(1, "CP*");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start_time, start);
  // Compared for exact equality, so the column has to keep full double precision.
  EXPECT_EQ(r->meter_start, 1234.5678);
  EXPECT_EQ(r->rfid, "TAG'\"");
  EXPECT_EQ(r->meter_start_signed, ocmf);
  EXPECT_EQ(r->external_infos->size(), 5000u);
  // The same quotes must also work in a lookup condition, together with a start time matched to
  // the microsecond.
  EXPECT_EQ(sync(store_->get_redundant_transaction_by_rfid("CP*", "TAG'\"", start)), 1);
}

// What the API and the charge points may bring in fits the columns of both engines: the sized
// texts up to their length in characters (here three bytes each), the free texts beyond the
// 65,535 bytes of a MySQL TEXT.
TEST_P(StoreTest, TextsUpToTheirColumnSizesAreStored) {
  auto chars = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "\xe2\x82\xac";
    return s;
  };
  // The charge point id has 254 three-byte characters and a star: 255 characters but 763 bytes, so
  // a limit of 255 counted in bytes would refuse it.
  const std::string infra = chars(254) + "*", rfid = chars(30), emp = chars(10), ref = chars(40);
  const std::string infos(70000, 'i'), signed_value = "OCMF|" + std::string(70000, 's');
  sync(store_->save_start_transaction(1, infra, 1, kT0, 0, rfid, 3, emp, ref, infos));
  sync(store_->add_signed_start(signed_value, infra, 1, 1));
  sync(store_->add_meter_stop(10, signed_value, infra, 1, 1));
  auto r = row(1, infra);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfid, rfid);
  EXPECT_EQ(r->emp_id, emp);
  EXPECT_EQ(r->external_ref, ref);
  EXPECT_EQ(r->external_infos, infos);
  EXPECT_EQ(r->meter_start_signed, signed_value);
  EXPECT_EQ(r->meter_stop_signed, signed_value);
}

TEST_P(StoreTest, AmbiguousLookupsAnswerAbsent) {
  insert(1, "CP1*", 1, kT0, "A");
  // Same connector, one microsecond later: both rows are open, so the lookup by connector has two
  // candidates.
  insert(2, "CP1*", 1, kT0.plus(us(1)), "B");
  LogCapture logs;
  // The lookup does not pick the newest of several open rows; it logs an error and answers
  // nothing.
  EXPECT_EQ(sync(store_->get_incomplete_transaction_by_cp_and_connector_id("CP1*", 1)), std::nullopt);
  EXPECT_TRUE(logs.has("error", "Multiple incomplete transactions found! CpId: CP1* Connector_id: 1"));
  // With a start time, the row that has exactly that start time is left out.
  EXPECT_EQ(sync(store_->get_incomplete_transaction_by_cp_and_connector_id("CP1*", 1, kT0)), 2);
  EXPECT_EQ(sync(store_->get_incomplete_transaction_by_cp_and_connector_id("CP1*", 9)), std::nullopt);
  EXPECT_TRUE(logs.has("warning", "No transaction found!"));

  // The id tag's open transaction on the asking charge point; the same card open on another one
  // does not make it ambiguous.
  auto by_tag = sync(store_->get_incomplete_transaction_by_rfid("CP1*", "A"));
  // The pair holds the transaction id first and the connector second; rows 3 and 4 below use
  // differing numbers, so a swap would show.
  EXPECT_EQ(by_tag.first, 1);
  EXPECT_EQ(by_tag.second, 1);
  insert(3, "CP2*", 4, kT0, "A");
  logs.clear();
  EXPECT_EQ(sync(store_->get_incomplete_transaction_by_rfid("CP1*", "A")).first, 1);
  by_tag = sync(store_->get_incomplete_transaction_by_rfid("CP2*", "A"));
  EXPECT_EQ(by_tag.first, 3);
  EXPECT_EQ(by_tag.second, 4);
  // Now the tag is open twice on the same charge point, which does make the lookup ambiguous: both
  // halves of the pair come back empty.
  insert(4, "CP2*", 5, kT0.plus(us(1)), "A");
  by_tag = sync(store_->get_incomplete_transaction_by_rfid("CP2*", "A"));
  EXPECT_EQ(by_tag.first, std::nullopt);
  EXPECT_EQ(by_tag.second, std::nullopt);
  EXPECT_TRUE(logs.has("error", "Multiple incomplete transactions found! rfid: A"));
  EXPECT_EQ(sync(store_->get_incomplete_transaction_by_rfid("CP1*", "none")).first, std::nullopt);
  EXPECT_TRUE(logs.has("warning", "No transactions found!"));

  // Completed rows no longer count.
  ASSERT_TRUE(sync(store_->complete_transaction(3, "CP2*", kT0, 200)));
  // With row 3 complete, row 4 is the tag's only open one left on CP2*, so the lookup is
  // unambiguous again.
  EXPECT_EQ(sync(store_->get_incomplete_transaction_by_rfid("CP2*", "A")).first, 4);
  // Connector 1 still has two open rows; the id tag B narrows them down to row 2.
  EXPECT_EQ(sync(store_->get_remotely_started_transaction("CP1*", 1, "B")), 2);
}

TEST_P(StoreTest, ExternalReferenceLookups) {
  sync(store_->save_start_transaction(5, "CP*", 1, kT0, 0, "T", 2, "EMP", "REF", std::nullopt));
  sync(store_->save_start_transaction(6, "CP*", 2, kT0, 0, "T", 2, "EMP2", "REF", std::nullopt));
  LogCapture logs;
  // Both rows share REF on this charge point, so the reference alone is ambiguous; adding the
  // employee id in the next lookup singles out row 6.
  EXPECT_EQ(sync(store_->get_incomplete_transaction_by_external_ref("CP*", "REF")), std::nullopt);
  EXPECT_TRUE(logs.has("error", "Multiple transactions found!"));
  EXPECT_EQ(sync(store_->get_incomplete_transaction_by_external_ref_and_emp("CP*", "REF", "EMP2")), 6);
}

TEST_P(StoreTest, RedundantStartNeedsExactMicrosecond) {
  // Half a second past the full second, so that a store dropping the fraction would fail the
  // lookup and the logged time.
  const DateTime start = kT0.with_microsecond(500000);
  insert(11, "CP*", 1, start, "TAG");
  LogCapture logs;
  EXPECT_EQ(sync(store_->get_redundant_transaction_by_rfid("CP*", "TAG", start)), 11);
  EXPECT_TRUE(logs.has("info", "Found redundant transaction with id: 11 start_time: 2024-05-01 10:00:00.500000"));
  EXPECT_EQ(sync(store_->get_redundant_transaction_by_rfid("CP*", "TAG", start.plus(us(1)))),
            std::nullopt);
  EXPECT_TRUE(logs.has("warning", "No transaction found!"));
}

TEST_P(StoreTest, WindowByLatestActivityIsClosed) {
  const DateTime now = kT0;
  // With now at 1 May 10:00 the window runs from 9 April 10:00 to 26 April 10:00, both ends
  // included.
  const DateTime from = days_before(now, 22), to = days_before(now, 5);
  // The store stamps a row's last meter update from this clock, so moving the override sets the
  // activity time of the next amendment.
  clock::set_override([&] { return days_before(now, 4); });
  insert(1, "CP*", 1, days_before(now, 30));
  sync(store_->add_meter_stop_raw(10, "CP*", 1, 1));  // last activity 4 days ago: outside
  clock::set_override([&] { return to; });
  // Started 30 days ago, before the window; it is listed only because its activity time counts
  // instead of its start.
  insert(2, "CP*", 2, days_before(now, 30));
  sync(store_->add_meter_stop_raw(10, "CP*", 2, 2));  // last activity on the upper bound
  insert(3, "CP*", 3, days_before(now, 10));          // no activity, started inside
  insert(4, "CP*", 4, from);                          // no activity, on the lower bound
  insert(5, "CP*", 5, from.plus(us(-1)));             // just before
  insert(6, "CP*", 6, days_before(now, 10));
  sync(store_->complete_transaction(6, "CP*", days_before(now, 9), 1));  // complete: never listed
  std::vector<TxId> ids;
  for (const auto& t : sync(store_->get_incomplete_transactions_from_to(from, to))) ids.push_back(t.id);
  // Sorted here so that the check does not depend on the order in which the store returns the
  // rows.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<TxId>{2, 3, 4}));
  // Without a window every open row counts, also 1 and 5, which lie outside; only the complete row
  // 6 is missing.
  EXPECT_EQ(sync(store_->get_all_incomplete_transactions()).size(), 5u);
}

TEST_P(StoreTest, RetentionDeletesOnlyStrictlyOlderDispatchedRows) {
  const DateTime cutoff = kT0;
  insert(1, "CP*", 1, days_before(cutoff, 200));  // never completed: kept
  insert(2, "CP*", 1, days_before(cutoff, 200));
  sync(store_->complete_transaction(2, "CP*", cutoff, 1));  // end equals cut-off: kept
  sync(store_->set_transaction_dispatched(2, "CP*"));
  insert(3, "CP*", 1, days_before(cutoff, 200));
  sync(store_->complete_transaction(3, "CP*", cutoff.plus(us(-1)), 1));  // dispatched and older: deleted
  sync(store_->set_transaction_dispatched(3, "CP*"));
  // Older but never accepted by the backend (or ended by a clock reset to 2000): the row is the
  // session's only record, kept and counted.
  insert(4, "CP*", 1, days_before(cutoff, 200));
  sync(store_->complete_transaction(4, "CP*", days_before(cutoff, 100), 1));
  insert(5, "CP*", 1, cutoff);
  sync(store_->complete_transaction(5, "CP*", DateTime{2000, 1, 1}, 1));
  // The answer is not the number of deleted rows, which is one (row 3), but of the older complete
  // rows kept because they were not dispatched: 4 and 5. The open row 1 and row 2, which ended
  // exactly at the cut-off, are not in it.
  EXPECT_EQ(sync(store_->delete_transactions_older_than(cutoff)), 2);
  EXPECT_TRUE(row(1, "CP*"));
  EXPECT_TRUE(row(2, "CP*"));
  EXPECT_FALSE(row(3, "CP*"));
  EXPECT_TRUE(row(4, "CP*"));
  EXPECT_TRUE(row(5, "CP*"));
}

TEST_P(StoreTest, UndispatchedTransactionsComeOldestEndFirstAndCompleteOnly) {
  insert(1, "CP*", 1, kT0);  // open: never listed
  // Ids and end times run in different orders: 2 ends at 13:00, 3 at 11:00 and 4 at 12:00. Sorting
  // by id would put 2 first.
  for (TxId id : {2, 3, 4}) insert(id, "CP*", 1, kT0);
  sync(store_->complete_transaction(2, "CP*", kT0.plus(std::chrono::hours(3)), 30));
  sync(store_->complete_transaction(3, "CP*", kT0.plus(std::chrono::hours(1)), 10));
  sync(store_->complete_transaction(4, "CP*", kT0.plus(std::chrono::hours(2)), 20));
  sync(store_->set_transaction_dispatched(4, "CP*"));
  const auto batch = sync(store_->get_undispatched_transactions(10));
  ASSERT_EQ(batch.size(), 2u);
  // The payload carries the id as text, unlike the numeric id of the row.
  EXPECT_EQ(batch[0].id, "3");
  EXPECT_EQ(batch[0].meter_stop, 10.0);
  EXPECT_EQ(batch[1].id, "2");
  // The argument caps the batch, while the count below covers every row still waiting.
  EXPECT_EQ(sync(store_->get_undispatched_transactions(1)).size(), 1u);
  EXPECT_EQ(sync(store_->count_undispatched_transactions()), 2);
}

TEST_P(StoreTest, CompletingACompleteRowChangesNothing) {
  insert(7, "CP*", 1, kT0);
  ASSERT_TRUE(sync(store_->complete_transaction(7, "CP*", kT0.plus(std::chrono::hours(1)), 100)));
  // The state tells complete and dispatched apart; for an unknown row it is absent, as the last
  // check shows.
  auto state = sync(store_->transaction_state(7, "CP*"));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->complete);
  EXPECT_FALSE(state->dispatched);
  // The repeat of a stop whose answer came late: neither its end nor its reading replaces the first.
  EXPECT_TRUE(sync(store_->complete_transaction(7, "CP*", kT0.plus(std::chrono::hours(2)), 900)));
  auto r = row(7, "CP*");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end_time, kT0.plus(std::chrono::hours(1)));
  EXPECT_EQ(r->meter_stop, 100.0);
  EXPECT_FALSE(sync(store_->transaction_state(8, "CP*")));
}

// Signed readings: an empty text never replaces a stored one; the first signed reading a
// session sees stands for the start only while the row has none.
TEST_P(StoreTest, SignedValuesAreNotOverwrittenByEmptyOrLaterStarts) {
  insert(12, "CP*", 1, kT0);
  sync(store_->add_meter_start_signed("BEGIN", "CP*", 1, 12));
  // The row already has BEGIN, so this reading is dropped; row 13 below has none and takes its
  // first one.
  sync(store_->add_signed_start("PERIODIC", "CP*", 1, 12));
  sync(store_->add_meter_stop_signed("END", "CP*", 1, 12));
  sync(store_->add_meter_stop_signed("", "CP*", 1, 12));
  // Only the empty signed text is ignored. The raw reading in the same call is stored, 500 here
  // and then 600, which is why the stop value ends at 600.
  sync(store_->add_meter_stop(500, "", "CP*", 1, 12));
  sync(store_->add_charging_end(kT0, 600, "", "CP*", 1, 12));
  auto r = row(12, "CP*");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meter_start_signed, "BEGIN");
  EXPECT_EQ(r->meter_stop_signed, "END");
  EXPECT_EQ(r->meter_stop, 600.0);
  insert(13, "CP*", 2, kT0);
  sync(store_->add_signed_start("FIRST", "CP*", 2, 13));
  EXPECT_EQ(row(13, "CP*")->meter_start_signed, "FIRST");
}

struct CompletionCase {
  const char* name;
  // Reading stored before completion; nullopt means that the row has none.
  std::optional<double> stored_stop;
  double given;
  std::optional<double> expected;
  // The warning expected at completion; null means that no warning at all may be logged.
  const char* warning;
};

// A given value of zero or more replaces the stored one, so 0 is a real reading. A negative one
// means unknown: with 500 stored and -1 given the row keeps 500, and with nothing stored the -1
// itself is written.
TEST_P(StoreTest, CompletionDecidesStopValue) {
  const CompletionCase cases[] = {
      {"zero_stored", 500.0, 0.0, 0.0, nullptr},
      {"negative_keeps_stored", 500.0, -1.0, 500.0,
       "meter_stop value for transaction completion is lt 0 -> using last known/stored meter_stop value: 500.0"},
      {"negative_unknown", std::nullopt, -1.0, -1.0,
       "meter_stop value for transaction completion is lt 0 and no other value is known"},
      {"positive_replaces", 500.0, 700.0, 700.0, nullptr},
  };
  TxId id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert(++id, "CP*", 1, kT0);
    // Done before the capture starts, so the log holds only what the completion writes.
    if (c.stored_stop) sync(store_->add_meter_stop_raw(*c.stored_stop, "CP*", 1, id));
    LogCapture logs;
    EXPECT_TRUE(sync(store_->complete_transaction(id, "CP*", kT0.plus(std::chrono::hours(1)), c.given)));
    auto r = row(id, "CP*");
    EXPECT_EQ(r->meter_stop, c.expected);
    EXPECT_EQ(r->end_time, kT0.plus(std::chrono::hours(1)));
    if (c.warning) EXPECT_TRUE(logs.has("warning", c.warning)) << logs.text();
    else EXPECT_EQ(logs.text().find("warning|"), std::string::npos);
  }
}

TEST_P(StoreTest, CompletionChargingEndFromHostClock) {
  const DateTime host_now{2024, 6, 1, 8, 0, 0, 250000};
  // Set to a month after the transactions, so a time taken from this clock cannot be mistaken for
  // one passed in.
  clock::set_override([&] { return host_now; });
  insert(1, "CP*", 1, kT0);
  insert(2, "CP*", 1, kT0);
  const DateTime charging_end = kT0.plus(std::chrono::minutes(30));
  sync(store_->add_charging_end(charging_end, 10, "", "CP*", 1, 2));
  EXPECT_TRUE(sync(store_->complete_transaction(1, "CP*", kT0.plus(std::chrono::hours(2)), 10)));
  EXPECT_TRUE(sync(store_->complete_transaction(2, "CP*", kT0.plus(std::chrono::hours(2)), 10)));
  // Row 1 had no charging end, so completion filled it from the host clock, not from the end time
  // of 12:00 it was given. Row 2 keeps its stored 10:30.
  EXPECT_EQ(row(1, "CP*")->charging_end_time, host_now);
  EXPECT_EQ(row(2, "CP*")->charging_end_time, charging_end);
  // A reset charging end gets a fresh one at completion.
  insert(3, "CP*", 1, kT0);
  sync(store_->add_charging_end(charging_end, 10, "", "CP*", 1, 3));
  sync(store_->reset_charging_end("CP*", 1, 3));
  EXPECT_TRUE(sync(store_->complete_transaction(3, "CP*", kT0, 10)));
  EXPECT_EQ(row(3, "CP*")->charging_end_time, host_now);
  // Unknown row: false, nothing written.
  EXPECT_FALSE(sync(store_->complete_transaction(99, "CP*", kT0, 10)));
  EXPECT_FALSE(row(99, "CP*"));
}

// An abnormal completion prefers what the row already knows over the values passed in, which only
// fill gaps.
TEST_P(StoreTest, AbnormalCompletion) {
  insert(1, "CP*", 1, kT0);
  const DateTime charging_end = kT0.plus(std::chrono::minutes(30));
  const DateTime given = kT0.plus(std::chrono::hours(5));
  sync(store_->add_charging_end(charging_end, 0, "", "CP*", 1, 1));  // stop value 0
  EXPECT_TRUE(sync(store_->complete_abnormal_transaction(1, "CP*", given, 42)));
  auto r = row(1, "CP*");
  // The stored charging end of 10:30 becomes the end of the transaction; the given 15:00 is not
  // used.
  EXPECT_EQ(r->end_time, charging_end);
  // A stored stop value of 0 counts as no reading here, so the given 42 replaces it. Row 2 has 7
  // and keeps it.
  EXPECT_EQ(r->meter_stop, 42.0);
  insert(2, "CP*", 1, kT0);
  sync(store_->add_meter_stop_raw(7, "CP*", 1, 2));
  EXPECT_TRUE(sync(store_->complete_abnormal_transaction(2, "CP*", given, 42)));
  r = row(2, "CP*");
  EXPECT_EQ(r->end_time, given);
  // Without a charging end, the given time fills both columns; the host clock is not asked, unlike
  // in a normal completion.
  EXPECT_EQ(r->charging_end_time, given);
  EXPECT_EQ(r->meter_stop, 7.0);
  EXPECT_FALSE(sync(store_->complete_abnormal_transaction(3, "CP*", given, 42)));
}

// Every amendment, called through one function so that one table drives them all.
using AmendFn = std::function<boost::asio::awaitable<void>(SqlStore&, TxId)>;
struct AmendCase {
  const char* name;
  AmendFn call;
  // Logged when no row matches; kept per case because add_signed_start words it differently.
  const char* missing_warning;
  const char* debug_line;
  // Whether the call stamps last_meter_update; in the table the stop readings and the charging end
  // do, starts and the reset do not.
  bool sets_last_update;
};

std::vector<AmendCase> amend_cases() {
  auto v = [](auto f) -> AmendFn {
    // The coroutine reads f through this closure, so the AmendCase must live until the call has
    // finished. The test's loop ensures that: it holds the vector and waits in sync() for each
    // call.
    return [f](SqlStore& s, TxId id) -> boost::asio::awaitable<void> {
      co_await f(s, id);
    };
  };
  const DateTime t{2024, 5, 1, 11, 0, 0, 250000};
  // The expected lines also fix the number format: a whole reading is logged with one decimal,
  // 1234 as 1234.0, and an empty signed text leaves two blanks.
  return {
      {"add_signed_start", v([](auto& s, TxId id) { return s.add_signed_start("S", "CP*", 1, id); }),
       "TRANSACTION ----------- Nothing found!", "ADD SIGNED START to: CP*", false},
      {"add_signed_stop", v([](auto& s, TxId id) { return s.add_signed_stop("S", "CP*", 1, id); }),
       "Nothing found!", "ADD SIGNED STOP to: CP*", false},
      {"add_meter_start_raw", v([](auto& s, TxId id) { return s.add_meter_start_raw(1234, "CP*", 1, id); }),
       "Nothing found!", "ADD METER START RAW:  RAW: 1234.0 to: CP*", false},
      {"add_meter_start_signed",
       v([](auto& s, TxId id) { return s.add_meter_start_signed("S", "CP*", 1, id); }),
       "Nothing found!", "ADD METER START:  SIGNED: S to: CP*", false},
      {"add_meter_stop", v([](auto& s, TxId id) { return s.add_meter_stop(1.5, "S", "CP*", 1, id); }),
       "Nothing found!", "ADD METER STOP:  RAW: 1.5 SIGNED: S to: CP*", true},
      {"add_meter_stop_raw", v([](auto& s, TxId id) { return s.add_meter_stop_raw(2, "CP*", 1, id); }),
       "Nothing found!", "ADD METER STOP RAW:  RAW: 2.0 to: CP*", true},
      {"add_meter_stop_signed",
       v([](auto& s, TxId id) { return s.add_meter_stop_signed("", "CP*", 1, id); }),
       "Nothing found!", "ADD METER STOP:  SIGNED:  to: CP*", true},
      {"add_charging_end",
       v([t](auto& s, TxId id) { return s.add_charging_end(t, 3, "S", "CP*", 1, id); }),
       "Nothing found!", "ADD CHARGING END TIME: 2024-05-01 11:00:00.250000 to: CP*", true},
      {"reset_charging_end", v([](auto& s, TxId id) { return s.reset_charging_end("CP*", 1, id); }),
       "Nothing found!", "At: CP*", false},
      {"add_charging_start",
       v([t](auto& s, TxId id) { return s.add_charging_start(t, "CP*", 1, id); }),
       "Nothing found!", "ADD CHARGING START TIME: 2024-05-01 11:00:00.250000 to: CP*", false},
  };
}

// Each amendment runs three times: without an id, with an id that has no row, and with that row
// present. Row 5 is open on the same connector throughout and must not be picked as a substitute.
TEST_P(StoreTest, AmendmentsFindRowsByKeyOnly) {
  const DateTime host_now{2024, 7, 1, 12, 0, 0, 1};
  clock::set_override([&] { return host_now; });
  insert(5, "CP*", 1, kT0);  // the connector's incomplete transaction
  TxId id = 100;
  for (const auto& c : amend_cases()) {
    SCOPED_TRACE(c.name);
    ++id;
    LogCapture logs;
    sync(c.call(*store_, 0));  // no transaction number: nothing, even with an open transaction
    EXPECT_TRUE(logs.has("debug", "Got no transaction Number"));
    EXPECT_TRUE(logs.has("warning", c.missing_warning));
    logs.clear();
    sync(c.call(*store_, id));  // no such row
    EXPECT_TRUE(logs.has("warning", c.missing_warning));
    // Amending an unknown id must not create the row either.
    EXPECT_FALSE(row(id, "CP*"));
    logs.clear();
    insert(id, "CP*", 1, kT0);
    sync(c.call(*store_, id));
    EXPECT_TRUE(logs.has("debug", c.debug_line)) << logs.text();
    auto r = row(id, "CP*");
    // Checked in both directions, so a call that stamps the time without being meant to fails too.
    // An empty signed stop still stamps it.
    EXPECT_EQ(r->last_meter_update.has_value(), c.sets_last_update);
    if (c.sets_last_update) {
      EXPECT_EQ(r->last_meter_update, host_now);
    }
  }
  // Row 5 must look as inserted: had a call fallen back to the connector's open transaction, its
  // start reading would be 1234 instead of 100.
  auto r = row(5, "CP*");
  EXPECT_FALSE(r->meter_start_signed || r->meter_stop_signed || r->charging_start_time);
  EXPECT_EQ(r->meter_start, 100.0);
}

TEST_P(StoreTest, AmendmentValuesAndChargingStartOnce) {
  insert(1, "CP*", 1, kT0);
  const DateTime first{2024, 5, 1, 10, 5, 0, 1}, second{2024, 5, 1, 10, 6, 0, 0};
  sync(store_->add_charging_start(first, "CP*", 1, 1));
  LogCapture logs;
  // The first charging start stands; a later one is only noted in the debug log.
  sync(store_->add_charging_start(second, "CP*", 1, 1));
  EXPECT_TRUE(logs.has("debug", "charging_start_time already set!"));
  EXPECT_EQ(row(1, "CP*")->charging_start_time, first);
  sync(store_->add_meter_stop(321.25, "SIG", "CP*", 1, 1));
  sync(store_->add_meter_start_raw(50, "CP*", 1, 1));
  // A later signed stop that is not empty replaces the earlier one, so SIG gives way to SIG2.
  sync(store_->add_signed_stop("SIG2", "CP*", 1, 1));
  auto r = row(1, "CP*");
  EXPECT_EQ(r->meter_stop, 321.25);
  EXPECT_EQ(r->meter_start, 50.0);
  EXPECT_EQ(r->meter_stop_signed, "SIG2");
}

TEST_P(StoreTest, DispatchPayloads) {
  // An unknown transaction gives an absent payload, whereas one that exists but is still open
  // throws further down.
  EXPECT_FALSE(sync(store_->get_dispatch_start_transaction_payload(815, "CP*")));
  EXPECT_FALSE(sync(store_->get_dispatch_transaction_payload(815, "CP*")));
  sync(store_->save_start_transaction(815, "CP*", 2, kT0, 1000, "TAG", 3, std::nullopt, "REF",
                                      std::nullopt));
  auto start = sync(store_->get_dispatch_start_transaction_payload(815, "CP*")).value();
  EXPECT_EQ(start.id, 815);
  EXPECT_EQ(start.service_provider, 3);
  EXPECT_EQ(start.external_ref, "REF");
  EXPECT_FALSE(start.emp_id);
  // Not complete yet: the completed-transaction payload cannot be built.
  EXPECT_THROW(sync(store_->get_dispatch_transaction_payload(815, "CP*")), model::ReadError);
  sync(store_->add_charging_start(kT0.plus(us(7)), "CP*", 2, 815));
  sync(store_->add_charging_end(kT0.plus(std::chrono::hours(1)), 2000, "S", "CP*", 2, 815));
  ASSERT_TRUE(sync(store_->complete_transaction(815, "CP*", kT0.plus(std::chrono::hours(2)), 2500)));
  auto done = sync(store_->get_dispatch_transaction_payload(815, "CP*")).value();
  EXPECT_EQ(done.id, "815");
  EXPECT_EQ(done.charging_start_time, kT0.plus(us(7)));
  // The charging end is stored in the row but left out of the payload.
  EXPECT_FALSE(done.charging_end_time);
  // The 2500 given at completion replaced the 2000 that came with the charging end; the signed
  // text from that call stayed.
  EXPECT_EQ(done.meter_stop, 2500.0);
  EXPECT_EQ(done.meter_stop_signed, "S");
  // The text id names the same row.
  sync(store_->set_transaction_dispatched(done.id, "CP*"));
  EXPECT_TRUE(row(815, "CP*")->dispatched);
  sync(store_->set_transaction_dispatched(1, "CP*"));  // unknown: nothing
  EXPECT_FALSE(row(1, "CP*"));
}

TEST_P(StoreTest, ConnectorOfTransaction) {
  insert(9, "CP*", 3, kT0);
  LogCapture logs;
  EXPECT_EQ(sync(store_->get_connector_id(9, "CP*")), 3);
  EXPECT_EQ(sync(store_->get_connector_id(10, "CP*")), -1);
  // Checked before the calls without an id: neither a hit nor an unknown id logs anything,
  // although the latter also answers -1.
  EXPECT_EQ(logs.text(), "");
  EXPECT_EQ(sync(store_->get_connector_id(0, "CP*")), -1);
  EXPECT_EQ(sync(store_->get_connector_id(std::nullopt, "CP*")), -1);
  EXPECT_TRUE(logs.has("warning", "No transaction id!"));
}

// Forty coroutines share one event loop and interleave wherever they wait. The loop runs on this
// thread alone, so the counter needs no lock.
TEST_P(StoreTest, ConcurrentOperationsAllCommit) {
  boost::asio::io_context ioc;
  int done = 0;
  for (int i = 1; i <= 40; ++i) {
    boost::asio::co_spawn(
        ioc,
        [&, i]() -> boost::asio::awaitable<void> {
          co_await store_->save_start_transaction(i, "CP*", 1, kT0, 0, "T", 1);
          co_await store_->add_meter_stop(i, "", "CP*", 1, i);
          co_await store_->complete_transaction(i, "CP*", kT0, -1);
          ++done;
        },
        boost::asio::detached);
  }
  ioc.run();
  // A detached coroutine that throws ends before its increment, so a failed operation shows up as
  // a smaller count.
  EXPECT_EQ(done, 40);
  // Completion was given -1, so the stop value is the one stored just before: 17 for transaction
  // 17.
  EXPECT_EQ(row(17, "CP*")->meter_stop, 17.0);
  EXPECT_TRUE(sync(store_->get_all_incomplete_transactions()).empty());
}

// Runs every test once per engine, with engine_name supplying the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::sqlite, Engine::mariadb),
                         engine_name);

}  // namespace
}  // namespace ocpp_cs::database::testing
