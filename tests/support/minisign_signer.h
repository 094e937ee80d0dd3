// A minisign key pair made with the minisign tool, for tests of signature checks.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace halm::testing {

class MinisignSigner {
 public:
  // Makes a password-less key pair inside `dir`.
  explicit MinisignSigner(const std::filesystem::path& dir) : dir_(dir) {
    run_capture("minisign -G -f -W -p " + shell_quote(pub().string()) + " -s " + shell_quote(sec().string()) + " >/dev/null 2>&1", &status_);
  }
  bool ok() const { return status_ == 0 && std::filesystem::exists(pub()); }
  std::filesystem::path pub() const { return dir_ / "minisign.pub"; }
  std::filesystem::path sec() const { return dir_ / "minisign.key"; }
  std::string public_key_file() const { return read_file(pub()); }
  // Signs the file (prehashed unless legacy) and answers the text of its .minisig file.
  std::string sign(const std::filesystem::path& file, const std::string& trusted = "halm test", bool legacy = false) const {
    const auto sig = std::filesystem::path(file.string() + ".minisig");
    int st = 0;
    run_capture("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quote(sec().string()) + " -t " + shell_quote(trusted) +
                    " -x " + shell_quote(sig.string()) + " -m " + shell_quote(file.string()) + " >/dev/null 2>&1",
                &st);
    return st == 0 ? read_file(sig) : std::string();
  }

 private:
  std::filesystem::path dir_;
  int status_ = -1;
};

}  // namespace halm::testing
