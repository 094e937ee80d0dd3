// Certificates for the TLS peers of the mail tests, made with the openssl
// CLI in a temporary folder: a test CA with a server certificate for
// localhost and 127.0.0.1, one for another name, and one from a foreign CA.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace halm::email::test {

namespace fs = std::filesystem;

struct TestCerts {
  halm::testing::TempDir dir{"halm-email"};
  fs::path ca, server_crt, server_key;    // signed by ca: DNS localhost, IP 127.0.0.1
  fs::path wrong_crt, wrong_key;          // signed by ca: DNS elsewhere.invalid only
  fs::path foreign_crt, foreign_key;      // localhost, signed by another CA

  TestCerts() {
    const fs::path d = dir.path();
    ca = d / "ca.crt";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=halm test CA' -keyout " + q(d / "ca.key") +
        " -out " + q(ca));
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=foreign CA' -keyout " + q(d / "fca.key") +
        " -out " + q(d / "fca.crt"));
    issue("server", "DNS:localhost,IP:127.0.0.1", "ca");
    issue("wrong", "DNS:elsewhere.invalid", "ca");
    issue("foreign", "DNS:localhost,IP:127.0.0.1", "fca");
    server_crt = d / "server.crt";
    server_key = d / "server.key";
    wrong_crt = d / "wrong.crt";
    wrong_key = d / "wrong.key";
    foreign_crt = d / "foreign.crt";
    foreign_key = d / "foreign.key";
  }

  // SSL_CERT_FILE: the default verify paths of this process trust the test CA.
  void trust() const { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }

 private:
  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  void issue(const std::string& name, const std::string& san, const std::string& ca_name) {
    const fs::path d = dir.path();
    std::ofstream(d / (name + ".ext")) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " + q(d / (name + ".key")) + " -out " +
        q(d / (name + ".csr")));
    run("openssl x509 -req -days 2 -in " + q(d / (name + ".csr")) + " -CA " + q(d / (ca_name + ".crt")) + " -CAkey " +
        q(d / (ca_name + ".key")) + " -CAcreateserial -out " + q(d / (name + ".crt")) + " -extfile " +
        q(d / (name + ".ext")));
  }
};

}  // namespace halm::email::test
