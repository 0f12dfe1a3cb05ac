// The dependency routes: "configdependency" has the product's dependency
// script set up one dependency on this host, "validatedependency" checks the
// coordination store, message bus, database and search index an
// administrator names.
#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/exec/exec.h"
#include "platform/gofmt/record.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/dbcheck.h"
#include "zor/config/common/dependency.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace configrest {

namespace {

// Body of "configdependency".
struct DependencyRequest {
  // Chooses the branch in configuredependency: es, zk, kafka, database or firewall. The comparison
  // is exact, so "ES" is refused.
  std::string DependencyType;
  // Handed to the script as it came, for es and kafka only. An empty value is passed on as an
  // empty argument.
  std::string IsSecure;
  std::string Port;
  std::string Username;
  // Reaches the script only for the database type, and is cleared by Loggable() before a request
  // is logged.
  std::string Password;
  // Used for kafka only, where the host of its first server becomes the script's -server_ip.
  std::string ZkUri;
};
// Ties each member to its JSON key. A member without an entry here would not be filled by the
// decoder.
GO_RECORD(DependencyRequest, (DependencyType, "dependency_type"), (IsSecure, "is_secure"), (Port, "port"),
          (Username, "username"), (Password, "password"), (ZkUri, "zk_uri"))

// Body of "validatedependency".
struct ValidateDependencyRequest {
  std::string ZkUri;
  std::string KafkaUri;
  std::string KafkaSecureMode;
  std::string EsUri;
  std::string EsSecureMode;
  std::string DbUser;
  std::string DbPass;
  std::string DbUri;
  std::string DbSecure;
  // The database check has its own CA, certificate and key. It does not use the zor ones below.
  std::string DbClientCA;
  std::string DbClientCert;
  std::string DbClientKey;
  // This pair and the CA after it serve three checks: the coordination store, Kafka and the search
  // index.
  std::string ZorServerCert;
  std::string ZorServerKey;
  std::string ZorCaCert;
};
GO_RECORD(ValidateDependencyRequest, (ZkUri, "zk_uri"), (KafkaUri, "kafka_uri"), (KafkaSecureMode, "kafka_secure_mode"),
          (EsUri, "es_uri"), (EsSecureMode, "es_secure_mode"), (DbUser, "db_user"), (DbPass, "db_pass"),
          (DbUri, "db_uri"), (DbSecure, "db_secure"), (DbClientCA, "db_client_ca"), (DbClientCert, "db_client_cert"),
          (DbClientKey, "db_client_key"), (ZorServerCert, "zorservercert"), (ZorServerKey, "zorserverkey"),
          (ZorCaCert, "zorcacert"))

// A check the route could not make, and why.
struct SkippedCheck {
  // The request field and the step within it, in the form "zk_uri: step".
  std::string Check;
  // The entries of one answer share this text, as the store check gives a single reason for the
  // steps it left out.
  std::string Reason;
};
GO_RECORD(SkippedCheck, (Check, "check"), (Reason, "reason"))

// The answer of a "validatedependency" that could not make every check: those
// it made and those it did not. One that made all of them answers no body.
struct ValidateDependencyAnswer {
  std::vector<std::string> Checked;
  std::vector<SkippedCheck> NotChecked;
};
GO_RECORD(ValidateDependencyAnswer, (Checked, "checked"), (NotChecked, "not_checked"))

const zlog::LogFields kReadLog{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};
// Both log objects carry no error of their own, so they can be constants shared by the requests.
// The error goes into the message instead.
const zlog::LogFields kValidateLog{zlog::mod::ZORCONFIG, zlog::op::VALIDATE, nullptr};

// The request as it may be logged: without its password.
DependencyRequest Loggable(DependencyRequest req) {
  // The parameter is a copy, so the caller's request keeps its password for the script.
  req.Password.clear();
  return req;
}

// Request values handed to the script must reach it as values: no NUL that
// would cut them short, no leading "-" that its option parsing could take
// for an option.
bool SafeArguments(std::initializer_list<const std::string*> values) {
  // An empty value passes, as it can be neither cut short nor read as an option: "" and "no" are
  // accepted, "-h" is not.
  for (const std::string* v : values) {
    if (v->find('\0') != std::string::npos || (!v->empty() && v->front() == '-')) return false;
  }
  return true;
}

// "true" when the host's Java runtime is the one a fresh installation
// brings, "false" otherwise, also when there is none.
std::string FreshInstall() {
  // `java -version` prints to standard error, hence the merged capture. The run's status is not
  // looked at: when java cannot be started, the output lacks the version and the answer is
  // "false".
  exec::Result r = exec::Run("java", {"-version"}, exec::Capture::kMerged);
  return r.out.find("17.0.4") != std::string::npos ? "true" : "false";
}

}  // namespace

// Checks that the script exists, decodes the body, builds the argument list for the requested type
// and runs the script with it. The script check comes first, so without the script even a
// malformed body is answered with the missing file.
gofmt::error configuredependency(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  const std::string script = paths::P(paths::kDependencyConfigScript);
  struct stat st {};
  // Only a missing file is answered here. After another stat failure the request goes on, and the
  // attempt to run the script decides.
  if (::stat(script.c_str(), &st) != 0 && errno == ENOENT) {
    gofmt::error err = pyxerr::NewOsError("stat", script, ENOENT);
    kReadLog.Errorf("Dependency script not found: %v", err);
    return err;
  }

  DependencyRequest req;
  if (auto err = gojson::Decode(r.body, &req)) {
    kReadLog.Errorf("Failed to unmarshall the request: %v", err);
    return err;
  }
  kReadLog.Debugf("The request type is : %v", req.DependencyType);

  const std::string& type = req.DependencyType;
  std::vector<std::string> args;
  // The log format for a failed run. Each branch that can reach the run must set it, and a new
  // type needs its own.
  const char* failure_text = nullptr;
  bool safe = true;
  if (type == "es") {
    kReadLog.Debugf("The request is : %v", Loggable(req));
    safe = SafeArguments({&req.IsSecure});
    // Each element becomes one argument of the script, so spaces and quotes in a value need no
    // escaping.
    args = {"-type", type, "-is_secure", req.IsSecure};
    failure_text = "Elastic search configuration failed: %v";
  } else if (type == "zk") {
    kReadLog.Debugf("The request is : %v", Loggable(req));
    args = {"-type", type};
    failure_text = "Zookeeper configuration failed: %v";
  } else if (type == "kafka") {
    const std::string server = req.ZkUri.substr(0, req.ZkUri.find(':'));
    // The host is checked and not the whole zk_uri, because only the host reaches the script.
    // "-h:1" gives "-h" and is refused.
    safe = SafeArguments({&req.IsSecure, &req.Port, &server});
    // For a refused request java is not started, and the placeholder "false" goes no further than
    // the log.
    const std::string fresh = safe ? FreshInstall() : "false";
    kReadLog.Debugf("The request is : %v and server ip is %s and it is a fresh install %s", Loggable(req), server,
                    fresh);
    args = {"-type", type, "-is_secure", req.IsSecure, "-port", req.Port, "-server_ip", server, "-fresh", fresh};
    failure_text = "Kafka configuration failed: %v";
  } else if (type == "database") {
    kReadLog.Debugf("The request is : %v", type);
    safe = SafeArguments({&req.Password});
    args = {"-type", type, "-pwd", req.Password};
    failure_text = "Database configuration failed: %v";
  } else if (type == "firewall") {
    kReadLog.Debugf("The request is : %v", Loggable(req));
    args = {"-type", type};
    failure_text = "Firewall configuration failed: %v";
  } else {
    kReadLog.Error("Invalid dependency type ");
    return pyxerr::New(pyxerr::ErrInputError, "Invalid dependency type ");
  }
  // One check for the branches above. It has to stay before the run, as the branches only record
  // that a value is unfit and fill the arguments regardless.
  if (!safe) {
    kReadLog.Error("Invalid dependency parameters");
    return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid dependency parameters");
  }

  // The two outputs are kept apart because they go different ways: standard error into the error
  // for the client, standard output into the debug log.
  exec::Result run = exec::Run(script, args, exec::Capture::kSeparate);
  if (!run.ok()) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, run.err, gofmt::NewError(run.ErrorText()));
    kReadLog.Errorf(failure_text, err);
    return err;
  }
  kReadLog.Debug(run.out);
  w.WriteHeader(200);
  return nullptr;
}

// Checks the store, Kafka, the database and the search index in this order and returns the first
// failure, so later services are not contacted. An incomplete store check is no failure: the other
// three still run, and the answer then lists what was and was not checked.
gofmt::error validatedependency(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  ValidateDependencyRequest req;
  if (auto err = gojson::Decode(r.body, &req)) {
    kValidateLog.Errorf("Error decoding the request: %v", err);
    return err;
  }
  // Two results are kept apart here: an error means that the validation failed, while a store that
  // is not complete() means that some steps could not be made, with the reason in why.
  auto [store, storeErr] = common::CheckZKURI(req.ZkUri, req.ZorCaCert, req.ZorServerCert, req.ZorServerKey);
  if (storeErr) {
    kValidateLog.Errorf("Zookeeper validation failed: %v", storeErr);
    return storeErr;
  }
  if (!store.complete()) kValidateLog.Warnf("Zookeeper validation incomplete: %s", store.why);
  if (auto err = common::ValidateKafkaURI(req.KafkaUri, req.KafkaSecureMode, req.ZorCaCert, req.ZorServerCert,
                                          req.ZorServerKey)) {
    kValidateLog.Errorf("Kafka validation failed: %v", err);
    return err;
  }
  if (auto err = common::ValidateDBCred(zzk::Store::Node(), stores.keys, req.DbUri, req.DbUser, req.DbPass,
                                        req.DbSecure, req.DbClientCA, req.DbClientCert, req.DbClientKey)) {
    kValidateLog.Errorf("Database validation failed: %v", err);
    return err;
  }
  if (auto err = common::ValidateESURI(req.EsUri, req.EsSecureMode, req.ZorCaCert, req.ZorServerCert, req.ZorServerKey,
                                       stores.es_retry_wait)) {
    kValidateLog.Errorf("Elastic search validation failed: %v", err);
    return err;
  }
  // An empty body tells the client that every check was made, so the incomplete case must not end
  // here.
  if (store.complete()) {
    w.WriteHeader(200);
    return nullptr;
  }
  ValidateDependencyAnswer answer;
  for (const std::string& step : store.made) answer.Checked.push_back("zk_uri: " + step);
  // These three can be listed without a further test, since a failure of any of them has already
  // returned above.
  answer.Checked.insert(answer.Checked.end(), {"kafka_uri", "db_uri", "es_uri"});
  for (const std::string& step : store.notMade) answer.NotChecked.push_back({"zk_uri: " + step, store.why});
  // Built before the status is written, so that a failure here can still be returned as an error.
  auto out = gojson::Marshal(answer);
  if (out.err()) return out.err();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out.value() + "\n");
  return nullptr;
}

}  // namespace configrest
