#pragma once
// Test hooks of package zzk.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/zk/zk.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/zzk/zzk.h"

namespace zzk::testing {

// The process-wide connection, or null; never connects.
std::shared_ptr<zk::Conn> Connection();
// How many store connections this process has made.
int Connects();
// How many log-level watch tasks are running.
int WatchTasks();

// Forgets the kept store credentials, so the next use reads them again.
void ForgetCredentials();

// For a test that points this process at a store of its own: when it ends,
// the connections made meanwhile (to the servers in force and to another
// list) are dropped and ZK_URI, ZK_USER, ZK_PASS, the DB_ settings, the
// node's settings and the kept credentials are as they were (the first read
// of the credentials takes ZK_PASS out of the settings, so the settings alone
// cannot tell).
class KeepStoreSettings {
 public:
  KeepStoreSettings();
  ~KeepStoreSettings();
  KeepStoreSettings(const KeepStoreSettings&) = delete;
  KeepStoreSettings& operator=(const KeepStoreSettings&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> settings_;
  std::optional<StoreCredentials> creds_;
  std::optional<nodesettings::Settings> node_;
};
// Called at the start of every dial of the store connection, before its TLS
// set-up (null: none). A hook may block to keep the client away.
void SetDialHook(std::function<void()> hook);

// Called between reading a node's version and writing it on that condition
// (null: none), so a test can change the node in between; for the nodes of
// one SetConfigParams, once each before their one store operation.
void SetBeforeWriteHook(std::function<void(const std::string& path)> hook);

}  // namespace zzk::testing
