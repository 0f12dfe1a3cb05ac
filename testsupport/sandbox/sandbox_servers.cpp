// Starts the stores of the local sandbox with the sandbox CA's certificates:
// ZooKeeper (TLS, digest user), MariaDB (TLS), slapd (ldaps), the mock message
// bus and the search-index stand-in. Writes how to reach them to
// <folder>/servers.env (mode 0600: it holds passwords; removed again on the
// way out), prints a summary and runs until SIGINT or SIGTERM. A later start
// reuses the folder: same data, same passwords and, when still free, the same
// ports of the stores, the message bus and the search index (kept in
// <folder>/ports), which a configured node names.
//
//   sandbox_servers <folder> <ca-cert> <ca-key> <server-cert> <server-key>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "testsupport/depservers/depservers.h"
#include "testsupport/mariadb_server.h"
#include "testsupport/slapd_server.h"
#include "testsupport/testsupport.h"
#include "testsupport/zookeeper_server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ServerHome;

// KEY='value' lines as WriteEnvFile writes them.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  if (!fs::exists(path)) return out;
  std::istringstream in(testsupport::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

int PortOf(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end()) return 0;
  try {
    return std::stoi(it->second);
  } catch (...) {
    return 0;
  }
}

// Written beside and renamed, so that a reader never sees half of it.
void WriteEnvFile(const std::string& path, const std::map<std::string, std::string>& env) {
  std::string text;
  for (const auto& [k, v] : env) {
    if (v.find('\'') != std::string::npos) throw std::runtime_error("quote in " + k);
    text += k + "='" + v + "'\n";
  }
  const std::string tmp = path + ".new";
  fs::remove(tmp);
  testsupport::WriteFile(tmp, "", 0600);
  testsupport::WriteFile(tmp, text, 0600);
  fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: " << argv[0] << " <folder> <ca-cert> <ca-key> <server-cert> <server-key>\n";
    return 2;
  }
  // Every thread started from here on inherits the mask; sigwait below takes
  // the signals. A shell starts background programs with SIGINT ignored.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // The servers die with this program (their parent-death signal) and this
  // program with the script that started it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  try {
    const std::string dir = fs::absolute(argv[1]).lexically_normal().string();
    testsupport::TestPki pki;
    pki.dir = dir;
    pki.ca_cert = argv[2];
    pki.ca_key = argv[3];
    pki.server_cert = pki.client_cert = argv[4];
    pki.server_key = pki.client_key = argv[5];
    fs::create_directories(dir);
    const std::string env_path = dir + "/servers.env";
    const std::string ports_path = dir + "/ports";  // outlives a run, unlike servers.env
    const auto before = ReadEnvFile(ports_path);
    fs::remove(env_path);  // present again once everything is up

    auto home = [&](const char* sub, const char* port_key) {
      return ServerHome{dir + "/" + sub, pki, PortOf(before, port_key)};
    };
    auto db_started = std::async(
        std::launch::async, [&] { return std::make_unique<testsupport::MariaDbServer>(home("mariadb", "DB_PORT")); });
    // ZooKeeper and slapd end with the thread that starts them: this one.
    testsupport::ZooKeeperOptions zo;
    zo.home = home("zookeeper", "ZK_PORT");
    testsupport::ZooKeeperServer zk(zo);
    testsupport::SlapdServer ldap(home("slapd", "LDAP_PORT"));
    auto db = db_started.get();
    // The mock broker picks its own port each run: a forwarder keeps the address.
    depservers::MockCluster bus(PortOf(before, "KAFKA_PORT"));
    depservers::EsNode search({200}, pki.ca_cert, pki.server_cert, pki.server_key, PortOf(before, "ES_PORT"));

    using S = testsupport::SlapdServer;
    const std::map<std::string, std::string> env = {
        {"ZK_ADDRESS", zk.address()},
        {"ZK_PORT", std::to_string(zk.port())},
        {"ZK_USER", zk.digest_user()},
        {"ZK_PASS", zk.digest_password()},
        {"DB_ADDRESS", db->host() + ":" + std::to_string(db->port())},
        {"DB_PORT", std::to_string(db->port())},
        {"DB_USER", db->user()},
        {"DB_PASS", db->password()},
        {"DB_ROOT_OPTIONS", db->root_option_file()},
        {"LDAP_URI", ldap.uri()},
        {"LDAP_HOST", ldap.hostport()},
        {"LDAP_PORT", std::to_string(ldap.port())},
        {"LDAP_BASE", S::kBaseDn},
        {"LDAP_SERVER_CTX", S::kServerContextDn},
        {"LDAP_ADMIN_DN", S::kAdminDn},
        {"LDAP_ADMIN_PASSWORD", S::kAdminPassword},
        {"LDAP_USER_DN", S::kReaderDn},
        {"LDAP_USER_PASSWORD", S::kReaderPassword},
        {"KAFKA_ADDRESS", bus.bootstraps()},
        {"KAFKA_PORT", std::to_string(bus.port())},
        {"ES_ADDRESS", search.address()},
        {"ES_PORT", std::to_string(search.port())},
    };
    std::map<std::string, std::string> ports;
    for (const char* k : {"ZK_PORT", "DB_PORT", "LDAP_PORT", "KAFKA_PORT", "ES_PORT"}) ports[k] = env.at(k);
    WriteEnvFile(ports_path, ports);
    WriteEnvFile(env_path, env);
    std::cout << "coordination store  " << zk.address() << " (TLS, client certificate, digest user " << zk.digest_user()
              << ")\n"
              << "database            " << db->host() << ":" << db->port() << " (TLS, user " << db->user() << ")\n"
              << "directory           " << ldap.uri() << " (base " << S::kBaseDn << ")\n"
              << "message bus         " << bus.bootstraps() << " (mock cluster, plain)\n"
              << "search index        https://" << search.address() << " (stand-in, answers 200)\n"
              << "settings and passwords: " << env_path << "\n"
              << std::flush;

    int sig = 0;
    sigwait(&stop, &sig);
    std::cout << "stopping the sandbox's servers\n" << std::flush;
    fs::remove(env_path);
  } catch (const std::exception& e) {
    std::cerr << "sandbox_servers: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
