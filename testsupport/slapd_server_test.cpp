/*
 * Drives the OpenLDAP command-line tools against a private directory server and checks their exit
 * status and output. The first test covers TLS trust, the seeded data and the server's life cycle;
 * the second covers who may write what and the return to the seeded state. Each test makes its own
 * server, so the two share nothing, but within a test the steps build on one another and must keep
 * their order.
 */
#include "testsupport/slapd_server.h"

#include <gtest/gtest.h>

namespace {

using testsupport::RunCommand;
using testsupport::SlapdServer;

TEST(SlapdServer, ServesLdapsToClientsTrustingItsCaOnly) {
  SlapdServer s;
  std::string out;
  EXPECT_EQ(
      0, RunCommand({"ldapwhoami", "-x", "-H", s.uri(), "-D", SlapdServer::kAdminDn, "-w", SlapdServer::kAdminPassword},
                    &out, s.ToolEnv()))
      << out << s.log();
  EXPECT_NE(out.find(SlapdServer::kAdminDn), std::string::npos) << out;

  // Anonymous reads see the seeded values, in order, but not the hidden one.
  EXPECT_EQ(0, RunCommand({"ldapsearch", "-x", "-LLL", "-H", s.uri(), "-s", "base", "-b", SlapdServer::kTaggedContextDn,
                           "zorhost-info"},
                          &out, s.ToolEnv()))
      << out;
  // -LLL leaves out comments and the version line, so the whole output can be compared: the dn
  // line, one line per value and a closing blank line.
  EXPECT_EQ(std::string("dn: ") + SlapdServer::kTaggedContextDn + "\nzorhost-info: " + SlapdServer::kTaggedValue1 +
                "\nzorhost-info: " + SlapdServer::kTaggedValue2 + "\n\n",
            out);
  // The search itself must succeed; only the attribute is missing from what it prints.
  EXPECT_EQ(0, RunCommand({"ldapsearch", "-x", "-LLL", "-H", s.uri(), "-s", "base", "-b", SlapdServer::kHiddenContextDn,
                           "zorhost-info"},
                          &out, s.ToolEnv()));
  EXPECT_EQ(out.find("zorhost-info"), std::string::npos) << out;

  // A client that trusts another CA is refused at the handshake (exit 255:
  // cannot contact the server).
  EXPECT_EQ(255, RunCommand({"ldapwhoami", "-x", "-H", s.uri()}, &out, s.ToolEnv(s.pki().other_ca_cert))) << out;

  // A restart keeps the port and the data.
  s.Stop();
  // A stopped server gives the same 255 as a refused handshake, since the tool reports both as no
  // contact.
  EXPECT_EQ(255, RunCommand({"ldapwhoami", "-x", "-H", s.uri()}, &out, s.ToolEnv()));
  s.Start();
  EXPECT_EQ(
      0, RunCommand({"ldapwhoami", "-x", "-H", s.uri(), "-D", SlapdServer::kProxyDn, "-w", SlapdServer::kProxyPassword},
                    &out, s.ToolEnv()))
      << out;

  // Paused, it takes the connection and never answers; resumed, it serves again.
  s.Pause();
  // RunCommand waits without a limit, so timeout has to end the client after 3 seconds.
  EXPECT_NE(0, RunCommand({"timeout", "3", "ldapwhoami", "-x", "-H", s.uri()}, &out, s.ToolEnv()));
  s.Resume();
  EXPECT_EQ(0, RunCommand({"ldapwhoami", "-x", "-H", s.uri()}, &out, s.ToolEnv())) << out;
  s.Restart();
  EXPECT_EQ(0, RunCommand({"ldapwhoami", "-x", "-H", s.uri()}, &out, s.ToolEnv())) << out;
}

TEST(SlapdServer, AccessRulesAndReset) {
  SlapdServer s;
  std::string out;
  // Feeds the LDIF to ldapmodify on stdin. The tool exits with the LDAP result code, so 50 and 49
  // can be compared directly. Each call overwrites out.
  auto modify = [&](const std::string& dn, const std::string& pw, const std::string& ldif) {
    return RunCommand({"ldapmodify", "-x", "-H", s.uri(), "-D", dn, "-w", pw}, &out, s.ToolEnv(), ldif);
  };
  const std::string set_servers = std::string("dn: ") + SlapdServer::kServerContextDn +
                                  "\nchangetype: modify\nreplace: zorhost-info\nzorhost-info: x\n";
  EXPECT_EQ(0, modify(SlapdServer::kAdminDn, SlapdServer::kAdminPassword, set_servers)) << out;
  EXPECT_EQ(0, modify(SlapdServer::kProxyDn, SlapdServer::kProxyPassword, set_servers)) << out;
  // 50: insufficient access.
  EXPECT_EQ(50, modify(SlapdServer::kReaderDn, SlapdServer::kReaderPassword, set_servers)) << out;
  // Even the admin, whose write succeeded above, is refused on this entry.
  EXPECT_EQ(50, modify(SlapdServer::kAdminDn, SlapdServer::kAdminPassword,
                       std::string("dn: ") + SlapdServer::kLockedDn + "\nchangetype: modify\ndelete: zorhost-info\n"))
      << out;
  // The admin sets the proxy's password; the proxy changes its own.
  EXPECT_EQ(0, modify(SlapdServer::kAdminDn, SlapdServer::kAdminPassword,
                      std::string("dn: ") + SlapdServer::kProxyDn +
                          "\nchangetype: modify\nreplace: userPassword\nuserPassword: new-Secret2\n"))
      << out;
  // Binding with new-Secret2 also proves that the admin's change took effect.
  EXPECT_EQ(0, modify(SlapdServer::kProxyDn, "new-Secret2",
                      std::string("dn: ") + SlapdServer::kProxyDn +
                          "\nchangetype: modify\nreplace: userPassword\nuserPassword: new-Secret3\n"))
      << out;
  // 49: invalid credentials, also for an entry without a password.
  EXPECT_EQ(49, RunCommand({"ldapwhoami", "-x", "-H", s.uri(), "-D", SlapdServer::kNoPasswordDn, "-w", "x"}, &out,
                           s.ToolEnv()));

  // By now the proxy's password is new-Secret3 and the server context holds the value x. The
  // checks below need both undone.
  s.Reset();
  EXPECT_EQ(
      0, RunCommand({"ldapwhoami", "-x", "-H", s.uri(), "-D", SlapdServer::kProxyDn, "-w", SlapdServer::kProxyPassword},
                    &out, s.ToolEnv()))
      << out;
  EXPECT_EQ(0, RunCommand({"ldapsearch", "-x", "-LLL", "-H", s.uri(), "-s", "base", "-b", SlapdServer::kServerContextDn,
                           "zorhost-info"},
                          &out, s.ToolEnv()));
  EXPECT_EQ(out.find("zorhost-info"), std::string::npos) << out;
}

}  // namespace
