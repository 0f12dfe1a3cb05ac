#pragma once
// The full configuration's parts, for the files of this package that make
// them and for their tests: what a run read and decided, the plan of every
// write (made by functions that write nothing), and the apply with its
// commit point and undo.
//
//   Read read{...};                                  // the run's store's parameters, read once
//   auto checked = CheckRequest(...);                 // config.cpp: every refusal
//   auto plan = PlanRun(...);                         // config.cpp, over the functions below
//   if (auto err = ApplyRun(...)) ...                 // fullconfig_apply.cpp: all of it, or nothing
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "platform/ldap/ldap.h"
#include "zor/config/common/cert.h"
#include "zor/config/common/config.h"
#include "zor/config/common/localconfig.h"
#include "zor/config/common/stores.h"
#include "zor/microservices/auth/adb/adb.h"
#include "zor/microservices/auth/api/arest/arest.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/zzk/zzk.h"

namespace common::fullconfig {

// ---- what a run read -------------------------------------------------------------

// The request's certificate, key and root CA as files of this host; the
// checks read these, the copies take the request's own paths.
struct CertFiles {
  std::string ca, cert, key;
};
CertFiles FilesOf(const UpdateAllRequest& r);

// The parameters of the run's store as read once, before its checks: their
// values (a missing one's default) and the versions its one store
// operation writes on.
struct Read {
  std::vector<zzk::ReadParam> params;
  // The value read; "" for a name not read.
  const std::string& operator[](std::string_view name) const {
    static const std::string kNone;
    for (const zzk::ReadParam& p : params) {
      if (p.name == name) return p.value;
    }
    return kNone;
  }
};

// What the keys say about this run.
struct KeyState {
  bool isNew = false;       // no wrapped data key exists yet
  gofmt::error keyPairErr;  // the node key pair's load failure, kept for a new configuration only
  zcrypt::Secret dataKey;   // the run's store's, unwrapped with the node key; empty when new
};

// The password this run works with, and the one stored before it.
struct Passwords {
  std::string current;  // the request's, or the stored one when the request gives none
  std::string stored;   // "" when none is stored or it cannot be read
};

// The name of the first administrator role: the second "="-piece of the DN's
// first component ("cn=admin,o=acme" gives "admin").
std::string RoleName(const std::string& dn);
// The folder of a file path, with its trailing "/"; "" for a bare name.
std::string DirOf(const std::string& path);
// The database the run configures: the request's, else the one stored in
// the run's store.
std::string DatabaseOf(const Read& read, const UpdateAllRequest& r);

// ---- the plan: every write of the run, decided before any is made ----------------

// The data key of the run and what its stored copies get: a new
// configuration gets a new key; an existing one keeps the run's store's key,
// wrapped anew when a changed certificate is installed, and has its copies
// reconciled (an empty "zorkey" takes the key file's; a key file that
// differs from the store's copy takes that one).
struct DataKey {
  zcrypt::Secret key;    // in memory once the run has succeeded
  std::string wrapped;   // for "zorkey" (with "rsa" emptied); "" when it keeps its value
  std::string keyStore;  // for "zorkey" alone (a repair); ""
  std::string keyFile;   // for the key file; ""
};

// The run's data key: a new one, the run's store's wrapped anew for changed
// certificates, or the store's with its copies reconciled. Writes nothing.
gofmt::Result<DataKey> PlanDataKey(zcrypt::KeyPackage& keypkg, const KeyState& keys, const Read& read,
                                   const CertPlan& certs);

// Parameter names and values the run stores, owned.
using Params = std::vector<std::pair<std::string, std::string>>;

// Every parameter with the request's values, also empty ones (an empty
// database address or directory host keeps the stored one), a new password
// encrypted with the run's data key, and the data key's copies.
gofmt::Result<Params> ParametersOf(const UpdateAllRequest& r, const Passwords& pw, const DataKey& key);
// Every parameter a run may store: those of the request, the password and
// the data key's two.
std::vector<std::string_view> ParameterNames();
// The values read of the named parameters.
Params ValuesOf(const Read& read, const Params& params);

// The certificates the request names, as found, and what goes in: a changed
// certificate under a wrapped data key has the key wrapped anew. A request
// that names the installed files has nothing to copy.
struct Certificates {
  std::vector<CertFile> found;
  CertPlan plan;
};
gofmt::Result<Certificates> PlanCertificates(const UpdateAllRequest& r, const CertFiles& files, const KeyState& keys);

// The directory configuration the request applies.
adb::LDAPConfig DirectoryRequest(const UpdateAllRequest& r);

// A directory-step failure as the step reports it.
gofmt::error DirectoryFailure(gofmt::error err);

// The database settings the node takes with the run: address (an empty one:
// the one stored in the run's store), user, the run's password, the TLS
// files and the extra parameters.
struct DbSettings {
  std::string uri, user, pass;
  nodesettings::DbFiles files;
  std::string connParam;
};
DbSettings DbSettingsOf(const Read& read, const UpdateAllRequest& r, const Passwords& pw);

// The lines the run sets in the local configuration file: the store servers
// (added when missing), the database's TLS flag and its CA folder.
std::vector<ConfigLine> LocalFileLines(const UpdateAllRequest& r, const std::string& servers);
// The store servers, the database's TLS flag and its CA folder in the local
// configuration file, in one replacement. The ZK_URI line is added when
// missing: a configured node must count as configured after a restart. A
// file that cannot be read refuses the run, as its write would fail it.
gofmt::Result<ZorConfigFileChange> PlanLocalFile(const UpdateAllRequest& r, const std::string& servers);

// Every write of the run, as decided.
struct RunPlan {
  Certificates certificates;
  DataKey dataKey;
  Params params;                     // with the directory's records, in one store operation
  arest::DirectoryChange directory;  // its directory writes, records and auth-store row
  std::string firstRole;             // the first administrator role's name; "" when roles exist
  ZorConfigFileChange localFile;
  DbSettings db;
  std::string servers;  // the store the node moves to
};

// A file as it was before the run replaced it, to put back. Anything but a
// regular file or none is left as it is: the run cannot have replaced it.
struct FileBefore {
  std::string path;
  std::optional<std::string> content;  // nullopt: it did not exist
  mode_t mode = 0600;
  bool leave = false;

  static FileBefore Of(const std::string& path);
  gofmt::error PutBack() const;
};

// What the undo of a run needs after a restart, kept in a file (JournalPath,
// 0600) from before the run's first write until its last: the store's
// servers, the parameters and records as they were, and the files the run
// replaces as they were.
struct Journal {
  std::string servers;
  Params params;
  std::vector<zzk::NodeRead> nodes;
  std::vector<FileBefore> files;

  std::string Text() const;
  // False for a text that is not one Text made, whole.
  static bool Parse(std::string_view text, Journal* out);
  gofmt::error Write() const;
  // Puts everything back; the first failure.
  gofmt::error PutBack() const;
};
std::string JournalPath();
gofmt::error RemoveJournal();
// Puts back what the journal left by a run that did not end says, then
// removes it; none: nothing. The caller holds the full configuration's lock.
gofmt::error PutBackInterrupted();

// ---- the apply -------------------------------------------------------------------

// Applies plan on store (the run's store; read: its parameters as the plan
// read them), admin (the bound directory connection) and auth (the run's
// database): every write, or, after a failure, none (what could not be put
// back is named in the answer); then the node takes the configuration over.
gofmt::error ApplyRun(const zzk::Store& store, const Stores& stores, const UpdateAllRequest& r, const Read& read,
                      ldap::Conn& admin, adb::sqlDb& auth, RunPlan& plan);

}  // namespace common::fullconfig
