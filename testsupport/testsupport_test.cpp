#include "testsupport/testsupport.h"

#include <gtest/gtest.h>

namespace {

TEST(TestPki, ServerCertificateVerifiesOnlyAgainstItsCa) {
  testsupport::TempDir d;
  auto p = testsupport::MakeTestPki(d.file("pki"));
  std::string out;
  EXPECT_EQ(0, testsupport::RunCommand({"openssl", "verify", "-CAfile", p.ca_cert, p.server_cert}, &out)) << out;
  EXPECT_EQ(0, testsupport::RunCommand({"openssl", "verify", "-CAfile", p.ca_cert, "-purpose", "sslclient",
                                        p.client_cert}, &out)) << out;
  EXPECT_NE(0, testsupport::RunCommand({"openssl", "verify", "-CAfile", p.other_ca_cert, p.server_cert}, &out));
  EXPECT_EQ(0, testsupport::RunCommand({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                                        p.server_cert}, &out));
  EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
  EXPECT_NE(out.find("IP Address:127.0.0.1"), std::string::npos) << out;
}

TEST(Process, StopsAndReportsExitStatus) {
  testsupport::TempDir d;
  testsupport::Process p({"sleep", "30"}, d.file("log"));
  EXPECT_TRUE(p.running());
  p.Stop();
  EXPECT_FALSE(p.running());
  std::string out;
  EXPECT_EQ(3, testsupport::RunCommand({"sh", "-c", "echo hi; exit 3"}, &out));
  EXPECT_EQ("hi\n", out);
  EXPECT_EQ(0, testsupport::RunCommand({"cat"}, &out, {}, "input"));
  EXPECT_EQ("input", out);
}

}  // namespace
