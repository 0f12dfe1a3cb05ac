// The apply of a full configuration: its writes in order, the commit point
// and the undo.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/zk/zk.h"
#include "zor/config/common/dbcheck.h"
#include "zor/config/common/dbcreds.h"
#include "zor/config/common/fullconfig.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace common::fullconfig {

namespace {

const zlog::LogFields kExecute{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
const zlog::LogFields kValidate{zlog::mod::ZORCONFIG, zlog::op::VALIDATE, nullptr};
const zlog::LogFields kLdap{zlog::mod::ZORCONFIG, zlog::op::LDAP, nullptr};

// Whether a store operation that failed with err was refused by the store
// (its conditions did not hold), rather than left without an answer.
bool RefusedByStore(const gofmt::error& err) {
  const zk::Code code = zzk::StoreErrorCode(err);
  return code == zk::Code::BadVersion || code == zk::Code::NoNode || code == zk::Code::NodeExists ||
         code == zk::Code::NoAuth || code == zk::Code::Ok;
}

// Whether the store holds what one store operation of params on read wrote:
// every node one version on (or created) with its new value.
gofmt::Result<bool> Applied(const zzk::Store& store, const Params& params, const Read& read) {
  std::vector<std::string_view> names;
  for (const auto& [name, value] : params) names.push_back(name);
  auto [now, err] = store.ReadConfigParams(names);
  if (err) return err;
  for (size_t i = 0; i < params.size(); i++) {
    const zzk::ReadParam* before = nullptr;
    for (const zzk::ReadParam& p : read.params) {
      if (p.name == now[i].name) before = &p;
    }
    const bool moved = before && (before->found ? now[i].version == before->version + 1 : now[i].found);
    if (!moved || now[i].value != params[i].second) return false;
  }
  return true;
}

// The writes of a run, in an order where nothing a login, a registration or
// another route reads changes before the commit point, the one store
// operation: first the directory's marks, which only a write can check;
// then the store operation with every parameter and the directory's
// records; then the installed certificates, the credentials and key files,
// the auth-store rows and the local file, each put back, with the store
// operation, when a later one fails. The process's own state (settings,
// servers, data key, the directory package's copy) changes only when every
// write has succeeded.
class Apply {
 public:
  Apply(const zzk::Store& store, const Stores& stores, const UpdateAllRequest& r, const Read& read, ldap::Conn& admin,
        adb::sqlDb& auth, RunPlan& plan)
      : store_(store), stores_(stores), r_(r), read_(read), admin_(admin), auth_(auth), plan_(plan) {}

  gofmt::error Run() {
    if (gofmt::error err = Record()) return err;
    if (gofmt::error err = Mark()) return Undo(err);
    if (gofmt::error err = Commit()) return Undo(err);
    if (gofmt::error err = InstallCertificates()) return Undo(err);
    if (gofmt::error err = WriteCredentialFiles()) return Undo(err);
    if (gofmt::error err = WriteKeyFile()) return Undo(err);
    if (gofmt::error err = WriteAuthStore()) return Undo(err);
    if (gofmt::error err = WriteLocalFile()) return Undo(err);
    // The commit point for a restart: from here on the next start keeps
    // what the run wrote.
    if (gofmt::error err = RemoveJournal()) return Undo(Failed(err));
    TakeOver();
    return nullptr;
  }

 private:
  // The files the run may replace, as they are, and the undo in the journal
  // before anything is written: a run that cannot keep it writes nothing.
  gofmt::error Record() {
    for (const char* dir : {paths::kCredsDir, paths::kConfigDir}) {
      credsBefore_.push_back(FileBefore::Of(paths::P(dir) + "/.encZORCreds"));
    }
    if (!plan_.dataKey.keyFile.empty()) keyFileBefore_ = FileBefore::Of(stores_.keys.KeyFile());
    Journal journal{plan_.servers, ValuesOf(read_, plan_.params), plan_.directory.recordsRead, {}};
    for (const CertFile& f : plan_.certificates.found) journal.files.push_back(FileBefore::Of(paths::P(f.installed)));
    journal.files.insert(journal.files.end(), credsBefore_.begin(), credsBefore_.end());
    if (keyFileBefore_) journal.files.push_back(*keyFileBefore_);
    journal.files.push_back(FileBefore::Of(paths::P(paths::kConfigFile)));
    if (gofmt::error err = journal.Write()) {
      kExecute.Error("Error setting zookeeper param", err);
      return Failed(err);
    }
    return nullptr;
  }

  gofmt::error Mark() {
    marked_ = true;
    if (gofmt::error err = stores_.directory.MarkServerContexts(admin_, plan_.directory)) return DirectoryFailure(err);
    return nullptr;
  }

  // The commit point. An answer that was lost is read back: a store
  // operation that went through is put back like any other.
  gofmt::error Commit() {
    std::vector<zzk::ParamValue> values;
    for (const auto& [name, value] : plan_.params) values.push_back({name, value});
    gofmt::error err =
        store_.SetConfigParams(values, read_.params, plan_.directory.records, plan_.directory.recordsRead);
    if (!err) {
      committed_ = true;
      return nullptr;
    }
    if (!plan_.dataKey.wrapped.empty() || !plan_.dataKey.keyStore.empty()) {
      zlog::LogFields{zlog::mod::AUTH, zlog::op::GET, nullptr}.Error("Failed to update ZORKey", err);
    }
    kExecute.Error("Error setting zookeeper param", err);
    if (RefusedByStore(err)) return Failed(err);
    const zzk::Store again(store_.servers());
    auto [applied, readErr] = Applied(again, plan_.params, read_);
    if (readErr) {
      committed_ = true;  // perhaps: the undo writes the old values back all the same
      return Failed(
          err, "the store's answer was lost and what it holds could not be read back: " + gofmt::ErrorText(readErr));
    }
    committed_ = applied;
    return Failed(err, applied ? "the store's answer was lost; the store operation had been applied"
                               : "the store's answer was lost; the store operation was not applied");
  }

  gofmt::error InstallCertificates() {
    certificatesTouched_ = !plan_.certificates.found.empty();
    if (gofmt::error err = InstallCertPlan(plan_.certificates.plan)) {
      kValidate.Errorf("Failed copying cert files %v", err);
      return err;
    }
    return nullptr;
  }

  // The credentials files hold the stored password, one an earlier run
  // failed to write included.
  gofmt::error WriteCredentialFiles() {
    credsWritten_ = true;
    // The store's "db_cred" as the store operation left it: the store is
    // not asked again.
    std::string stored = read_[zzk::kDbCred];
    for (const auto& [name, value] : plan_.params) {
      if (name == std::string_view(zzk::kDbCred)) stored = value;
    }
    if (gofmt::error err = KeepDbCredFiles(stored, paths::kCredsDir)) {
      zlog::LogFields{zlog::mod::AUTH, zlog::op::CREATE, nullptr}.Error("Failed to save DB pass", err);
      return Failed(err);
    }
    return nullptr;
  }

  gofmt::error WriteKeyFile() {
    if (plan_.dataKey.keyFile.empty()) return nullptr;
    keyFileWritten_ = true;
    if (gofmt::error err = stores_.keys.WriteKeyFile(plan_.dataKey.keyFile)) {
      zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Errorf("Failed to write the zorKey file: %v", err);
      return Failed(err);
    }
    return nullptr;
  }

  gofmt::error WriteAuthStore() {
    rowWritten_ = true;
    gofmt::error err = stores_.directory.SaveDirectoryChange(auth_, plan_.directory);
    if (!err && !plan_.firstRole.empty()) {
      err = auth_.InsertRole(plan_.firstRole, r_.LdapAdminDn, "user", "rootadmin");
      roleInserted_ = !err;
    }
    if (err) return DirectoryFailure(err);
    kLdap.Debug("ldap config update succeeded");
    return nullptr;
  }

  gofmt::error WriteLocalFile() {
    if (plan_.localFile.after == plan_.localFile.before) return nullptr;
    localFileWritten_ = true;
    if (gofmt::error err = WriteZorConfigFile(plan_.localFile.after)) {
      if (!plan_.servers.empty()) kExecute.Error("Error updating ZK URI in config file:", err);
      kExecute.Error("Error updating DB secure flag in config file:", err);
      kExecute.Error("Error updating DB Client CA in config file:", err);
      return Failed(err);
    }
    return nullptr;
  }

  // After the commit: the node's settings, its auth store, the directory
  // package and the data key in memory.
  void TakeOver() {
    const DbSettings& db = plan_.db;
    nodesettings::Update([&](nodesettings::Settings& s) {
      s.dbUri = db.uri;
      s.dbUser = db.user;
      s.dbPass = db.pass;
      s.dbFiles = db.files;
      s.dbConnParam = db.connParam;
      // The login trusts what this store holds from now on, as it will
      // after a restart.
      if (!plan_.servers.empty()) s.configuredServers = plan_.servers;
    });
    if (gofmt::error err = InitADB(stores_.auth)) {
      zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Errorf("Error initializing DB: %s, err:%v",
                                                                            db.user, err);
    }
    stores_.directory.SetCAcertTLS(r_.ZorCaCert);
    if (gofmt::error err = stores_.directory.UseDirectoryChange(plan_.directory)) {
      kLdap.Error("Failed to update ldap configuration", err);
    }
    stores_.keys.UseDataKey(plan_.dataKey.key);
    nodesettings::SetServers(plan_.servers);
  }

  // A failure of a write after the marks, as the run answers it.
  static gofmt::error Failed(const gofmt::error& err, const std::string& why = "") {
    gofmt::error cause = why.empty() ? err : gofmt::NewError(gofmt::ErrorText(err) + "; " + why);
    return pyxerr::New(pyxerr::ErrInternalError, "Failed updating the config parameters", cause);
  }

  // Puts back what was written, the last first; what cannot be put back is
  // logged and named in the answer.
  gofmt::error Undo(gofmt::error err) {
    std::vector<std::string> left;
    auto note = [&](const char* what, const gofmt::error& e) {
      if (!e) return;
      kExecute.Errorf("Failed to put back the %s of a refused configuration: %v", what, e);
      left.push_back(std::string(what) + ": " + gofmt::ErrorText(e));
    };
    if (localFileWritten_) note("local configuration file", WriteZorConfigFile(plan_.localFile.before));
    if (roleInserted_) note("first role", auth_.RemoveRoleRow(plan_.firstRole, r_.LdapAdminDn, "user", "rootadmin"));
    if (rowWritten_) note("directory record", stores_.directory.UndoSaveDirectoryChange(auth_, plan_.directory));
    if (keyFileWritten_) note("key file", keyFileBefore_->PutBack());
    if (credsWritten_) {
      for (const FileBefore& f : credsBefore_) note("credentials file", f.PutBack());
    }
    if (certificatesTouched_) note("certificates", RestoreCertFiles(plan_.certificates.found));
    if (committed_) {
      // The handle keeps a failure to reach the store; the undo asks again.
      const zzk::Store store = store_.failure() ? zzk::Store(store_.servers()) : store_;
      std::vector<zzk::ParamValue> values;
      const Params before = ValuesOf(read_, plan_.params);
      for (const auto& [name, value] : before) values.push_back({name, value});
      note("config parameters", store.SetConfigParams(values));
      note("directory's records", store.RestoreRecordNodes(plan_.directory.recordsRead));
    }
    if (marked_) stores_.directory.UnmarkServerContexts(admin_, plan_.directory);
    // What is left stays in the journal for the next start.
    if (left.empty()) note("journal", RemoveJournal());
    if (left.empty()) return err;
    std::string text;
    for (const std::string& l : left) text += (text.empty() ? "" : "; ") + l;
    return pyxerr::New(pyxerr::ErrInternalError, "Failed updating the config parameters",
                       gofmt::NewError(gofmt::ErrorText(err) + "; not put back: " + text));
  }

  const zzk::Store& store_;
  const Stores& stores_;
  const UpdateAllRequest& r_;
  const Read& read_;
  ldap::Conn& admin_;
  adb::sqlDb& auth_;
  RunPlan& plan_;
  // What was written, for the undo.
  bool marked_ = false, committed_ = false, certificatesTouched_ = false, rowWritten_ = false, roleInserted_ = false,
       localFileWritten_ = false, credsWritten_ = false, keyFileWritten_ = false;
  std::vector<FileBefore> credsBefore_;
  std::optional<FileBefore> keyFileBefore_;
};

}  // namespace

FileBefore FileBefore::Of(const std::string& path) {
  FileBefore f{path, std::nullopt, 0600, false};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    f.leave = errno != ENOENT;
    return f;
  }
  std::string text;
  f.leave = !S_ISREG(st.st_mode) || !safefile::ReadFile(path, &text);
  f.content = std::move(text);
  f.mode = st.st_mode & 07777;
  return f;
}

gofmt::error FileBefore::PutBack() const {
  if (leave) return nullptr;
  if (!content) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pyxerr::NewOsError("remove", path, errno);
    return nullptr;
  }
  safefile::Failure fail;
  if (!safefile::WriteFile(path, *content, mode, &fail)) return pyxerr::NewOsError(fail.op, fail.path, fail.errnum);
  return nullptr;
}

gofmt::error ApplyRun(const zzk::Store& store, const Stores& stores, const UpdateAllRequest& r, const Read& read,
                      ldap::Conn& admin, adb::sqlDb& auth, RunPlan& plan) {
  return Apply(store, stores, r, read, admin, auth, plan).Run();
}

}  // namespace common::fullconfig
