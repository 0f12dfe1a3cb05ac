#include "zor/shared/nodesettings/nodesettings.h"

#include <mutex>
#include <tuple>

#include "platform/base/no_destructor.h"
#include "platform/env/env.h"
#include "platform/strings/strings.h"
#include "zor/shared/nodesettings/nodesettings_testing.h"

namespace nodesettings {
namespace {

struct State {
  std::mutex mu;
  std::optional<Settings> settings;  // seeded on first use
};

// Never destroyed: request threads may still read it while the process ends.
State& S() {
  static base::NoDestructor<State> state;
  return *state;
}

// REQUIRES: S().mu held.
Settings& Held() {
  State& st = S();
  if (!st.settings) {
    Settings seed;
    seed.servers = env::Get("ZK_URI");
    seed.dbUri = env::Get("DB_URI");
    seed.dbUser = env::Get("DB_USER");
    seed.dbPass = env::Get("DB_PASS");
    st.settings = std::move(seed);
  }
  return *st.settings;
}

// Whether two settings differ in what the SQL stores are opened with.
bool DatabaseChanged(const Settings& a, const Settings& b) {
  const auto files = [](const std::optional<DbFiles>& f) {
    return f ? std::optional(std::tuple(f->secure, f->ca, f->cert, f->key)) : std::nullopt;
  };
  return a.dbUri != b.dbUri || a.dbUser != b.dbUser || a.dbPass != b.dbPass || files(a.dbFiles) != files(b.dbFiles) ||
         a.dbConnParam != b.dbConnParam;
}

}  // namespace

Settings Current() {
  std::lock_guard lk(S().mu);
  return Held();
}

void Update(const std::function<void(Settings&)>& change) {
  std::lock_guard lk(S().mu);
  Settings& was = Held();
  Settings next = was;
  change(next);
  // A value that cannot be a process setting leaves the old one.
  if (strings::AnyHasNul({next.servers, next.dbUri, next.dbUser, next.dbPass})) return;
  if (DatabaseChanged(next, was)) next.dbGeneration = was.dbGeneration + 1;
  // The process settings that child programs get, in step with the value.
  if (next.servers != was.servers) env::Set("ZK_URI", next.servers);
  env::Set("DB_URI", next.dbUri);
  env::Set("DB_USER", next.dbUser);
  env::Set("DB_PASS", next.dbPass);
  was = std::move(next);
}

void SetServers(const std::string& servers) {
  Update([&](Settings& s) { s.servers = servers; });
}

namespace testing {

std::optional<Settings> Held() {
  std::lock_guard lk(S().mu);
  return S().settings;
}

void Restore(std::optional<Settings> held) {
  std::lock_guard lk(S().mu);
  S().settings = std::move(held);
}

}  // namespace testing
}  // namespace nodesettings
