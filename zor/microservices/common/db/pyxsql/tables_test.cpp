// The operations of the agents, cloud accounts, policies and tiers tables
// against the private MariaDB server, and the shared helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gofmt/gofmt.h"
#include "zor/microservices/common/crypt/crypt_testing.h"
#include "zor/microservices/common/db/pyxsql/internal.h"
#include "zor/microservices/common/db/pyxsql/policies_queries.h"
#include "zor/microservices/common/db/pyxsql/test_fixture.h"

namespace pyxsql {
namespace {

using testing::CatalogTest;
using testing::CodeMsg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RootSql;
using testing::Text;

// ---- helpers -------------------------------------------------------------------

TEST(ChangeSet, UpdateTextAndBindings) {
  // Each case gives the columns in call order, with true marking one that is added to instead of
  // overwritten. The tail is text placed after the last assignment and before WHERE.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, bool>> items;  // column, counter
    const char* tail;
    const char* text;
  } cases[] = {
      {"one", {{"name", false}}, "", "UPDATE t SET name = ? WHERE id = ?"},
      {"several in order",
       {{"name", false}, {"uri", false}, {"seckey", false}},
       "",
       "UPDATE t SET name = ?, uri = ?, seckey = ? WHERE id = ?"},
      {"counter",
       {{"status", false}, {"filesmigrated", true}},
       "",
       "UPDATE t SET status = ?, filesmigrated = filesmigrated + ? WHERE id = ?"},
      {"tail",
       {{"nextrun", false}},
       ", modifytime = modifytime",
       "UPDATE t SET nextrun = ?, modifytime = modifytime WHERE id = ?"},
  };
  for (const Case& c : cases) {
    ChangeSet set;
    // An item whose flag is false must leave no trace in the text or the bindings. It comes first
    // so that a stray comma or a shifted argument would spoil every case.
    set.Set(false, "skipped", "never");
    int i = 0;
    // The running number doubles as the bound value, so the order of the bindings can be read off
    // the result. A counter and a plain column share one numbering because both bind one
    // placeholder.
    for (auto [column, counter] : c.items) {
      if (counter)
        set.Count(true, column, i++);
      else
        set.Set(true, column, i++);
    }
    EXPECT_EQ(c.text, set.Statement("t", c.tail)) << c.name;
    std::string want;
    // The id goes last, as its placeholder stands in the WHERE clause behind the assignments. For
    // three columns the list is "0 1 2 99 "; a different order would write values into the wrong
    // columns without any SQL error.
    for (int k = 0; k < i; ++k) want += std::to_string(k) + " ";
    std::string got;
    for (const sql::Value& v : set.Args(99)) got += v.DebugString() + " ";
    EXPECT_EQ(want + "99 ", got) << c.name;
  }
  // Unflagged items alone leave the set empty. Without this answer a caller would build an UPDATE
  // with nothing between SET and WHERE.
  ChangeSet none;
  none.Set(false, "a", 1);
  EXPECT_TRUE(none.Empty());
}

// NULL is a success that yields an invalid time. Bytes are parsed as "date time" text, with an
// optional fraction (".5" is 500000000 ns) and a one-digit hour accepted, but no "T" separator. A
// ready time value is taken over. The same text as a string value instead of bytes is refused by
// its type, as an integer is.
TEST(NullTimeScan, Cases) {
  const gotime::Time t0 = gotime::Time::Date(2021, 3, 4, 5, 6, 7, 0);
  struct Case {
    sql::Value v;
    bool valid;
    gotime::Time want;
    const char* err;  // substring, "" for none
  } cases[] = {
      {sql::Value(), false, gotime::Time(), ""},
      {sql::Value::FromBytes("2021-03-04 05:06:07"), true, t0, ""},
      {sql::Value::FromBytes("2021-03-04 05:06:07.5"), true, t0.Add(gotime::Duration(500000000)), ""},
      {sql::Value::FromBytes("2021-03-04 5:06:07"), true, t0, ""},
      {sql::Value::FromBytes("2021-03-04T05:06:07"), false, gotime::Time(), "parsing time"},
      {sql::Value(t0), true, t0, ""},
      {sql::Value(std::int64_t{7}), false, gotime::Time(), "Unsupported datatime format from DB"},
      {sql::Value("2021-03-04 05:06:07"), false, gotime::Time(), "Unsupported datatime format from DB"},
  };
  for (const Case& c : cases) {
    NullTime nt;
    // Starts as true so that the cases that expect false prove that Scan clears it, on NULL and on
    // failure alike. A reused object would otherwise keep the answer of an earlier row.
    nt.Valid = true;
    gofmt::error err = nt.Scan(c.v);
    EXPECT_EQ(c.valid, nt.Valid) << c.v.DebugString();
    if (*c.err)
      EXPECT_THAT(Text(err), HasSubstr(c.err)) << c.v.DebugString();
    else
      EXPECT_EQ(nullptr, err) << c.v.DebugString();
    // The time itself is compared just for valid results, and with Equal, which asks for the same
    // instant and not for the same location.
    if (c.valid) {
      EXPECT_TRUE(nt.Time.Equal(c.want)) << c.v.DebugString();
    }
  }
}

// ---- agents ---------------------------------------------------------------------

using AgentsTest = CatalogTest;

TEST_F(AgentsTest, RegisterInsertsOrBringsTheNamedAgentUpToDate) {
  // The members follow the order id, name, cluster flag, host, fdn, capabilities. The capabilities
  // end up in one column, joined by commas.
  zalmsg::DbAgent a{"id-1", "agent1", true, "host1", "fdn1", {"c1", "c2"}};
  auto [got, err] = s.AddToAgentsListJournal(a);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ("id-1\tagent1\t1\thost1\tfdn1\tc1,c2\n",
            RootSql("SELECT id, name, iscluster, host, fdn, capabilities FROM ZORCore.policy_agents"));
  // The same again changes nothing and succeeds.
  EXPECT_EQ(nullptr, s.AddToAgentsListJournal(a).err());

  // Same name, other id and host: the stored row keeps its id, gets the host;
  // the caller gets its own record back.
  zalmsg::DbAgent moved{"id-2", "agent1", false, "host2", "fdn2", {"c3"}};
  err = s.AddToAgentsListJournal(moved).Into(&got);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ("id-2", got.AgentID);
  // Host and capabilities follow the new record, while the id, the cluster flag and fdn keep their
  // first values: iscluster stays 1 although false was passed, and fdn stays fdn1.
  EXPECT_EQ("id-1\t1\thost2\tfdn1\tc3\n",
            RootSql("SELECT id, iscluster, host, fdn, capabilities FROM ZORCore.policy_agents"));

  // An id stored under another name: no agent of the new name to update.
  err = s.AddToAgentsListJournal({"id-1", "other", false, "h", "f", {}}).Into(&got);
  // CodeMsg leaves out the wrapped cause, which Text includes. That is why the exact message is
  // compared here and the server's own "Duplicate entry" is looked for in the full text below.
  EXPECT_EQ("ErrDBAccessFailed: Error adding to agents table, Agent: \"other\"", CodeMsg(err));
  // A failed call replaces the earlier record by an empty one, so nothing of "id-2" is left over
  // in it.
  EXPECT_EQ("", got.AgentID);
  EXPECT_THAT(Text(err), HasSubstr("Duplicate entry"));

  // No capabilities read back as one empty one; registering so again is no change.
  ASSERT_EQ(nullptr, s.AddToAgentsListJournal({"id-3", "agent3", false, "h", "f", {}}).err());
  // An empty list is stored as an empty string, and splitting that at commas gives one empty
  // element. Code that counts capabilities has to expect this.
  auto [found, ferr] = s.FindByAgentNameInAgentsListJournal("agent3");
  ASSERT_EQ(nullptr, ferr) << Text(ferr);
  EXPECT_THAT(found.AgentCapabilities, ElementsAre(""));
  EXPECT_FALSE(found.AgentIsCls);
  EXPECT_EQ(nullptr, s.AddToAgentsListJournal({"id-3", "agent3", false, "h", "f", {}}).err());

  // Two rows are left from all the calls above: agent1, updated in place, and agent3. The failed
  // registration of "other" added none.
  auto [all, lerr] = s.GetAllInAgentsListJournal();
  ASSERT_EQ(nullptr, lerr);
  EXPECT_EQ(2u, all.size());
}

TEST_F(AgentsTest, FindUpdateDeleteAndTheirMisses) {
  // An empty table is a success with an empty list. The unknown-agent error belongs to the lookups
  // of a single agent.
  EXPECT_EQ(0u, s.GetAllInAgentsListJournal().value().size());
  EXPECT_EQ(nullptr, s.GetAllInAgentsListJournal().err());
  ASSERT_EQ(nullptr, s.AddToAgentsListJournal({"id-1", "a1", false, "h", "f", {"x"}}).err());

  auto [a, err] = s.FindByAgentIDInAgentsListJournal("id-1");
  ASSERT_EQ(nullptr, err);
  EXPECT_EQ("a1", a.AgentName);
  err = s.FindByAgentIDInAgentsListJournal("nope").Into(&a);
  EXPECT_EQ("ErrUnknownAgent: Queried agent not found in PYX, No rows found with agentID: nope", Text(err));
  err = s.FindByAgentNameInAgentsListJournal("nope").Into(&a);
  EXPECT_EQ("ErrUnknownAgent: Queried agent not found in PYX, No rows found with agent name: nope", Text(err));

  EXPECT_EQ(nullptr, s.UpdateAgentHostInfoInListJournal("a1", "newhost"));
  // This call takes the capabilities as the already joined column text, unlike registration, which
  // takes a list. Reading the agent splits "p,q" into two again.
  EXPECT_EQ(nullptr, s.UpdateAgentCapabilitiesInListJournal("a1", "p,q"));
  EXPECT_EQ(nullptr, s.UpdateAgentHostInfoInListJournal("nobody", "h"));  // no row, no failure
  err = s.FindByAgentNameInAgentsListJournal("a1").Into(&a);
  EXPECT_EQ("newhost", a.AgentHost);
  EXPECT_THAT(a.AgentCapabilities, ElementsAre("p", "q"));

  // Deleting an id that is not stored is an error, whereas the two updates above treat a missing
  // name as a success. Callers can't use an update to find out whether an agent exists.
  EXPECT_EQ("ErrUnknownAgent: Requested agent not found in PYX", Text(s.DeleteFromAgentsListJournal("nope")));
  EXPECT_EQ(nullptr, s.DeleteFromAgentsListJournal("id-1"));
  EXPECT_EQ("0\n", RootSql("SELECT COUNT(*) FROM ZORCore.policy_agents"));
}

TEST_F(AgentsTest, DeleteAllWorksBesideTheTiersTable) {
  ASSERT_EQ(nullptr, s.AddToAgentsListJournal({"id-1", "a1", false, "h", "f", {}}).err());
  ASSERT_EQ(nullptr, s.AddToAgentsListJournal({"id-2", "a2", false, "h", "f", {}}).err());
  // The tiers table refers to this one by a foreign key, and MariaDB refuses to TRUNCATE such a
  // parent table even if no row refers to it. The rows therefore have to go in a way that checks
  // the references row by row.
  EXPECT_EQ(nullptr, s.DeleteAllFromAgentsListJournal());
  EXPECT_EQ("0\n", RootSql("SELECT COUNT(*) FROM ZORCore.policy_agents"));

  // An agent that a tier names cannot go, one by one or all at once.
  AddTierParents();
  RootSql(
      "INSERT INTO ZORCore.policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, "
      "region, policyid, nextrun) VALUES ('agent-1', 'v', 'w', 1, 'b', 'r', 1, NOW())");
  // The refused delete is reported as an access failure and not as an unknown agent, since the
  // agent exists and the server's foreign key is what stops it.
  EXPECT_EQ("ErrDBAccessFailed: Error occurred during DB access for delete",
            CodeMsg(s.DeleteFromAgentsListJournal("agent-1")));
  gofmt::error err = s.DeleteAllFromAgentsListJournal();
  EXPECT_EQ("ErrDBAccessFailed: Error truncating table policy_agents", CodeMsg(err));
  EXPECT_THAT(Text(err), HasSubstr("foreign key"));
}

// ---- cloud accounts ----------------------------------------------------------------

using CloudAccountsTest = CatalogTest;

TEST_F(CloudAccountsTest, AddFindAndList) {
  // The members follow the order name, type, URI, region, key id, key. The id is left out because
  // the database assigns it, starting at 1 in the fresh table.
  auto [r1, err] = s.AddToCloudAccount({"acc1", "s3", "https://s3", "eu", "keyid", "key1"});
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(1u, r1.ID);

  auto [a, ferr] = s.FindByIDInCloudAccountJournal(1);
  ASSERT_EQ(nullptr, ferr) << Text(ferr);
  EXPECT_EQ("acc1", a.Name);
  EXPECT_EQ("https://s3", a.URI);
  ferr = s.FindByNameInCloudAccountJournal("acc1").Into(&a);
  EXPECT_EQ(1u, a.ID);

  // Duplicate name: the stored account is named, the insert's error wrapped.
  auto [r2, derr] = s.AddToCloudAccount({"acc1", "s3", "u", "r", "k", "s"});
  // A refused add hands back an empty record with ID 0. The id of the account that already holds
  // the name is found in the message alone.
  EXPECT_EQ(0u, r2.ID);
  EXPECT_EQ("ErrDuplicateClAccount: Cloud account already added to PYX, Name: \"acc1\", ID: 1", CodeMsg(derr));
  EXPECT_THAT(Text(derr), HasSubstr("Duplicate entry 'acc1'"));
  // A failure other than the name, with no such row: an access failure.
  derr = s.AddToCloudAccount({std::string(65, 'n'), "s3", "u", "r", "k", "s"}).Into(&r2);
  EXPECT_THAT(CodeMsg(derr), HasSubstr("ErrDBAccessFailed: Error adding Cloud account to PYX, Name: \"nnn"));

  ASSERT_EQ(nullptr, s.AddToCloudAccount({"acc2", "azure", "u", "r", "k", "s"}).err());
  // Two rows added in quick succession may carry the same creation time, which would leave their
  // order open. Moving acc1 back to 2020 makes acc2 clearly the newer one.
  RootSql("UPDATE ZORCore.policy_cloudaccounts SET createtime = '2020-01-01' WHERE name = 'acc1'");
  auto [list, lerr] = s.GetAllInCloudAccountJournal();
  ASSERT_EQ(nullptr, lerr) << Text(lerr);
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("acc2", list[0].Name);  // newest first
  EXPECT_EQ("key1", list[1].SecKey);

  auto [none, nerr] = s.FindByIDInCloudAccountJournal(77);
  EXPECT_EQ("ErrUnknownClAccount: Queried cloud account not found in PYX, No rows found with cloud account ID: 77",
            Text(nerr));
  nerr = s.FindByNameInCloudAccountJournal("x").Into(&none);
  EXPECT_EQ("ErrUnknownClAccount: Queried cloud account not found in PYX, No rows found with cloud account name: x",
            Text(nerr));
}

TEST_F(CloudAccountsTest, KeysAreExactlyTheCallersBytes) {
  // No data key is loaded: the store neither needs nor uses one.
  zcrypt::testing::Reset(zcrypt::ProcessKeys());
  // A row that another writer stored in clear reads back as stored.
  RootSql(
      "INSERT INTO ZORCore.policy_cloudaccounts (name, type, uri, region, seckeyid, seckey) "
      "VALUES ('other', 's3', 'u', 'r', 'k', 'clear-key')");
  // Listing and the lookup by name are checked separately, because each has to return the stored
  // key untouched.
  auto [list, lerr] = s.GetAllInCloudAccountJournal();
  ASSERT_EQ(nullptr, lerr) << Text(lerr);
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("clear-key", list[0].SecKey);
  auto [other, oerr] = s.FindByNameInCloudAccountJournal("other");
  ASSERT_EQ(nullptr, oerr) << Text(oerr);
  EXPECT_EQ("clear-key", other.SecKey);
  // Its name given again is a duplicate.
  EXPECT_EQ("ErrDuplicateClAccount: Cloud account already added to PYX, Name: \"other\", ID: 1",
            CodeMsg(s.AddToCloudAccount({"other", "s3", "u", "r", "k", "s"}).err()));

  // Any bytes up to the column's 512, stored as given (and so in the column).
  std::string binary = std::string("k\0\xff\xfe key", 8);
  // Since 7 is odd, i * 7 modulo 256 runs through all 256 byte values, and does so twice in 512
  // steps. Zero bytes, quotes, backslashes and bytes that are not valid UTF-8 are thus all covered
  // at the column's full length.
  std::string full;
  for (int i = 0; i < 512; ++i) full += static_cast<char>(i * 7);
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {{"not text", binary}, {"485 bytes", std::string(485, 'a')}, {"512 bytes", full}};
  for (const Case& c : cases) {
    auto [added, err] = s.AddToCloudAccount({c.name, "s3", "u", "r", "k", c.key});
    ASSERT_EQ(nullptr, err) << c.name << ": " << Text(err);
    // Both sides are compared as upper-case hex, two digits a byte, so that "k" is 6B. Raw key
    // bytes such as tabs, newlines or zeros could not be told apart from the separators in the
    // query's text output.
    EXPECT_EQ(gofmt::Sprintf("%X\n", c.key),
              RootSql(gofmt::Sprintf("SELECT HEX(seckey) FROM ZORCore.policy_cloudaccounts WHERE id = %d", added.ID)))
        << c.name;
    // The column's content was checked above; this checks the way back, where a conversion on
    // reading could still alter or cut the bytes.
    auto [a, ferr] = s.FindByIDInCloudAccountJournal(added.ID);
    ASSERT_EQ(nullptr, ferr) << c.name << ": " << Text(ferr);
    EXPECT_EQ(c.key, a.SecKey) << c.name;
  }
  // A key the column cannot hold.
  EXPECT_EQ("ErrDBAccessFailed: Error adding Cloud account to PYX, Name: \"long\"",
            CodeMsg(s.AddToCloudAccount({"long", "s3", "u", "r", "k", std::string(513, 'a')}).err()));

  // A changed key is stored as given too.
  zalmsg::ModifyCloudAccountRequestT m;
  // A value counts just when its flag is set, so both have to be given. A flag without a value
  // would write an empty key.
  m.SecKeyChangeRequired = true;
  m.SecKey = binary;
  // Account 1 is the row that was inserted by SQL with "clear-key", so this also shows that a key
  // written by others can be replaced.
  ASSERT_EQ(nullptr, s.ModifyInCloudAccount(1, m));
  EXPECT_EQ(gofmt::Sprintf("%X\n", binary),
            RootSql("SELECT HEX(seckey) FROM ZORCore.policy_cloudaccounts WHERE id = 1"));
}

TEST_F(CloudAccountsTest, ModifyAndDelete) {
  ASSERT_EQ(nullptr, s.AddToCloudAccount({"acc1", "s3", "u", "r", "k", "old"}).err());
  // No flag: nothing runs, also for an id that does not exist.
  EXPECT_EQ(nullptr, s.ModifyInCloudAccount(99, {}));

  // Two of the fields are flagged. The type, which isn't, must come back below as it was stored.
  zalmsg::ModifyCloudAccountRequestT m;
  m.URIChangeRequired = true;
  m.URI = "u2";
  m.SecKeyChangeRequired = true;
  m.SecKey = "new";
  ASSERT_EQ(nullptr, s.ModifyInCloudAccount(1, m));
  auto [a, err] = s.FindByIDInCloudAccountJournal(1);
  EXPECT_EQ("u2", a.URI);
  EXPECT_EQ("new", a.SecKey);
  EXPECT_EQ("s3", a.Type);
  // Writing the stored values again is a success (matched rows count).
  EXPECT_EQ(nullptr, s.ModifyInCloudAccount(1, m));
  // The same missing id 99 succeeded above with no flag set. An error appears once there is a
  // statement to run and it matches no row.
  EXPECT_EQ("ErrUnknownClAccount: Requested cloud account not found in PYX, cloud account ID: 99",
            Text(s.ModifyInCloudAccount(99, m)));

  EXPECT_EQ("ErrUnknownClAccount: Requested cloud account not found in PYX", Text(s.DeleteFromCloudAccountJournal(5)));
  AddTierParents();  // account 2, referenced by the tier below
  RootSql(
      "INSERT INTO ZORCore.policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, "
      "region, policyid, nextrun) VALUES ('agent-1', 'v', 'w', 2, 'b', 'r', 1, NOW())");
  // Account 2 is held by the tier's foreign key, so the server refuses the delete. Account 1,
  // which no tier names, can still go afterwards.
  gofmt::error derr = s.DeleteFromCloudAccountJournal(2);
  EXPECT_EQ("ErrDBAccessFailed: Error occurred during DB access for delete", CodeMsg(derr));
  EXPECT_THAT(Text(derr), HasSubstr("foreign key"));
  EXPECT_EQ(nullptr, s.DeleteFromCloudAccountJournal(1));
}

TEST_F(CloudAccountsTest, InTheCallersTransaction) {
  auto [tx, err] = s.Begin();
  ASSERT_EQ(nullptr, err);
  // The caller owns the transaction: these operations run inside it, and neither success nor
  // failure may commit it or roll it back.
  auto [r1, aerr] = s.AddToCloudAccountWithTx(tx, {"acc1", "s3", "u", "r", "k", "s"});
  ASSERT_EQ(nullptr, aerr) << Text(aerr);
  // The same name again in the same transaction: the lookup sees the
  // transaction's own row.
  auto [r2, derr] = s.AddToCloudAccountWithTx(tx, {"acc1", "s3", "u", "r", "k", "s"});
  // The id in the message comes from the first add, whose row isn't committed yet. A lookup
  // outside the transaction would not find the name and would report an access failure instead of
  // a duplicate.
  EXPECT_EQ(gofmt::Sprintf("ErrDuplicateClAccount: Cloud account already added to PYX, Name: \"acc1\", ID: %d", r1.ID),
            CodeMsg(derr));
  zalmsg::ModifyCloudAccountRequestT m;
  m.RegionChangeRequired = true;
  m.Region = "r2";
  EXPECT_EQ(nullptr, s.ModifyInCloudAccountWithTx(tx, r1.ID, m));
  EXPECT_EQ("ErrUnknownClAccount: Requested cloud account not found in PYX, cloud account ID: 500",
            Text(s.ModifyInCloudAccountWithTx(tx, 500, m)));
  // Left open by the operations; the caller rolls it back.
  ASSERT_TRUE(tx.active());
  // After the rollback the table must be empty. A row left behind would mean that one of the
  // operations had written outside the caller's transaction.
  ASSERT_EQ(nullptr, tx.Rollback());
  EXPECT_EQ("0\n", RootSql("SELECT COUNT(*) FROM ZORCore.policy_cloudaccounts"));
}

// ---- policies ---------------------------------------------------------------------

using PoliciesTest = CatalogTest;

TEST_F(PoliciesTest, MasterPolicyAddFindListAndCounts) {
  // Creates the policy row that the rest of this test counts on as id 1. It has status 0 and names
  // no master.
  ASSERT_EQ(nullptr, s.InitGlobalFilesPolicy());
  EXPECT_EQ(std::string("___MASTER_POLICY___\tALL FILES POLICY\t1\t") + queries::kMasterPolicyRules + "\t0\t0\n",
            RootSql("SELECT name, description, version, rules, masterid, status FROM ZORCore.policy_policies"));
  // Pins the length of the rules text, so that a change to the constant shows up here; the
  // comparison above would follow such a change unnoticed.
  EXPECT_EQ(118u, std::string(queries::kMasterPolicyRules).size());

  // The 77 given as the policy id is ignored. The database assigns the next one, 2, and the
  // returned record carries that id with the caller's other values.
  auto [p1, err] = s.AddToPoliciesJournal({77, "gold", "desc", 3, "{\"a\":1}", 0, 1});
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(2u, p1.PolicyID);
  EXPECT_EQ("gold", p1.PolicyName);
  // A name already taken, even by an active row, is no failure.
  auto [p2, err2] = s.AddToPoliciesJournal({0, "gold", "", 1, "{}", 0, 1});
  ASSERT_EQ(nullptr, err2);
  EXPECT_EQ(3u, p2.PolicyID);

  auto [byid, ferr] = s.FindByPolicyIDInPoliciesJournal(2);
  ASSERT_EQ(nullptr, ferr);
  EXPECT_EQ(3, byid.Version);
  EXPECT_EQ("{\"a\":1}", byid.PolicyRules);
  EXPECT_EQ(1, byid.Status);
  // The lookup by name does find the master row, although the list below leaves it out.
  auto [byname, nerr] = s.FindByPolicyNameInPoliciesJournal("___MASTER_POLICY___");
  ASSERT_EQ(nullptr, nerr);
  EXPECT_EQ(1u, byname.PolicyID);
  EXPECT_EQ(0, byname.Status);
  nerr = s.FindByPolicyNameInPoliciesJournal("none").Into(&byname);
  EXPECT_EQ("ErrUnknownPolicy: Queried policy not found in PYX, No rows found with policy name: none", Text(nerr));
  ferr = s.FindByPolicyIDInPoliciesJournal(50).Into(&byid);
  EXPECT_EQ("ErrUnknownPolicy: Queried policy not found in PYX, No rows found with policy ID: 50", Text(ferr));

  auto [list, lerr] = s.GetAllFromPoliciesJournal();
  ASSERT_EQ(nullptr, lerr);
  ASSERT_EQ(2u, list.size());  // the master row is not listed
  // The row was stored with status 1, yet the list gives 0: listing doesn't fill the master id and
  // the status. Use a lookup of the single policy for those.
  EXPECT_EQ(0, list[0].MasterID + list[0].Status);
  // The count includes the master row, so it is one more than the two policies listed.
  EXPECT_EQ(3, s.GetPolicyCount().value());

  // False means that the name is taken. Adding a policy doesn't enforce this, as the second "gold"
  // shows, so the check has to be made by the caller beforehand.
  EXPECT_FALSE(s.CheckForUniqueName("gold").value());
  ASSERT_EQ(nullptr, s.DeleteFromPolicyListJournal(2));
  ASSERT_EQ(nullptr, s.DeleteFromPolicyListJournal(3));
  // Only deleted policies carry the name now.
  EXPECT_TRUE(s.CheckForUniqueName("gold").value());
  // Deleted policies stay in the table with their status changed, but they are no longer listed.
  EXPECT_EQ(0u, s.GetAllFromPoliciesJournal().value().size());
}

TEST_F(PoliciesTest, SoftDeleteMarksTheGroupOfTheMaster) {
  // 1 master; 2 and 3 name it; 4 is of another master 5; 6 has none.
  RootSql(
      "INSERT INTO ZORCore.policy_policies (id, name, description, version, rules, masterid, status) VALUES "
      "(1, 'm', '', 1, '{}', 0, 1), (2, 'a', '', 1, '{}', 1, 1), (3, 'b', '', 1, '{}', 1, 1), "
      "(4, 'c', '', 1, '{}', 5, 1), (5, 'm2', '', 1, '{}', 0, 1), (6, 'd', '', 1, '{}', 0, 1)");
  // Policy 2 names master 1, so the delete covers the master and each policy that names it: 1, 2
  // and 3 all go to status 3. Rows 4, 5 and 6 lie outside that group and keep status 1.
  ASSERT_EQ(nullptr, s.DeleteFromPolicyListJournal(2));
  EXPECT_EQ("1\t3\n2\t3\n3\t3\n4\t1\n5\t1\n6\t1\n", RootSql("SELECT id, status FROM ZORCore.policy_policies"));
  // A master without one of its own marks only itself.
  ASSERT_EQ(nullptr, s.DeleteFromPolicyListJournal(5));
  // Policy 5 has master id 0, so there is no group to follow and just its own row changes. Policy
  // 4 stays at 1 although it names 5 as its master: the group is reached from a member and not
  // from the master.
  EXPECT_EQ("4\t1\n5\t3\n", RootSql("SELECT id, status FROM ZORCore.policy_policies WHERE id IN (4, 5)"));
  // Deleting again matches the rows again: no failure.
  EXPECT_EQ(nullptr, s.DeleteFromPolicyListJournal(5));
  EXPECT_EQ("ErrUnknownPolicy: Requested policy not found in PYX", Text(s.DeleteFromPolicyListJournal(60)));
}

TEST_F(PoliciesTest, ModifyAndUpdate) {
  ASSERT_EQ(nullptr, s.AddToPoliciesJournal({0, "p", "d", 2, "{}", 0, 1}).err());
  EXPECT_EQ(nullptr, s.ModifyInPolicyListJournal(40, {}, nullptr));  // nothing to do

  // Rules and status are flagged and change; the version is passed as 9 but stays at 2. Whoever
  // needs a new version number can't set it through this call.
  ModifyPolicyRequestT m;
  m.RulesChangeRequired = true;
  m.Rules = "{\"r\":2}";
  m.Version = 9;  // carried, not written
  m.StatusChageRequired = true;
  m.Status = 2;
  // Without a transaction the change takes effect by itself; with one, as further down, it is kept
  // or dropped together with the caller's other work.
  ASSERT_EQ(nullptr, s.ModifyInPolicyListJournal(1, m, nullptr));
  auto [p, err] = s.FindByPolicyIDInPoliciesJournal(1);
  EXPECT_EQ("{\"r\":2}", p.PolicyRules);
  EXPECT_EQ(2, p.Version);
  EXPECT_EQ(2, p.Status);
  EXPECT_EQ("ErrUnknownPolicy: Requested policy not found in PYX, Policy ID: 40",
            Text(s.ModifyInPolicyListJournal(40, m, nullptr)));

  auto [tx, berr] = s.Begin();
  ASSERT_EQ(nullptr, berr);
  ModifyPolicyRequestT rename;
  rename.NameChangeRequired = true;
  rename.Name = "renamed";
  ASSERT_EQ(nullptr, s.ModifyInPolicyListJournal(1, rename, &tx));
  auto [added, aerr] = s.AddToPoliciesJournalTx({0, "in-tx", "", 1, "{}", 0, 1}, &tx);
  ASSERT_EQ(nullptr, aerr) << Text(aerr);
  EXPECT_EQ(2u, added.PolicyID);
  // Takes back the rename and the added policy together. The single line "p" below shows both: the
  // old name is back and no second row is left.
  ASSERT_EQ(nullptr, tx.Rollback());
  EXPECT_EQ("p\n", RootSql("SELECT name FROM ZORCore.policy_policies"));

  // The id argument decides which row is changed, and the 5 in the record is ignored. Name and
  // description are written, while the version 7 and the status 3 are not: the row keeps 2 and 2.
  auto [u, uerr] = s.UpdateInPolicyListJournal(1, {5, "p2", "d2", 7, "{}", 3, 3});
  ASSERT_EQ(nullptr, uerr) << Text(uerr);
  EXPECT_EQ(1u, u.PolicyID);
  EXPECT_EQ("p2", u.PolicyName);
  // The returned record leaves version, master and status at zero, so it is no full copy of the
  // stored row. Look the policy up again if those are needed.
  EXPECT_EQ(0, u.Version + u.MasterID + u.Status);
  EXPECT_EQ("p2\td2\t2\t2\n", RootSql("SELECT name, description, version, status FROM ZORCore.policy_policies"));
  uerr = s.UpdateInPolicyListJournal(8, {0, "x", "", 0, "{}", 0, 0}).Into(&u);
  EXPECT_EQ("ErrUnknownPolicy: Requested policy not found in PYX, Policy ID: 8", Text(uerr));
}

// ---- tiers ----------------------------------------------------------------------------

class TiersTest : public CatalogTest {
 protected:
  // The base set-up has to come first, as the parents are rows in the database it prepares.
  // Without them each tier insert would fail on a foreign key.
  void SetUp() override {
    CatalogTest::SetUp();
    AddTierParents();
  }

  // Builds a valid cloud tier that refers to the parent rows agent-1, account 1 and policy 1.
  // NextRun is 10:11:12 at two hours east of UTC, so it must be stored as 08:11:12. ID and
  // NextStopRun are left unset on purpose.
  zalmsg::DbTier Tier(std::string volume) {
    zalmsg::DbTier t;
    t.AgentID = "agent-1";
    t.PrimaryVolume = std::move(volume);
    t.SecondaryVolume = "sec";
    t.CloudAccountID = 1;
    t.BucketName = "bucket";
    t.Region = "eu";
    t.Encryption = 1;
    t.Active = 1;
    t.PolicyID = 1;
    t.IsRecall = 0;
    t.Schedule = "{\"type\":\"daily\"}";
    t.NextRun = gotime::Time::Date(2022, 5, 6, 10, 11, 12, 0, gotime::Location::Fixed("X", 2 * 3600));
    t.ShadowVolume = "";
    t.Epoch = "e1";
    return t;
  }

  // Adds in a transaction of its own.
  gofmt::Result<zalmsg::DbTier> Add(const zalmsg::DbTier& t) {
    // If the insert fails, the function returns without a commit and the transaction ends with its
    // scope, so nothing is kept.
    auto [tx, err] = s.Begin();
    if (err) return {{}, err};
    auto out = s.AddToTiersWithTx(tx, t);
    // The result carries the error of the commit. A tier counts as added just when that is null,
    // even though the record is filled in either way.
    if (out.ok()) return {std::move(*out), tx.Commit()};
    return out;
  }
};

TEST_F(TiersTest, AddAndFindWithTimesInUtc) {
  const zalmsg::DbTier t = Tier("vol1");
  auto [added, err] = Add(t);
  ASSERT_EQ(nullptr, err) << Text(err);
  EXPECT_EQ(1u, added.ID);
  EXPECT_EQ(t.NextRun, added.NextRun);  // the caller's time, unconverted
  // Written as UTC calendar time; the zero stop time reads back as zero.
  EXPECT_EQ("2022-05-06 08:11:12\n", RootSql("SELECT nextrun FROM ZORCore.policy_tiers"));

  auto [found, ferr] = s.FindByIDInTiersJournal(1);
  ASSERT_EQ(nullptr, ferr) << Text(ferr);
  // Equal compares the instant, since the time was given at a fixed offset and comes back in local
  // time. Comparing the clock fields would fail wherever the local offset differs.
  EXPECT_TRUE(found.NextRun.Equal(t.NextRun));
  EXPECT_TRUE(found.NextRun.Loc().IsLocal());
  EXPECT_TRUE(found.NextStopRun.IsZero());
  EXPECT_EQ("bucket", found.BucketName);
  EXPECT_EQ(1, found.Encryption);
  EXPECT_EQ("e1", found.Epoch);

  auto [pair, perr] = s.FindByTierInTiersJournal("agent-1", "vol1");
  ASSERT_EQ(nullptr, perr) << Text(perr);
  EXPECT_EQ(1u, pair.ID);
  // The lookup by agent and volume gives the id but leaves the next run at zero, although the row
  // has one. Use the lookup by id for the schedule.
  EXPECT_TRUE(pair.NextRun.IsZero());
  perr = s.FindByTierInTiersJournal("agent-1", "nope").Into(&pair);
  EXPECT_EQ("ErrUnknownClTier: Queried tier not found in ZOR, No rows found with tier agent-1:nope", Text(perr));
  ferr = s.FindByIDInTiersJournal(9).Into(&found);
  EXPECT_EQ("ErrUnknownClTier: Queried tier not found in ZOR, No rows found with tier ID: 9", Text(ferr));

  // This list fills the bucket name but not the agent id. An empty member here says nothing about
  // the stored row.
  auto [minimal, merr] = s.GetMinimalTiersJournalInfo();
  ASSERT_EQ(nullptr, merr);
  ASSERT_EQ(1u, minimal.size());
  EXPECT_EQ("bucket", minimal[0].BucketName);
  EXPECT_EQ("", minimal[0].AgentID);
  // Here the region is filled and the id stays 0, so the entries can't be used to address a tier
  // afterwards.
  auto [bycloud, cerr] = s.FindByCloudIDInTiersJournal(1);
  ASSERT_EQ(nullptr, cerr);
  ASSERT_EQ(1u, bycloud.size());
  EXPECT_EQ("eu", bycloud[0].Region);
  EXPECT_EQ(0u, bycloud[0].ID);
  // No tier for an account is a plain empty list. The lookups by id and by volume treat a miss as
  // an error instead.
  cerr = s.FindByCloudIDInTiersJournal(5).Into(&bycloud);
  EXPECT_EQ(nullptr, cerr);
  EXPECT_TRUE(bycloud.empty());

  // The view joins the names in. (DATETIME here holds year 1, so a zero time
  // is stored as it is.)
  EXPECT_EQ(
      "1\ta1\tvol1\tsec\t\tacc\tbucket\teu\t1\t1\tpol\t0\t{\"type\":\"daily\"}\t2022-05-06 08:11:12\t"
      "0001-01-01 00:00:00\n",
      RootSql("SELECT id, agentname, primaryvolume, secondaryvolume, shadowvolume, cloudaccountname, "
              "bucketname, region, encryption, active, policyname, isrecall, schedule, nextrun, nextstoprun "
              "FROM ZORCore.policy_tiers_view"));
  // Fixes the names and the order of the view's columns. The tier table's own ids for agent,
  // account and policy are replaced by names here.
  EXPECT_EQ(
      "id,agentname,primaryvolume,secondaryvolume,shadowvolume,cloudaccountname,bucketname,region,encryption,"
      "active,policyname,isrecall,schedule,nextrun,nextstoprun,createtime,modifytime\n",
      RootSql("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
              "WHERE TABLE_SCHEMA = 'ZORCore' AND TABLE_NAME = 'policy_tiers_view'"));
}

// A store whose sessions begin under each of these server modes sets up and
// reads the tier lists as under the default ones: the status of a tier that
// never ran, the cloud tiers (no shadow volume).
TEST_F(TiersTest, ListsReadTheSameWhateverTheServersModes) {
  ASSERT_EQ(nullptr, Add(Tier("vol1")).err());
  // ANSI_QUOTES, which ANSI includes, turns "text" in double quotes into an identifier.
  // NO_BACKSLASH_ESCAPES makes the backslash an ordinary character. EMPTY_STRING_IS_NULL makes ''
  // a NULL, and a comparison with NULL is not true for any row, so a plain test for an empty
  // shadow volume would find nothing.
  for (const char* mode : {"ANSI", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "EMPTY_STRING_IS_NULL"}) {
    SCOPED_TRACE(mode);
    // A global mode applies to sessions opened after it is set, so it has to be in place before
    // the store below connects. Declared first, it also outlives that store.
    const testsupport::MariaDbServer::GlobalSqlMode serverMode(testsupport::MariaDbServer::Shared(), mode);
    // The fixture's own store won't do here, because it was set up before the mode was changed.
    SqlDB store;
    testing::UseSettings(store, testing::MariaDbSettings());
    gofmt::error err = store.Init();
    ASSERT_EQ(nullptr, err) << Text(err);
    auto [status, serr] = store.GetAllInTiersStatusView();
    EXPECT_EQ(nullptr, serr) << Text(serr);
    // The tier has no run history, yet it must still be listed, with the two fixed texts in place
    // of a status and an error. A join that needs a history row would lose it.
    ASSERT_EQ(1u, status.size());
    EXPECT_EQ("Yet to Start", status[0].LastRunStatus);
    EXPECT_EQ("None", status[0].LastErrorDetails);
    // The tier was added with an empty shadow volume, which makes it a cloud tier. A count of 0
    // would mean that the mode had changed how the empty string is matched.
    auto [cloud, cerr] = store.GetCloudInTiersView();
    EXPECT_EQ(nullptr, cerr) << Text(cerr);
    EXPECT_EQ(1u, cloud.size());
    store.Fini();
  }
}

TEST_F(TiersTest, AddFailuresAndRollback) {
  ASSERT_EQ(nullptr, Add(Tier("vol1")).err());
  // The pair of agent and primary volume must be unique. The same volume under another agent would
  // be a different pair.
  auto [dup, err] = Add(Tier("vol1"));
  EXPECT_EQ("ErrDuplicateClTier: Tier exists with same agent:volume pair, Agent: \"agent-1\", PRI: vol1", CodeMsg(err));
  EXPECT_EQ(0u, dup.ID);
  // Policy 42 doesn't exist, so the insert breaks a foreign key. As no tier holds the pair agent-1
  // and vol2, the failure is reported as an access error and not as a duplicate.
  zalmsg::DbTier orphan = Tier("vol2");
  orphan.PolicyID = 42;
  err = Add(orphan).Into(&dup);
  EXPECT_EQ("ErrDBAccessFailed: Error adding tier to ZOR, Agent: \"agent-1\", PRI: vol2, SEC: sec", CodeMsg(err));
  EXPECT_THAT(Text(err), HasSubstr("foreign key"));

  // A failure ends the owner's transaction without commit: nothing of it stays.
  {
    // The first insert succeeds and the second fails. The block then ends without a commit, and
    // the count of 1 afterwards shows that vol3 went with it and just the committed vol1 is left.
    auto [tx, berr] = s.Begin();
    ASSERT_EQ(nullptr, berr);
    ASSERT_EQ(nullptr, s.AddToTiersWithTx(tx, Tier("vol3")).err());
    EXPECT_NE(nullptr, s.AddToTiersWithTx(tx, Tier("vol1")).err());
  }
  EXPECT_EQ("1\n", RootSql("SELECT COUNT(*) FROM ZORCore.policy_tiers"));
}

TEST_F(TiersTest, ModifyDeleteAndRepoint) {
  ASSERT_EQ(nullptr, Add(Tier("vol1")).err());
  EXPECT_EQ(nullptr, s.ModifyInTiersJournal(7, {}));  // no item: no statement

  // Rescheduling alone leaves modifytime as it was.
  RootSql("UPDATE ZORCore.policy_tiers SET modifytime = '2020-01-01 00:00:00'");
  // Changes the two schedule times and nothing else. The column's modifytime was set to 2020
  // beforehand, so that an unwanted update of it can't be missed.
  zalmsg::ModifyTierRequestT next;
  next.NextRunChangeRequired = true;
  next.NextRun = gotime::Time::Date(2023, 1, 1, 0, 0, 0, 0);
  next.NextStopRunChangeRequired = true;
  next.NextStopRun = gotime::Time::Date(2023, 1, 1, 1, 0, 0, 0);
  ASSERT_EQ(nullptr, s.ModifyInTiersJournal(1, next));
  EXPECT_EQ("2023-01-01 00:00:00\t2023-01-01 01:00:00\t2020-01-01 00:00:00\n",
            RootSql("SELECT nextrun, nextstoprun, modifytime FROM ZORCore.policy_tiers"));
  // With one more field flagged, the same request is no longer a mere rescheduling, and modifytime
  // has to move. The query prints 0 for "still the 2020 value".
  next.ActiveChangeRequired = true;
  next.Active = 0;
  ASSERT_EQ(nullptr, s.ModifyInTiersJournal(1, next));
  EXPECT_EQ("0\t0\n", RootSql("SELECT active, modifytime = '2020-01-01 00:00:00' FROM ZORCore.policy_tiers"));
  // The same values again: matched, so a success.
  EXPECT_EQ(nullptr, s.ModifyInTiersJournal(1, next));
  // The request with no item succeeded for this same missing tier 7, as no statement ran. With
  // items set, a statement that matches no row is an error.
  EXPECT_EQ("ErrUnknownClTier: Requested tier not found in ZOR, tier ID: 7", Text(s.ModifyInTiersJournal(7, next)));

  auto [tx, err] = s.Begin();
  ASSERT_EQ(nullptr, err);
  RootSql(
      "INSERT INTO ZORCore.policy_policies (name, description, version, rules, masterid, status) "
      "VALUES ('pol2', '', 1, '{}', 0, 1)");
  // The first number is the policy the tiers have now, the second the one they get. The new policy
  // must exist because of the foreign key, which is why pol2 is added before; the next call gets
  // by with an unknown policy 3 since it changes no row.
  ASSERT_EQ(nullptr, s.UpdatePolicyIDinTier(1, 2, tx));
  ASSERT_EQ(nullptr, s.UpdatePolicyIDinTier(9, 3, tx));  // no tier of that policy: fine
  zalmsg::ModifyTierRequestT bucket;
  bucket.BucketNameChangeRequired = true;
  bucket.BucketName = "b2";
  ASSERT_EQ(nullptr, s.ModifyInTiersWithTx(tx, 1, bucket));
  // The tier is deleted after being repointed and changed in the same transaction, so the rollback
  // has three kinds of change to undo.
  ASSERT_EQ(nullptr, s.DeleteFromTiersWithTx(tx, 1));
  // Deleted in this transaction: the lookup sees it gone, and waits on nothing.
  EXPECT_EQ("ErrUnknownClTier: Requested cloud tier not found in ZOR", Text(s.DeleteFromTiersWithTx(tx, 1)));
  ASSERT_EQ(nullptr, tx.Rollback());
  // Policy 1 and the old bucket are back and the row exists again: all the steps ran in the
  // caller's transaction, and none of them committed by itself.
  EXPECT_EQ("1\tbucket\n", RootSql("SELECT policyid, bucketname FROM ZORCore.policy_tiers"));
}

}  // namespace
}  // namespace pyxsql
