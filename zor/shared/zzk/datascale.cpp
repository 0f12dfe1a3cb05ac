// Data-scale records: data servers, gateways, wrapped node keys and the
// configuration server's address, under the data-scale node.
#include <optional>
#include <string>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zzk/zzk.h"
#include "zor/shared/zzk/zzk_internal.h"

namespace zzk {
namespace {

using internal::Session;

// Keeps the data-scale records below kDataScaleNode, working on a session from PrepareDataScale,
// which makes the containers that later path lookups rely on. Data servers, keys and the zorserver
// value are replaced whole through WriteDataScaleChild, while a gateway's list is read, extended
// and written back in one session. Keys are stored as given and returned unparsed; the other
// records are JSON.
constexpr char kZorServerName[] = "zorserver";

// Connects when needed and makes sure of the data-scale node and its three
// containers, in this order.
gofmt::Result<Session> PrepareDataScale(const Store& s) {
  gofmt::Result<Session> c = internal::Access::Open(s);
  if (!c.ok()) return c.err();
  // The root comes first because ZooKeeper doesn't create missing parents. The first failure ends
  // the loop, and nodes already made stay.
  for (const char* node : {kDataScaleNode, kDataServersNode, kDataGatewaysNode, kServerKeyNode}) {
    internal::EnsureResult r = internal::EnsureContainer(*c, node);
    if (r.exists_err) {
      return pyxerr::New(pyxerr::ErrCreateFailed, "Error while creating root datascale node", r.exists_err);
    }
    if (r.create_err) {
      return pyxerr::New(pyxerr::ErrCreateFailed, "Error while creating root agent config object", r.create_err);
    }
  }
  return c;
}

// found is true only after a successful Get, and then content and stat belong to the same read. An
// absent node leaves the fields at their defaults, err included.
struct ReadResult {
  bool found = false;
  std::string content;
  zk::Stat stat;
  gofmt::error err;
};
ReadResult ReadChild(const Session& s, const std::string& parent, std::string_view name) {
  ReadResult out;
  const std::string path = parent + "/" + std::string(name);
  bool exists = false;
  if (s.Exists(path, &exists)) {
    out.err = pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error while checking object %s", name));
    return out;
  }
  if (!exists) return out;
  // Whatever Get left in the outputs is dropped, because GetServerKeyConfig returns content and
  // stat even next to an error.
  if (zk::Error e = s.Get(path, &out.content, &out.stat)) {
    out.content.clear();
    out.stat = {};
    out.err = internal::StoreError(e);
    return out;
  }
  out.found = true;
  return out;
}

gofmt::error WriteDataScaleChild(const Store& s, const std::string& parent, std::string_view name,
                                 std::string_view content) {
  gofmt::Result<Session> p = PrepareDataScale(s);
  if (p.err()) return p.err();
  return internal::WriteChild(*p, parent, name, content);
}

// Takes a decoded code point, not a byte: on raw UTF-8 the value 0xA0 would also match the second
// byte of U+00E0 (C3 A0) and split a word in the middle of a letter. The closing range stops at
// U+200A, so the zero width space U+200B counts as part of a word.
bool IsSpace(std::int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The words of s between runs of white space.
std::vector<std::string> Fields(std::string_view s) {
  // Leading, trailing and repeated blanks add nothing: " a  b " gives a and b, and an empty or
  // all-blank input gives an empty list.
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = gofmt::DecodeRune(s, i);
    if (IsSpace(r)) {
      // in_word keeps a run of blanks from adding empty words. The clear is needed because a
      // moved-from string has an unspecified value.
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.append(s.substr(i, n));
      in_word = true;
    }
    i += n;
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

}  // namespace

gofmt::error Store::SetDataScaleInfoByDataServer(std::string_view name, std::string_view serverUri,
                                                 std::string_view health, std::string_view gatewayUri,
                                                 const std::vector<std::string>& agents) const {
  if (!internal::ValidChildName(name)) return internal::InvalidChildName();
  DataserverInfo info{std::string(serverUri), std::string(health), std::string(gatewayUri), agents};
  gofmt::Result<std::string> json = gojson::Marshal(info);
  if (json.err()) {
    return pyxerr::New(pyxerr::ErrConfigWriteFailed,
                       gofmt::Sprintf("Error while marshaling object for data scale config %s", name));
  }
  return WriteDataScaleChild(*this, kDataServersNode, name, json.value());
}

gofmt::error Store::SetDataScaleInfoByGateway(std::string_view gateway, std::string_view dataServer, std::string_view,
                                              std::string_view, const std::vector<std::string>&) const {
  // An empty gateway means nothing to record: success, without opening a session.
  if (gateway.empty()) return nullptr;
  if (!internal::ValidChildName(gateway)) return internal::InvalidChildName();
  gofmt::Result<Session> p = PrepareDataScale(*this);
  if (p.err()) return pyxerr::New(pyxerr::ErrConfigReadFailed, "Configuration read failed", p.err());
  ReadResult r = ReadChild(*p, kDataGatewaysNode, gateway);
  if (r.err) return pyxerr::New(pyxerr::ErrConfigReadFailed, "Configuration read failed", r.err);

  // An empty new list is written as [], a list read as null stays absent
  // until the name is appended.
  std::optional<std::vector<std::string>> servers;
  if (r.found) {
    if (gojson::Unmarshal(r.content, &servers)) {
      return pyxerr::New(pyxerr::ErrConfigReadFailed, gofmt::Sprintf("Error while unmarshaling object %s", gateway));
    }
    // A stored null leaves the optional empty, and using -> on an empty optional is undefined, so
    // a list is put in first.
    if (!servers) servers.emplace();
    // Appended as one entry, with no split and no check for repeats: ["ds1"] plus "ds2" becomes
    // ["ds1","ds2"], and adding "ds2" again lists it twice.
    servers->emplace_back(dataServer);
  } else {
    // The first write for a gateway splits the text on blanks: "ds1 ds2" gives two entries, and an
    // empty dataServer gives [].
    servers = Fields(dataServer);
  }
  gofmt::Result<std::string> json = gojson::Marshal(servers);
  if (json.err()) {
    return pyxerr::New(pyxerr::ErrConfigWriteFailed,
                       gofmt::Sprintf("Error while marshaling object for data scale config %s", gateway));
  }
  if (gofmt::error err = internal::WriteChild(*p, kDataGatewaysNode, gateway, json.value())) {
    return pyxerr::New(pyxerr::ErrConfigWriteFailed, gofmt::Sprintf("Error setting data scale config %s", gateway),
                       err);
  }
  return nullptr;
}

gofmt::error Store::SetServerKeyConfig(std::string_view nodeId, std::string_view key) const {
  if (!internal::ValidChildName(nodeId)) return internal::InvalidChildName();
  return WriteDataScaleChild(*this, kServerKeyNode, nodeId, key);
}

gofmt::Result<ServerKey> Store::GetServerKeyConfig(std::string_view nodeId) const {
  if (!internal::ValidChildName(nodeId)) return internal::InvalidChildName();
  gofmt::Result<Session> p = PrepareDataScale(*this);
  if (p.err()) return p.err();
  ReadResult r = ReadChild(*p, kServerKeyNode, nodeId);
  // Value and error travel together: an unknown node id gives found false with a null error, so
  // callers must look at both.
  return {ServerKey{r.found, std::move(r.content), r.stat}, r.err};
}

// The address is stored as a JSON string, so host1 is written with its quotes as "host1", and a
// reader has to decode it. Its form isn't checked here.
gofmt::error Store::SetZorServerIp(std::string_view address) const {
  gofmt::Result<std::string> json = gojson::Marshal(std::string(address));
  if (json.err()) {
    return pyxerr::New(pyxerr::ErrConfigWriteFailed,
                       gofmt::Sprintf("Error while marshaling object for data scale zor server config %s", address));
  }
  return WriteDataScaleChild(*this, kDataScaleNode, kZorServerName, json.value());
}

}  // namespace zzk
