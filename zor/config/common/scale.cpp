/*
 * Registers a scale node with the configuration server and keeps scale settings up to date, from
 * both ends of the exchange. The node's side sends its public key and store servers over HTTPS,
 * checks the node identifier in the answer and hands it to the scale-configuration script. The
 * server's side accepts only the store it is configured with, wraps its key with that public key
 * and saves the result under a new identifier, which is all it returns. Other calls pass settings
 * to the same script or write data-server entries to the store. Values are checked before they
 * reach a URL, a command line or the store.
 */
#include "zor/config/common/scale.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/exec/exec.h"
#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "platform/tls/tls.h"
#include "platform/zk/zk.h"
#include "zor/config/common/hostops.h"
#include "zor/config/common/keysdb.h"
#include "zor/config/common/ldapauth.h"
#include "zor/microservices/auth/zjwt/zjwtclient/zjwtclient.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace common {
namespace {

constexpr char kPeerPath[] = "/api/v1/config/registerscalewithzor";
constexpr char kPeerPort[] = "8105";
// Covers the whole transfer, from connecting to the last byte of the answer.
constexpr long kPeerTimeoutSeconds = 300;
// A larger answer holds no node identifier; the transfer is cut off.
constexpr size_t kMaxAnswerBytes = size_t(1) << 20;
// How much of a refusing answer goes into the error.
constexpr size_t kAnswerExcerpt = 200;

// Shared fields for messages that carry no error; failures build their own fields around the
// error.
const zlog::LogFields kInitLog{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr};
const zlog::LogFields kReadLog{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};

// A version-4 UUID from the secure random source; "" when the source fails.
std::string NewNodeID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "";
  // The high half of byte 6 becomes the version: 0xa7 turns into 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become the variant 10, so its first hex digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, the lower-case
    // form that IsCanonicalUUID accepts.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// Runs the scale-configuration script with args, judged by its exit.
gofmt::error RunScaleScript(const std::vector<std::string>& args) {
  const std::string script = paths::P(paths::kScaleConfigScript);
  bool missing = false;
  // Only a missing script ends here. Another stat failure is left for the run itself to show.
  if (gofmt::error err = StatPath(script, &missing); err && missing) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, err}.Errorf("Scale configuration script not found: %v", err);
    return err;
  }
  const exec::Result res = exec::Run(script, args);
  if (pyxerr::Error e = CapturedFailure(res, false)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, e}.Errorf("Writing : %v", e);
    return e;
  }
  kReadLog.Debug(res.out);
  return nullptr;
}

// Tells three outcomes apart: not built (err set), built but unanswered (err set), and answered
// (err empty, status and body set). The caller maps them to different error codes.
struct PeerAnswer {
  bool built = false;  // false: the request could not be made (err says why)
  long status = 0;
  std::string body;
  gofmt::error err;  // no answer
};

// Called by libcurl for each piece of the body, perhaps many times. Returning a count other than
// the one handed over makes libcurl abort.
size_t CollectAnswer(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t n = size * count;
  // Tested before appending, so the body never grows past 1048576 bytes; a body of exactly that
  // size still passes.
  if (out->size() + n > kMaxAnswerBytes) return 0;  // ends the transfer with an error
  out->append(data, n);
  return n;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// POSTs body to the registration route of host (a plain host name or
// address) on port 8105 over HTTPS, or where route says.
PeerAnswer PostToPeer(const std::string& host, const std::string& body, const ScalePeerRoute& route) {
  // The global setup must run once and finish before a handle is made; call_once makes other
  // threads wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  PeerAnswer a;
  char errbuf[CURL_ERROR_SIZE] = "";  // outlives the handle that writes into it
  CurlPtr c(curl_easy_init(), curl_easy_cleanup);
  if (!c) {
    a.err = gofmt::NewError("cannot make an HTTP client handle");
    return a;
  }
  std::string bare = host;
  // Brackets are taken off and put back only where a colon calls for them, so "::1" and "[::1]"
  // both give "[::1]" in the URL. The caller has checked the name, so an opening bracket has its
  // closing one.
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  const std::string url_host = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
  const std::string url = "https://" + url_host + ":" + kPeerPort + kPeerPath;

  // "Expect:" keeps the client from waiting for a 100 Continue.
  curl_slist* list = nullptr;
  for (const char* field : {"Content-Type: application/json; charset=UTF-8", "Expect:"}) {
    // On failure the append returns null and leaves the old list alone, so the result is held
    // apart until it is known; otherwise the old list could not be freed.
    curl_slist* next = curl_slist_append(list, field);
    if (next == nullptr) {
      curl_slist_free_all(list);
      a.err = gofmt::NewError("cannot build the request headers");
      return a;
    }
    list = next;
  }
  const CurlList headers(list, curl_slist_free_all);
  CurlList connect_to(nullptr, curl_slist_free_all);
  if (route.port != 0) {
    connect_to.reset(curl_slist_append(nullptr, ("::127.0.0.1:" + std::to_string(route.port)).c_str()));
  }
  // This node's certificate and key are presented as the client side of the TLS handshake.
  const std::string cert = zzk::NodeTlsFile(paths::kRelServerCertFile);
  const std::string key = zzk::NodeTlsFile(paths::kRelServerKeyFile);

  CURL* h = c.get();
  // The chain stops at the first option that fails. libcurl copies the strings but not the POST
  // body, header list, error buffer or answer string, so these must live until the transfer ends.
  // The body size is set explicitly, so its length is not taken from a NUL. NOSIGNAL keeps
  // timeouts from using signals, which do not mix with threads.
  bool ok = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT, kPeerTimeoutSeconds) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectAnswer) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body) == CURLE_OK;
  if (ok && !route.ca_file.empty()) {
    // Clearing the CA folder along with setting the file leaves that file as the one source of CA
    // certificates.
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, route.ca_file.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (ok && connect_to) ok = curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
  if (!ok) {
    a.err = gofmt::NewError(errbuf[0] != '\0' ? errbuf : "cannot set up the HTTP client");
    return a;
  }
  // From here on a failure means that no answer came, not that the request was malformed.
  a.built = true;
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    a.err = gofmt::Errorf("Post \"%s\": %s", url, errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
    return a;
  }
  // An HTTP error status is still a completed transfer for libcurl, so the caller has to judge it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  return a;
}

pyxerr::Error CannotBuildRequest(const gofmt::error& cause) {
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::CREATE, cause}.Debug("Unable to create client request");
  return pyxerr::New(pyxerr::ErrUnableToCreateNewRequest, "Unable to create client request", cause);
}

pyxerr::Error NoAnswer(const gofmt::error& cause) {
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, cause}.Debug("Unable to fetch values from service");
  return pyxerr::New(pyxerr::ErrContactingPolicyFailed, "Unable to fetch values from service", cause);
}

pyxerr::Error BadAnswer(const gofmt::error& cause) {
  pyxerr::Error e = pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the certificate response", cause);
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error();
  return e;
}

// The start of an answer body, for an error text.
std::string Excerpt(std::string body) {
  // Cuts before trimming: a long body ends in "..." and keeps its 200 bytes, while a short one
  // loses its final line breaks so that the error stays on one line.
  if (body.size() > kAnswerExcerpt) body = body.substr(0, kAnswerExcerpt) + "...";
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return body;
}

// Spelled out as ranges because isalnum depends on the locale.
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Accepts an IP address, an IPv6 address in brackets, or dot-separated labels. Slashes, "@", ports
// and blanks match none of these, so a name that passes cannot alter the rest of the URL it is put
// into.
bool IsPlainHostName(std::string_view name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    const std::string_view inner = name.substr(1, name.size() - 2);
    return inner.find(':') != std::string_view::npos && tls::IsIpAddress(inner);
  }
  if (tls::IsIpAddress(name)) return true;
  if (name.empty() || name.size() > 253) return false;
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label refuses "a..b", a leading dot and also a trailing one: "a." leaves "" after
    // its dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Takes lower-case hex digits only. The identifier becomes a script argument, and since its first
// character must be a digit or a to f, it cannot be read as an option.
bool IsCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsStoreServerList(std::string_view servers) { return !servers.empty() && !strings::HasNul(servers); }

// Checks the request first, then prepares the keys, and writes to the store last, so a failure on
// the way leaves no entry. The caller gets the identifier only once the wrapped key is stored
// under it.
gofmt::Result<std::string> RegisterScaleNode(zcrypt::KeyPackage& keys, const CertInfoReq& req) {
  // Reachable with a client certificate alone: nothing changes for a value
  // that names no store.
  if (!IsStoreServerList(req.ZkUri)) {
    pyxerr::Error e = pyxerr::New(pyxerr::ErrInvalidInput, "Invalid ZK details");
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error(e);
    return {"", e};
  }
  // The data key goes only into the store the node is configured with: the
  // node's store credentials are sent to no other server, and a node never
  // configured has no data key to hand out.
  const auto [cfg, cfgErr] = ConfiguredStoreServers();
  // The node may be unconfigured without a read error; the cause passed on is then empty.
  if (cfgErr || !cfg.configured) {
    pyxerr::Error e =
        pyxerr::New(pyxerr::ErrInvalidInput, "The node is not configured: it has no data key to hand out", cfgErr);
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error(e);
    return {"", e};
  }
  if (!SameStoreServers(req.ZkUri, cfg.servers)) {
    pyxerr::Error e = pyxerr::New(pyxerr::ErrInvalidInput,
                                  "The registration names coordination-store servers the node is not configured with");
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error(e);
    return {"", e};
  }
  // Opened with the configured list, not the request's text, even though the two have just been
  // found to match.
  const zzk::Store store(cfg.servers);
  const std::string line = "Zookeeper URI:: " + cfg.servers + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once, so the line shows up even when standard output is a buffered pipe or file.
  std::fflush(stdout);

  if (gofmt::error err = zjwtclient::InitPublicKey(paths::kCertDir)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, err}.Error("Failed to initialize the verify keys");
    return {"", err};
  }
  // Must come before the wrapping below, which works on the key that this loads into keys.
  if (gofmt::error err = keys.InitZORKeys(store)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, err}.Error("Failed to initialize the ZOR key");
    return {"", err};
  }
  // A view of the request's bytes without a copy. They are the decoded content of the PEM block
  // that RegisterWithConfigServer sends.
  const std::string_view der(reinterpret_cast<const char*>(req.Key.data()), req.Key.size());
  gofmt::Result<std::string> wrapped = keys.WrapZORKeyWithPublicKey(der);
  if (wrapped.err()) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, wrapped.err()}.Error("Failed to encrypt the ZOR key");
    return wrapped.err();
  }
  // Made only after the wrapping worked; an empty result means that the random source failed.
  std::string id = NewNodeID();
  if (id.empty()) {
    pyxerr::Error e = pyxerr::New(pyxerr::ErrInternalError, "Failed to make a node identifier",
                                  gofmt::NewError(tls::OpenSslErrors()));
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, e}.Error(e);
    return {"", e};
  }
  if (gofmt::error err = store.SetServerKeyConfig(id, wrapped.value())) return {"", err};
  return {std::move(id), nullptr};
}

// The node's half of the registration: key pair, request, answer, script. The script runs only
// after a valid identifier has arrived, so an earlier failure leaves the scale configuration
// alone, though a newly made key pair stays.
gofmt::error RegisterWithConfigServer(const ServerCertBundle& bundle, const ScalePeerRoute& route) {
  // Must come first, as the public key file read next may not exist before it.
  if (gofmt::error err = CreateNodeKeyPairIfMissing()) return err;
  std::string pem;
  if (gofmt::error err = ReadWholeFile(paths::P(paths::kNodePublicKeyFile), &pem)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, err}.Error("Failed to initialize the public key");
    return err;
  }
  std::optional<tls::PemBlock> block = tls::DecodePem(pem);
  if (!block) {
    kInitLog.Error("Failed to decode the public key");
    return gofmt::NewError("Failed to decode the public key");
  }
  // Sends the decoded bytes of the PEM block, without its header lines and base64 text.
  const CertInfoReq req{bundle.ZkUri, std::vector<std::uint8_t>(block->bytes.begin(), block->bytes.end()), false, ""};
  gofmt::Result<std::string> body = gojson::Marshal(req);
  if (body.err()) return CannotBuildRequest(body.err());
  // Checked before anything is sent, because PostToPeer joins the name into the URL unescaped.
  if (!IsPlainHostName(bundle.ZorServer)) {
    return CannotBuildRequest(
        gofmt::NewError("the configuration server must be named by a plain host name or address"));
  }

  PeerAnswer answer = PostToPeer(bundle.ZorServer, body.value(), route);
  if (!answer.built) return CannotBuildRequest(answer.err);
  if (answer.err) return NoAnswer(answer.err);
  // The range covers 2xx alone. Redirects are not followed, so a 302 ends up here with the start
  // of its body in the error.
  if (answer.status < 200 || answer.status > 299) {
    return NoAnswer(gofmt::Errorf("the configuration server answered status %d: %s", answer.status,
                                  Excerpt(std::move(answer.body))));
  }
  CertInfoResp resp;
  if (gofmt::error err = gojson::Decode(answer.body, &resp)) return BadAnswer(err);
  // Decoding alone does not show that an identifier was present, so its form is checked before it
  // goes to the script.
  if (!IsCanonicalUUID(resp.Uuid)) return BadAnswer(gofmt::NewError("the answer holds no valid node identifier"));

  return RunScaleScript({"-type", "config", "-uuid", resp.Uuid});
}

gofmt::error UpdateScaleConfiguration(const ScaleConfiguration& conf) {
  // Pairs the name used in an error text with a pointer to the value, so that the strings are not
  // copied for the check.
  const std::pair<const char*, const std::string*> values[] = {
      {"zkUri", &conf.ZkUri},       {"zorserver", &conf.ZorServer},
      {"gw_ext", &conf.GatewayExt}, {"gw_server", &conf.GatewayServer},
      {"data_ext", &conf.DataExt},  {"data_server", &conf.DataServer},
  };
  // Each value follows its option; one that starts with "-" would be read
  // as an option of its own.
  for (const auto& [key, value] : values) {
    // A NUL would end the argument early. An empty value is allowed and is passed on as an empty
    // argument, which keeps the options and values in step.
    if (strings::HasNul(*value) || (!value->empty() && value->front() == '-')) {
      pyxerr::Error e = pyxerr::New(pyxerr::ErrInvalidInput, std::string("Invalid value of ") + key);
      zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error(e);
      return e;
    }
  }
  return RunScaleScript({"-type", "config", "-zk_uri", conf.ZkUri, "-zor_server", conf.ZorServer, "-gw_external",
                         conf.GatewayExt, "-gw_server", conf.GatewayServer, "-data_external", conf.DataExt,
                         "-data_server", conf.DataServer});
}

// Stores one data server's state, through its gateway when one is named and directly otherwise.
gofmt::error SetDataScaleConfig(const ScaleDataserverInfo& info) {
  // Named servers serve this request alone.
  const std::string servers = RequestStoreServers(info.ZkUri);
  const zzk::Store store(servers);
  kReadLog.Debug("Zookeeper URI::" + servers);
  gofmt::error err;
  if (!info.GatewayUri.empty()) {
    // The gateway URI is passed both first and again as the gateway value. The other branch passes
    // the server URI twice and an empty gateway.
    err = store.SetDataScaleInfoByGateway(info.GatewayUri, info.ServerUri, info.Health, info.GatewayUri, info.Agents);
  } else {
    err = store.SetDataScaleInfoByDataServer(info.ServerUri, info.ServerUri, info.Health, "", info.Agents);
  }
  if (err) {
    zlog::LogFields{zlog::mod::CONFIG, zlog::op::DATASCALECONFIG, err}.Error(
        "Error while setting datascale configuration");
    return err;
  }
  return nullptr;
}

}  // namespace common
