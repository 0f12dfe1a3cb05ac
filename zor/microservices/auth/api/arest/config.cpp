// Applying a new directory configuration.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "platform/gotime/gotime.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/auth/api/arest/arest_internal.h"
#include "zor/microservices/common/schedule/schedule.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace arest {
namespace {

// Applies a requested directory configuration, in one run or in steps, with shared helpers.
// UpdateLdapConfig runs Apply: it reads the stored record, lets PlanOf decide what to write, and
// then goes through host test, configuration-server records, context attribute, proxy password,
// login contexts and the final save, collecting the result in one working record, cur. In the
// stepwise form PlanDirectoryChange only reads and gathers the values in a DirectoryChange, which
// the mark, save and use calls carry out and the undo calls reverse. Outcome turns a failure into
// the error that callers see and logs it.
constexpr std::string_view kPassChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+=.?/';://";
// The character classes every password holds, in the order missing ones are appended.
constexpr std::array<std::string_view, 4> kPassClasses = {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                                          "_+=.?/';://", "0123456789"};

// The writes, the reads before them and the undo all use this one name; they must agree, or the
// undo would put back a different attribute.
constexpr const char kAttrZorHost[] = "zorhost-info";
// The LDAP result code of a delete of an attribute the entry does not hold.
constexpr int kNoSuchAttribute = 16;
// Added to the time of a password change to give ProxyPassCh, the time stored as the next change.
constexpr gotime::Duration kProxyPassLifetime = 30 * 24 * gotime::Hour;

// A uniform draw from [0, n), n <= 256: bytes at or above the largest multiple
// of n are drawn again, so no value is favoured.
bool Uniform(unsigned n, unsigned* out) {
  // For n = 10 the limit is 250: bytes 0 to 249 give each digit 25 times, and 250 to 255 are drawn
  // again. For n = 8 the limit is 256, so no byte is refused.
  const unsigned limit = 256 - 256 % n;
  for (;;) {
    unsigned char b = 0;
    // A failing random source ends the draw with false and leaves *out alone; genNewPass then
    // returns an empty password.
    if (RAND_bytes(&b, 1) != 1) return false;
    if (b < limit) {
      *out = b % n;
      return true;
    }
  }
}

// The default port of a configuration server.
std::string WithServerPort(const std::string& server) {
  return server.find(':') == std::string::npos ? server + ":8343" : server;
}

// The default agent record naming server as gateway, and the default
// scanner record.
zzk::AgtSpecInfo DefaultAgentRecord(const std::string& server, const std::string& enabled) {
  // Only server and enabled come from the caller. The other settings are fixed here, so values
  // stored earlier for them are not carried into the new record.
  zzk::AgtSpecInfo agent;
  agent.Version = 2;
  agent.GatewayServers = {server};
  agent.AgentsIsEnabled = enabled;
  agent.AgtPort = "8000";
  agent.LogLvl = "Error";
  agent.Throttleenabled = "no";
  agent.Throttleduration = 60;
  agent.Throttlefilelimit = 60;
  agent.IsOfflineModeActive = "no";
  return agent;
}
zzk::AgtScanInfo DefaultScanRecord() {
  zzk::AgtScanInfo scan;
  scan.Version = 1;
  scan.IncrementalScan = "no";
  scan.Schedule.Type = "none";
  return scan;
}

// What the store holds of the agent records a configuration server's
// records depend on: whether the global record exists, and the agents'
// enabled flag ("yes" when no default record is stored).
struct AgentRecords {
  bool global = false;
  std::string enabled;
};
// Both reads come before any write, so the enabled flag is the one stored before the default
// record is replaced. Apply and PlanDirectoryChange both reach the store through this function and
// so see the same failures.
gofmt::Result<AgentRecords> FindAgentRecords(const zzk::Store& store) {
  auto global = store.GetAgtGlobalInfo();
  if (global.err()) {
    zlog::LogFields{zlog::mod::AREST, zlog::op::MODIFY, global.err()}.Error(
        "Error while getting global agent configuration to config store");
    return global.err();
  }
  auto def = store.GetDefaultAgtInfo();
  if (def.err()) {
    zlog::LogFields{zlog::mod::AREST, zlog::op::AGENTINFO, def.err()}.Error(
        "Error while getting global agent specific configuration to config store");
    return def.err();
  }
  return AgentRecords{global->found, def->found ? def->info.AgentsIsEnabled : "yes"};
}

// The configuration server's records in the coordination store.
gofmt::error RecordConfigServer(const zzk::Store& store, const std::string& server) {
  const zlog::LogFields modify{zlog::mod::AREST, zlog::op::MODIFY, nullptr};
  auto [found, findErr] = FindAgentRecords(store);
  if (findErr) return findErr;
  // An existing global record is left as it is; only a store without one gets the default.
  if (!found.global) {
    if (auto err = store.SetAgtGlobalInfo(2, "", "no")) {
      zlog::LogFields{zlog::mod::AREST, zlog::op::MODIFY, err}.Error(
          "Error while setting global agent configuration to config store");
      return err;
    }
  }
  // The enabled flag read above goes back into the new record, so agents that were switched off
  // stay off when the configuration server changes.
  const zzk::AgtSpecInfo agent = DefaultAgentRecord(server, found.enabled);
  if (auto err = store.SetDefaultAgtInfo(agent)) {
    zlog::LogFields{zlog::mod::AREST, zlog::op::AGENTINFO, err}.Error(
        "Error while setting scan defaultguration to config store");
    return err;
  }
  const zzk::AgtScanInfo scan = DefaultScanRecord();
  if (auto err = store.SetDefaultScanInfo(scan)) {
    zlog::LogFields{zlog::mod::AREST, zlog::op::AGENTINFO, err}.Error(
        "Error while setting default scan configuration to config store");
    return err;
  }
  if (auto err = store.SetZorServerIp(server)) {
    zlog::LogFields{zlog::mod::AREST, zlog::op::AGENTINFO, err}.Error(
        "Error while setting zor server ip to config store");
    return err;
  }
  return nullptr;
}

// Shared by the helpers and by the Directory methods below. It carries no error of its own, so the
// failures are put into the message text.
const zlog::LogFields kModify{zlog::mod::AUTH, zlog::op::MODIFY, nullptr};

// A new host must answer.
gofmt::error TestHost(Directory& directory, const adb::LDAPConfig& cfg, adb::LDAPConfig& cur) {
  // An empty host means that the request does not change it: nothing is dialled and cur keeps the
  // stored host.
  if (cfg.Host.empty()) return nullptr;
  auto test = directory.dial(cfg.Host);
  if (!test.ok()) {
    // The dial failure itself is not wrapped; the caller gets an input error that names the host
    // it asked for.
    return pyxerr::New(pyxerr::ErrInputError, "Couldn't connect to specified ldap host:" + cfg.Host);
  }
  (*test)->Close();
  cur.Host = cfg.Host;
  return nullptr;
}

// A new configuration server, with its port, goes into the coordination store.
gofmt::error SetConfigServer(const zzk::Store& store, const adb::LDAPConfig& cfg, adb::LDAPConfig& cur) {
  if (cfg.ConfigServer.empty()) return nullptr;
  const std::string server = WithServerPort(cfg.ConfigServer);
  if (auto e = RecordConfigServer(store, server)) return e;
  // Set only after the records are written, and with the port: MarkServerContext builds the
  // attribute value from this field.
  cur.ConfigServer = server;
  return nullptr;
}

// The context moves: the new entry gets the attribute, the old one loses it
// (an old entry that no longer exists is passed over).
gofmt::error MoveServerContext(ldap::Conn& conn, const adb::LDAPConfig& cfg, const std::string& value,
                               adb::LDAPConfig& cur) {
  // Copies are taken because cur.ServerContext is overwritten at the end, while old is still
  // needed for the delete.
  const std::string old = cur.ServerContext, now = cfg.ServerContext;
  // The add to the old entry is a test of rights. If it is refused, the move stops before the new
  // entry is touched; other failures, such as the value being there already, do not stop it.
  gofmt::error e = WriteToHalvContext(kHalvAdd, old, kAttrZorHost, value, conn);
  if (pyxerr::HasCode(e, pyxerr::ErrAccessDenied)) {
    kModify.Errorf("Failed to configure: User has insufficient rights on : %v", old);
    return e;
  }
  if (!e) kModify.Warnf("Previous context %v in Halv didn't have the attribute set: %v", old, e);
  // The new entry is written before the old one is cleared. If this write fails, the old context
  // still carries the attribute.
  e = WriteToHalvContext(kHalvReplace, now, kAttrZorHost, value, conn);
  if (e) {
    kModify.Errorf("Failed to update context:%v in Halv: %v", now, e);
    return e;
  }
  e = WriteToHalvContext(kHalvDelete, old, kAttrZorHost, value, conn);
  // ErrInvalidDN means that the old entry is gone, and with it the attribute, so the move counts
  // as done.
  if (e && !pyxerr::HasCode(e, pyxerr::ErrInvalidDN)) {
    kModify.Errorf("Failed to configure:remove zorinfo from %v in Halv: %v", old, e);
    return e;
  }
  cur.ServerContext = now;
  return nullptr;
}

// The attribute is replaced on the request's context, or on the stored one.
gofmt::error SetServerContext(ldap::Conn& conn, const adb::LDAPConfig& cfg, const std::string& value,
                              adb::LDAPConfig& cur) {
  // With only a configuration server named, the request's context is empty and the stored one is
  // written. PlanOf picks this path for a named context too, when it is the first one or equals
  // the stored one.
  if (!cfg.ServerContext.empty()) cur.ServerContext = cfg.ServerContext;
  if (auto e = WriteToHalvContext(kHalvReplace, cur.ServerContext, kAttrZorHost, value, conn)) {
    kModify.Debugf("Failed to update context:%v in Halv: %v", cur.ServerContext, e);
    return e;
  }
  kModify.Infof("Successfully updated server context :%v in Halv with zorhost-info: %v ", cur.ServerContext, value);
  return nullptr;
}

// The stored context gets the attribute when it lacks it; only a refusal for
// lack of rights fails.
gofmt::error CheckServerContext(ldap::Conn& conn, const std::string& value, const adb::LDAPConfig& cur) {
  // An add changes nothing when the value is already there: the directory refuses the duplicate
  // and the refusal is ignored. Success therefore means that this value was missing, which is what
  // the warning below reports.
  gofmt::error e = WriteToHalvContext(kHalvAdd, cur.ServerContext, kAttrZorHost, value, conn);
  if (pyxerr::HasCode(e, pyxerr::ErrAccessDenied)) {
    kModify.Errorf("Failed to configure: User has insufficient rights");
    return e;
  }
  if (!e) kModify.Warnf("The server context %v didn't already have the zorhost configured", cur.ServerContext);
  return nullptr;
}

// The server context's "zorhost-info" names the configuration server.
gofmt::error MarkServerContext(ldap::Conn& conn, const adb::LDAPConfig& cfg, ContextWrite how, adb::LDAPConfig& cur) {
  adb::HalvContextInfo info;
  info.ConfigServers = {cur.ConfigServer};
  auto [value, jerr] = gojson::Marshal(info);
  if (jerr) {
    kModify.Errorf("Failed convert into json format, err:%v", jerr);
    return jerr;
  }
  switch (how) {
    case ContextWrite::kMove:
      return MoveServerContext(conn, cfg, value, cur);
    case ContextWrite::kSet:
      return SetServerContext(conn, cfg, value, cur);
    case ContextWrite::kCheck:
      break;
  }
  return CheckServerContext(conn, value, cur);
}

// A new proxy password. The directory has it once written: it is saved at
// once over the stored record, so that a later failure cannot leave a
// password that nobody knows.
gofmt::error ChangeProxyPassword(adb::sqlDb& auth, zcrypt::KeyPackage& keys, ldap::Conn& conn,
                                 const adb::LDAPConfig& cfg, const adb::LDAPConfig& before, adb::LDAPConfig& cur) {
  // Without a proxy DN in the request the password stays as it is. Naming the stored DN again is
  // enough to change it.
  if (cfg.ProxyDN.empty()) return nullptr;
  zcrypt::Secret password = genNewPass();
  if (password.empty()) {
    return pyxerr::New(pyxerr::ErrInternalError, "Failed to update proxy creds",
                       gofmt::NewError("random source failed"));
  }
  // Encrypted before the directory is written: if this fails, the old password is still valid in
  // both places.
  auto enc = keys.EncryptWithZOREncKeyStr(password.view());
  if (enc.err()) return pyxerr::New(pyxerr::ErrInternalError, "Failed to update proxy creds", enc.err());
  if (auto e = WriteToHalvContext(kHalvReplace, cfg.ProxyDN, "userpassword", password.view(), conn)) return e;
  const gotime::Time next = gotime::Time::Now().Add(kProxyPassLifetime);
  // Starts from before and not from cur, because cur may already hold a host or context from a run
  // that can still fail. Only the three proxy fields differ from the stored row.
  adb::LDAPConfig saved = before;
  saved.ProxyDN = cfg.ProxyDN;
  saved.ProxyCred = enc.value();
  saved.ProxyPassCh = next;
  if (auto e = auth.UpdateLdapConfigDB(saved)) return e;
  // cur takes the same values, or the final save would write the old credential back over the new
  // one.
  cur.ProxyDN = cfg.ProxyDN;
  cur.ProxyCred = std::move(enc.value());
  cur.ProxyPassCh = next;
  return nullptr;
}

// Login contexts must exist.
gofmt::error CheckLoginContexts(ldap::Conn& conn, const adb::LDAPConfig& cfg, adb::LDAPConfig& cur) {
  if (cfg.LoginContext.empty()) return nullptr;
  for (const auto& ctx : cfg.LoginContext) {
    // The first missing context ends the check, and cur.LoginContext is then left as stored; the
    // list is taken over whole or not at all.
    if (auto e = checkForValidDN(conn, ctx)) return e;
  }
  cur.LoginContext = cfg.LoginContext;
  return nullptr;
}

// The planned parameters, then the auth-store row and the package's copy.
gofmt::error Save(const zzk::Store& store, Directory& directory, adb::sqlDb& auth, const adb::LDAPConfig& cfg,
                  const Plan& plan, adb::LDAPConfig& cur) {
  kModify.Debugf("LDAPConfig: %v", cur);
  const zlog::LogFields arestModify{zlog::mod::AREST, zlog::op::MODIFY, nullptr};
  // The parameters go first and the package's copy last, so the copy is changed only after the
  // stores have accepted the configuration.
  if (plan.writeHost) {
    if (auto e = store.SetConfigParam(zzk::kLdapHost, cfg.Host)) {
      gofmt::error w = pyxerr::New(pyxerr::ErrConfigWriteFailed, "Failed to set host to ZK", e);
      arestModify.Error(w);
      return w;
    }
  }
  if (plan.writeServerContext) {
    if (auto e = store.SetConfigParam(zzk::kLdapServerCtx, cfg.ServerContext)) {
      gofmt::error w = pyxerr::New(pyxerr::ErrConfigWriteFailed, "Failed to set serverctx to ZK", e);
      arestModify.Error(w);
      return w;
    }
  }
  if (auto e = auth.UpdateLdapConfigDB(cur)) return e;
  return directory.updateGlobAuthConf(&cur);
}

// The steps of UpdateLdapConfig before the outcome is settled. Nothing is
// rolled back: a failing step leaves the earlier steps' writes in place.
gofmt::error Apply(const zzk::Store& store, Directory& directory, adb::sqlDb& auth, zcrypt::KeyPackage& keys,
                   ldap::Conn& conn, const adb::LDAPConfig& cfg) {
  auto [stored, err] = auth.GetLdapConfigDB();
  if (err) return err;
  // Without a stored record an empty one is used, so PlanOf sees no stored context and a named one
  // is set, not moved.
  const adb::LDAPConfig before = stored ? *stored : adb::LDAPConfig{};
  const Plan plan = PlanOf(cfg, before);
  adb::LDAPConfig cur = before;
  // The order matters. The host test comes first because it writes to none of the stores. The
  // configuration server comes before the context mark, which puts cur.ConfigServer into the
  // attribute. The final save comes last, so the row gets the whole new configuration only when
  // the steps before it have succeeded.
  if (gofmt::error e = TestHost(directory, cfg, cur)) return e;
  if (gofmt::error e = SetConfigServer(store, cfg, cur)) return e;
  if (gofmt::error e = MarkServerContext(conn, cfg, plan.context, cur)) return e;
  if (gofmt::error e = ChangeProxyPassword(auth, keys, conn, cfg, before, cur)) return e;
  if (gofmt::error e = CheckLoginContexts(conn, cfg, cur)) return e;
  // A request that names nothing ends here: the context was checked, and neither the parameters
  // nor the auth-store row are written.
  if (!plan.save) return nullptr;
  return Save(store, directory, auth, cfg, plan, cur);
}

// The records RecordConfigServer writes for server, planned over what store
// holds (with the same reads and failures), with the nodes as read.
gofmt::error PlanConfigServerRecords(const zzk::Store& store, const std::string& server, DirectoryChange& change) {
  auto [found, findErr] = FindAgentRecords(store);
  if (findErr) return findErr;
  const zzk::AgtSpecInfo agent = DefaultAgentRecord(server, found.enabled);
  const zzk::AgtScanInfo scan = DefaultScanRecord();
  std::vector<std::pair<const char*, gofmt::Result<std::string>>> values;
  // Planned only when it is missing, as in RecordConfigServer, so an existing global record is not
  // part of the change.
  if (!found.global) values.emplace_back(zzk::kGlobalAgentNode, gojson::Marshal(zzk::AgtGlobalInfo{2, "", "no"}));
  values.emplace_back(zzk::kDefaultAgentNode, gojson::Marshal(agent));
  values.emplace_back(zzk::kDefaultScanNode, gojson::Marshal(scan));
  values.emplace_back(zzk::kZorServerNode, gojson::Marshal(server));
  for (auto& [path, json] : values) {
    // The marshal results are kept with their paths and checked here, so one place handles the
    // failure of any record.
    if (json.err()) return pyxerr::New(pyxerr::ErrConfigWriteFailed, "Error while marshaling object", json.err());
    auto read = store.ReadRecordNode(path);
    if (read.err()) return read.err();
    // The two lists grow together: recordsRead[i] is the state in which the node of records[i] was
    // found. Neither is extended when the read fails.
    change.records.push_back({path, std::move(json.value())});
    change.recordsRead.push_back(std::move(read.value()));
  }
  return nullptr;
}

// Which entries a context write touches: the stored context and, for a
// move, the new one.
std::vector<std::string> TouchedContexts(const DirectoryChange& change) {
  const std::string before = change.stored ? change.stored->ServerContext : "";
  switch (change.context) {
    case ContextWrite::kMove:
      // The old context comes first. MarkServerContexts notes the entries in this order and the
      // undo walks it backwards.
      return {before, change.cfg.ServerContext};
    case ContextWrite::kSet:
      return {change.cfg.ServerContext.empty() ? before : change.cfg.ServerContext};
    case ContextWrite::kCheck:
      break;
  }
  return {before};
}

}  // namespace

gofmt::error Directory::CheckDirectoryEntries(ldap::Conn& conn, const adb::LDAPConfig& cfg) {
  // When conn already reaches the named host, that connection is the proof that it answers, so no
  // second one is opened.
  if (!cfg.Host.empty() && conn.hostport() != cfg.Host) {
    // TestHost writes the host into its last argument; here only its answer counts, so the record
    // is thrown away.
    adb::LDAPConfig ignored;
    if (gofmt::error e = TestHost(*this, cfg, ignored)) return e;
  }
  if (!cfg.ServerContext.empty()) {
    std::vector<ldap::Entry> entries;
    if (gofmt::error fail = LdapError(conn.Search(cfg.ServerContext, "(objectclass=*)", {"dn"}, &entries))) {
      // The same code and wording as a failed write in WriteToHalvContext, so a caller sees one
      // error for a missing context whether the check or the write finds it.
      gofmt::error e =
          pyxerr::New(mapLdapErrCode(fail), gofmt::Sprintf("Failed to update %v ", cfg.ServerContext), fail);
      kModify.Errorf("Failed to update context:%v in Halv: %v", cfg.ServerContext, e);
      return e;
    }
  }
  for (const auto& ctx : cfg.LoginContext) {
    if (auto e = checkForValidDN(conn, ctx)) return e;
  }
  return nullptr;
}

gofmt::Result<DirectoryChange> Directory::PlanDirectoryChange(const std::optional<adb::LDAPConfig>& stored,
                                                              const zzk::Store& store, const adb::LDAPConfig& cfg) {
  DirectoryChange c;
  c.cfg = cfg;
  c.stored = stored;
  // As in Apply, a missing record counts as an empty one; c.stored itself stays empty, which later
  // tells the undo to remove the row.
  const adb::LDAPConfig before = c.stored ? *c.stored : adb::LDAPConfig{};
  const Plan plan = PlanOf(cfg, before);
  c.cur = before;
  if (!cfg.Host.empty()) c.cur.Host = cfg.Host;
  if (!cfg.ConfigServer.empty()) {
    const std::string server = WithServerPort(cfg.ConfigServer);
    if (gofmt::error e = PlanConfigServerRecords(store, server, c)) return e;
    // Has to come before the JSON below, which is built from cur.ConfigServer.
    c.cur.ConfigServer = server;
  }
  adb::HalvContextInfo info;
  info.ConfigServers = {c.cur.ConfigServer};
  auto [value, jerr] = gojson::Marshal(info);
  if (jerr) {
    kModify.Errorf("Failed convert into json format, err:%v", jerr);
    return jerr;
  }
  c.contextValue = std::move(value);
  c.context = plan.context;
  // With stored "o=old" and requested "o=new" the plan is kMove and cur gets "o=new". With only a
  // configuration server named the plan is kSet, the request's context is empty and "o=old" stays.
  if (c.context != ContextWrite::kCheck && !cfg.ServerContext.empty()) c.cur.ServerContext = cfg.ServerContext;
  if (!cfg.LoginContext.empty()) c.cur.LoginContext = cfg.LoginContext;
  // These are only collected; the caller writes them in its own store operation, together with the
  // records.
  if (plan.writeHost) c.params.emplace_back(zzk::kLdapHost, cfg.Host);
  if (plan.writeServerContext) c.params.emplace_back(zzk::kLdapServerCtx, cfg.ServerContext);
  c.save = plan.save;
  return c;
}

gofmt::error Directory::MarkServerContexts(ldap::Conn& conn, DirectoryChange& change) {
  // The old values are noted before the first write, so the undo has them even when the write
  // below fails halfway through a move.
  for (const std::string& dn : TouchedContexts(change)) {
    std::vector<ldap::Entry> entries;
    // An empty name or an entry that cannot be read is not noted, and the undo leaves it alone. No
    // error is returned here; the write that follows reports its own.
    if (dn.empty() || !conn.Search(dn, "(objectclass=*)", {kAttrZorHost}, &entries).ok() || entries.empty()) continue;
    const std::vector<std::string>* values = entries.front().Values(kAttrZorHost);
    // An entry without the attribute is noted with an empty list, which the undo reads as "delete
    // the attribute".
    change.marked.push_back({dn, values ? *values : std::vector<std::string>{}});
  }
  // The helpers read the stored context from this record and write the new one into it. Only that
  // field is needed, and change.cur already holds the planned result, so the record is dropped
  // afterwards.
  adb::LDAPConfig work;
  if (change.stored) work.ServerContext = change.stored->ServerContext;
  switch (change.context) {
    case ContextWrite::kMove:
      return MoveServerContext(conn, change.cfg, change.contextValue, work);
    case ContextWrite::kSet:
      return SetServerContext(conn, change.cfg, change.contextValue, work);
    case ContextWrite::kCheck:
      break;
  }
  return CheckServerContext(conn, change.contextValue, work);
}

void Directory::UnmarkServerContexts(ldap::Conn& conn, const DirectoryChange& change) {
  // Backwards, so after a move the new entry is put back first and the old one second. A failure
  // is logged and the loop goes on with the remaining entry.
  for (auto it = change.marked.rbegin(); it != change.marked.rend(); ++it) {
    const ldap::Status st = it->before.empty() ? conn.Modify(it->dn, ldap::ModOp::kDelete, kAttrZorHost, {})
                                               : conn.Modify(it->dn, ldap::ModOp::kReplace, kAttrZorHost, it->before);
    // An entry that was noted but never written has nothing to delete. The directory then answers
    // that there is no such attribute, which is the state wanted.
    if (!st.ok() && st.code != kNoSuchAttribute) {
      kModify.Errorf("Failed to put back zor information of %v in Halv: %v", it->dn, LdapError(st));
    }
  }
}

gofmt::error Directory::SaveDirectoryChange(adb::sqlDb& auth, const DirectoryChange& change) {
  // Follows plan.save, like the other steps: a change that only checks the context leaves the row
  // alone, and so do its undo and UseDirectoryChange.
  if (!change.save) return nullptr;
  kModify.Debugf("LDAPConfig: %v", change.cur);
  return auth.UpdateLdapConfigDB(change.cur);
}

gofmt::error Directory::UndoSaveDirectoryChange(adb::sqlDb& auth, const DirectoryChange& change) {
  if (!change.save) return nullptr;
  // Without a record before the change the row is removed, since writing an empty one would look
  // like a stored configuration.
  return change.stored ? auth.UpdateLdapConfigDB(*change.stored) : auth.RemoveLdapConfigDB();
}

gofmt::error Directory::UseDirectoryChange(const DirectoryChange& change) {
  if (!change.save) return nullptr;
  return updateGlobAuthConf(&change.cur);
}

gofmt::error Directory::Outcome(gofmt::error err) {
  // Errors that already have a code keep it and, except for access denied, their text too, so a
  // request for a new login reaches the caller unchanged. Errors without a code become
  // ErrInternalError and wrap the cause.
  if (auto coded = pyxerr::AsError(err)) {
    if (coded->Code() == pyxerr::ErrorCodeT(pyxerr::ErrAccessDenied)) {
      err = pyxerr::New(pyxerr::ErrAccessDenied, "Failed to configure, user doesn't have sufficient rights");
    }
  } else {
    err = pyxerr::New(pyxerr::ErrInternalError, "Failed to update LDAP config", err);
  }
  zlog::Error(err);
  return err;
}

Plan PlanOf(const adb::LDAPConfig& cfg, const adb::LDAPConfig& stored) {
  Plan plan;
  // A move needs two different, non-empty contexts. "o=new" over "o=old" moves; "o=old" again, or
  // a first context over an empty record, falls to the next branch and is set.
  if (!cfg.ServerContext.empty() && !stored.ServerContext.empty() && cfg.ServerContext != stored.ServerContext) {
    plan.context = ContextWrite::kMove;
  } else if (!cfg.ServerContext.empty() || !cfg.ConfigServer.empty()) {
    plan.context = ContextWrite::kSet;
  }
  plan.writeHost = !cfg.Host.empty();
  plan.writeServerContext = !cfg.ServerContext.empty();
  // A request that names nothing only checks the stored context.
  plan.save =
      plan.context != ContextWrite::kCheck || plan.writeHost || !cfg.ProxyDN.empty() || !cfg.LoginContext.empty();
  return plan;
}

gofmt::error Directory::UpdateLdapConfig(const zzk::Store& store, ldap::Conn& conn, const adb::LDAPConfig& cfg) {
  // Success and failure are both logged in this method, the failure through Outcome, so the
  // helpers can return their errors as they are.
  gofmt::error err = Apply(store, *this, auth_, keys_, conn, cfg);
  if (!err) {
    zlog::Info("Successfully updated LDAP config.");
    return nullptr;
  }
  return Outcome(std::move(err));
}

gofmt::error WriteToHalvContext(int op, const std::string& dn, const std::string& attr, std::string_view value,
                                ldap::Conn& conn) {
  ldap::Status st;
  if (op == kHalvDelete) {
    // An empty value list removes the attribute whole; the value argument plays no part in a
    // delete.
    st = conn.Modify(dn, ldap::ModOp::kDelete, attr, {});
  } else {
    // The value may be a password: the copy made for the request is wiped.
    std::vector<std::string> values{std::string(value)};
    st = conn.Modify(dn, op == kHalvAdd ? ldap::ModOp::kAdd : ldap::ModOp::kReplace, attr, values);
    // Wiped after the request and before the status is looked at, so the copy is cleared on
    // failure as well.
    OPENSSL_cleanse(values[0].data(), values[0].size());
  }
  gofmt::error fail = LdapError(st);
  if (!fail) return nullptr;
  if (op == kHalvAdd) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, nullptr}.Debugf("Failed to add zor information to Halvane %v\n",
                                                                       fail);
  } else if (op == kHalvDelete) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::DELETE, nullptr}.Debugf(
        "Failed to delete zor information to Halvane, entry:%v, err: %v\n", dn, fail);
  } else {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::MODIFY, nullptr}.Debugf("Failed to update entry:%v, err:%v\n", dn, fail);
  }
  // The code comes from the directory's answer and the failure stays wrapped inside. Callers
  // choose by that code, as MoveServerContext does for ErrAccessDenied and ErrInvalidDN.
  return pyxerr::New(mapLdapErrCode(fail), gofmt::Sprintf("Failed to update %v ", dn), fail);
}

zcrypt::Secret genNewPass() {
  unsigned extra = 0;
  // extra is 0 to 7, which gives 8 to 15 drawn characters before missing classes are added.
  if (!Uniform(8, &extra)) return {};
  std::string pass;
  // Room for the longest result is taken at once. If the string grew by moving to a new buffer,
  // the old one would be freed with part of the password still in it.
  pass.reserve(8 + extra + kPassClasses.size());
  for (unsigned i = 0; i < 8 + extra; i++) {
    unsigned k = 0;
    if (!Uniform(kPassChars.size(), &k)) {
      // What has been drawn so far is wiped before giving up, and the caller sees an empty
      // password.
      OPENSSL_cleanse(pass.data(), pass.size());
      return {};
    }
    pass.push_back(kPassChars[k]);
  }
  const size_t drawn = pass.size();
  for (std::string_view cls : kPassClasses) {
    // A class that is absent gives npos, which is larger than drawn, so one of its characters is
    // appended. With "abcdefg7" drawn, lower case is found at 0 and the digit at 7; an upper-case
    // letter and a special character are added, which makes 10.
    if (pass.find_first_of(cls) < drawn) continue;
    unsigned k = 0;
    if (!Uniform(cls.size(), &k)) {
      OPENSSL_cleanse(pass.data(), pass.size());
      return {};
    }
    pass.push_back(cls[k]);
  }
  // The result is built before the working string is wiped; the other way round it would hold zero
  // bytes.
  zcrypt::Secret out(pass);
  OPENSSL_cleanse(pass.data(), pass.size());
  return out;
}

}  // namespace arest
