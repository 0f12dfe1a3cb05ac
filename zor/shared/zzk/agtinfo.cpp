// Agent and scanner records under the agent configuration node.
#include <string>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_internal.h"

namespace zzk {
namespace {

using internal::Session;

// Stores agent records, global info and scan settings as JSON in nodes below kAgentConfigNode, and
// reads the first two back. Reads and writes alike go through PrepareAgentConfig, so even a read
// may create the root node. Agent and global info are marshaled and handed to WriteAgentChild, and
// come back through ReadChild, where a missing node is a normal result with found false and no
// error. Scan settings take their own route in zzkSetScanConfig, which picks the path from the
// name and checks the version on overwrite.
constexpr char kDefaultAgentName[] = "agtdefaultinfo";
constexpr char kGlobalInfoName[] = "agtglobalinfo";
constexpr char kDefaultScanName[] = "scnrdefaultinfo";
constexpr char kScanConfigName[] = "scnrconfig";

// Connects when needed and makes sure of the agent configuration node.
gofmt::Result<Session> PrepareAgentConfig(const Store& s) {
  gofmt::Result<Session> c = internal::Access::Open(s);
  if (!c.ok()) return c.err();
  internal::EnsureResult r = internal::EnsureContainer(*c, kAgentConfigNode);
  if (gofmt::error cause = r.exists_err ? r.exists_err : r.create_err) {
    return pyxerr::New(pyxerr::ErrCreateFailed, "Error while creating root agent config object", cause);
  }
  return c;
}

// Three outcomes: err set means the lookup failed, err null with found false means the node is
// absent, and found true means content holds the node's data. Test err before found, since found
// is false in the first two.
struct ReadResult {
  bool found = false;
  std::string content;
  gofmt::error err;
};
ReadResult ReadChild(const Store& s, std::string_view name) {
  auto [store, err] = PrepareAgentConfig(s);
  if (err) return {false, {}, err};
  const std::string path = std::string(kAgentConfigNode) + "/" + std::string(name);
  bool exists = false;
  if (store.Exists(path, &exists)) {
    return {
        false, {}, pyxerr::New(pyxerr::ErrConfigReadFailed, gofmt::Sprintf("Error while checking object %s", name))};
  }
  if (!exists) return {};
  std::string content;
  if (store.Get(path, &content)) {
    return {false, {}, pyxerr::New(pyxerr::ErrConfigReadFailed, gofmt::Sprintf("Error while reading object %s", name))};
  }
  return {true, std::move(content), nullptr};
}

gofmt::error WriteAgentChild(const Store& s, std::string_view name, std::string_view content) {
  auto [store, err] = PrepareAgentConfig(s);
  if (err) return err;
  return internal::WriteChild(store, kAgentConfigNode, name, content);
}

}  // namespace

gofmt::error Store::SetAgtInfobyName(std::string_view name, const AgtSpecInfo& info) const {
  if (!internal::ValidChildName(name)) return internal::InvalidChildName();
  // Marshaling comes before the session is opened, so a record that can't be encoded leaves the
  // store untouched.
  gofmt::Result<std::string> json = gojson::Marshal(info);
  if (json.err()) {
    return pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while marshaling object %s", name));
  }
  return WriteAgentChild(*this, name, json.value());
}

gofmt::Result<Stored<AgtSpecInfo>> Store::GetAgtInfobyName(std::string_view name) const {
  if (!internal::ValidChildName(name)) return internal::InvalidChildName();
  ReadResult r = ReadChild(*this, name);
  if (r.err) return pyxerr::New(pyxerr::ErrConfigReadFailed, "configuration not found", r.err);
  Stored<AgtSpecInfo> out;
  out.found = r.found;
  // On undecodable JSON the caller gets both the error and out, whose found is still true; that
  // tells an unreadable record from an absent one.
  if (r.found && gojson::Unmarshal(r.content, &out.info)) {
    return {std::move(out),
            pyxerr::New(pyxerr::ErrConfigReadFailed, gofmt::Sprintf("Error while unmarshaling object %s", name))};
  }
  return out;
}

gofmt::error Store::SetDefaultAgtInfo(const AgtSpecInfo& info) const {
  return SetAgtInfobyName(kDefaultAgentName, info);
}

gofmt::Result<Stored<AgtSpecInfo>> Store::GetDefaultAgtInfo() const {
  gofmt::Result<Stored<AgtSpecInfo>> r = GetAgtInfobyName(kDefaultAgentName);
  if (!r.ok()) {
    // Passes the value on beside the wrapped error, so found stays true when the failure was in
    // decoding.
    return {std::move(*r), pyxerr::New(pyxerr::ErrConfigReadFailed, "error while getting agent default info", r.err())};
  }
  return r;
}

gofmt::error Store::SetAgtGlobalInfo(int64_t version, std::string_view fdn, std::string_view allowDataInSecure) const {
  AgtGlobalInfo info{version, std::string(fdn), std::string(allowDataInSecure)};
  gofmt::Result<std::string> json = gojson::Marshal(info);
  if (json.err()) return pyxerr::New(pyxerr::ErrConfigWriteFailed, "Error while marshaling agent global info");
  return WriteAgentChild(*this, kGlobalInfoName, json.value());
}

gofmt::Result<Stored<AgtGlobalInfo>> Store::GetAgtGlobalInfo() const {
  ReadResult r = ReadChild(*this, kGlobalInfoName);
  if (r.err) return r.err;
  Stored<AgtGlobalInfo> out;
  out.found = r.found;
  if (r.found && gojson::Unmarshal(r.content, &out.info)) {
    return {std::move(out), pyxerr::New(pyxerr::ErrConfigReadFailed, "Error while unmarshaling agent global info")};
  }
  return out;
}

gofmt::error Store::SetDefaultScanInfo(const AgtScanInfo& info) const {
  return internal::zzkSetScanConfig(*this, kDefaultScanName, info);
}

namespace internal {

// The name decides the depth. For kDefaultScanName the settings go to scnrdefaultinfo directly
// below kAgentConfigNode; for an agent "a1" they go to a1/scnrconfig below it. The a1 node is the
// one GetAgtInfobyName reads, so an agent's settings hang below its record.
gofmt::error zzkSetScanConfig(const Store& store, std::string_view name, const AgtScanInfo& info) {
  if (!ValidChildName(name)) return InvalidChildName();
  gofmt::Result<Session> p = PrepareAgentConfig(store);
  if (p.err()) return p.err();
  std::string parent = kAgentConfigNode;
  std::string_view target = kDefaultScanName;
  if (name != kDefaultScanName) {
    parent += "/" + std::string(name);
    // The agent's node must exist before a child can be created below it. It stays in place if a
    // later step fails.
    EnsureResult r = EnsureContainer(*p, parent);
    if (r.exists_err) {
      return pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while checking object %s", name));
    }
    if (r.create_err) {
      return pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while writing object %s", name),
                         r.create_err);
    }
    target = kScanConfigName;
  }
  gofmt::Result<std::string> json = gojson::Marshal(info);
  if (json.err()) {
    return pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while marshaling scan object %s", name));
  }
  // The messages name the agent, not the target node.
  const std::string path = parent + "/" + std::string(target);
  bool exists = false;
  zk::Stat stat;
  // stat is filled here because its version guards the Set below: if version 3 is read and another
  // writer changes the node first, Set with 3 is refused and the newer data stays.
  if (p->Exists(path, &exists, &stat)) {
    return pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while checking object %s", name));
  }
  // Runs only for an existing node and after its version was read, so a change to the node made at
  // this point makes the Set fail.
  if (exists) BeforeWrite(path);
  const bool failed = exists ? static_cast<bool>(p->Set(path, json.value(), stat.version))
                             : static_cast<bool>(zzkCreateNode(*p, path, json.value()));
  if (failed) return pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while writing object %s", name));
  return nullptr;
}

}  // namespace internal
}  // namespace zzk
