// The MySQL TLS profile "custom" and the open of a connection string.
#include "zor/microservices/common/db/dbconn/tlsprofile.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "platform/base/no_destructor.h"
#include "platform/gofmt/gofmt.h"
#include "platform/paths/paths.h"
#include "platform/tls/tls.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace dbconn {

namespace {

// Checks the CA, certificate and key files, keeps their paths as one shared profile behind a
// mutex, and opens pools with it. RegisterCustomTLS reads the files only to validate them, so the
// stored profile carries paths and not contents. OpenConn lays the profile over a copy of the
// connection's settings, so a registration has to come first unless the caller passes its own
// profile.
const zlog::LogFields kCryptLog{zlog::mod::ENCRYPT, zlog::op::CRYPT, nullptr};

struct ProfileRegistry {
  std::mutex mu;
  sql::TlsSettings custom;
};
// Built on first use, which C++ makes thread-safe, and not destroyed at exit, so late callers
// still find a live mutex.
ProfileRegistry& Profiles() {
  static base::NoDestructor<ProfileRegistry> r;
  return *r;
}

gofmt::error ReadPem(const std::string& path, std::string* out) { return pyxerr::ReadNamedFile(path, out); }

// Whether the certificate and key files hold a matching pair.
gofmt::error LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  std::string cert_pem, key_pem;
  if (auto err = ReadPem(cert_file, &cert_pem)) return err;
  if (auto err = ReadPem(key_file, &key_pem)) return err;
  // Only the first certificate is compared with the key below, so the client's own certificate has
  // to precede any chain certificates in the file.
  std::vector<tls::X509Ptr> certs = tls::ParseCertificatesPem(cert_pem);
  if (certs.empty()) return gofmt::NewError("tls: failed to find any PEM data in certificate input");
  // The BIO reads key_pem in place without copying it, so the string must outlive the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                &BIO_free);
  // A BIO that could not be created yields a null key and ends in the same error as an unparsable
  // one.
  tls::EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    tls::OpenSslErrors();
    return gofmt::NewError("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    tls::OpenSslErrors();
    return gofmt::NewError("tls: private key does not match public key");
  }
  return nullptr;
}

}  // namespace

gofmt::Result<sql::TlsSettings> RegisterCustomTLS(const std::string& ca_arg, const std::string& cert_arg,
                                                  const std::string& key_arg) {
  const std::string ca_file = paths::FromRequest(ca_arg), cert_file = paths::FromRequest(cert_arg),
                    key_file = paths::FromRequest(key_arg);
  std::string pem;
  if (auto err = ReadPem(ca_file, &pem)) {
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Errorf("Unable to read Database CA cert - err:%v", err);
    return {{}, err};
  }
  tls::CertPool pool;
  if (!pool.AppendCertsFromPem(pem)) {
    kCryptLog.Errorf("Failed to Append certs from pem");
    return {{}, gofmt::NewError("Failed to Append certs from pem")};
  }
  if (auto err = LoadKeyPair(cert_file, key_file)) {
    zlog::LogFields{zlog::mod::ENCRYPT, zlog::op::CRYPT, err}.Errorf(
        "Unable to Load DB client cert and client key - err:%v", err);
    return {{}, err};
  }
  sql::TlsSettings profile;
  profile.enabled = true;
  profile.ca_file = ca_file;  // its certificates alone are trusted
  profile.cert_file = cert_file;
  profile.key_file = key_file;
  profile.verify_server = true;  // the chain and the host dialled
  // Locked only after every check has passed: a failed registration leaves the earlier profile in
  // place, and no file is read under the lock.
  std::lock_guard<std::mutex> lock(Profiles().mu);
  Profiles().custom = profile;
  return {profile, nullptr};
}

sql::TlsSettings CustomTLS() {
  std::lock_guard<std::mutex> lock(Profiles().mu);
  return Profiles().custom;
}

gofmt::Result<std::shared_ptr<sql::Pool>> OpenConn(const ConnString& cs, const sql::TlsSettings* profile) {
  if (!cs.tls_custom) return sql::Open(cs.settings);
  sql::ConnSettings s = cs.settings;
  s.tls = profile ? *profile : CustomTLS();
  // Refuses the open instead of falling back to a connection without TLS; this also covers a
  // passed profile that is not enabled.
  if (!s.tls.enabled) return {nullptr, gofmt::NewError("tls: TLS profile \"custom\" is not registered")};
  return sql::Open(s);
}

}  // namespace dbconn
